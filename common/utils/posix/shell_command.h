// Runners for child processes: a command text run by "/bin/sh -c", or a program run from an argument
// vector without any shell.
//
// The shell forms are for command texts that the program itself fixes ("uname -m", an init script of its
// own). Text that comes from outside (file names, package paths, anything a server or a file supplied) must
// never be joined into a shell text: run it with the Program forms, where each argument reaches the program
// unchanged.
//
// Every operation may be called from any thread, also at the same time; none keeps state between calls and
// none throws for a failing system call: failures are logged and turned into the stated result. Every child
// is reaped, also one that a run without waiting leaves running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Miscutil {

// How a run without waiting watches its child before it leaves it running: `polls` non-blocking checks,
// `interval` apart.
struct NoWaitPolling {
  int polls = 6;
  std::chrono::milliseconds interval{1000};
};

// A program and its arguments, run without a shell.
struct ProgramCommand {
  // argv[0] names the program: a path, or a bare name looked up in PATH. Must not be empty.
  std::vector<std::string> argv;
  // "NAME=value" entries set on top of the caller's environment.
  std::vector<std::string> environment;
  // RunProgram only: when not empty, the child's standard output and standard error are appended to this
  // file (created with mode 0644 when missing); otherwise the child shares the caller's streams.
  std::string output_file;
};

// Runs "/bin/sh -c" with command + " " + arguments; the child shares the caller's descriptors.
// Waiting: returns the exit status (0 to 255), or -1 when no child could be created, waiting failed or the
// child was ended by a signal. Without waiting: polls the child (see NoWaitPolling) and returns -1 when no
// child could be created, the poll failed or the child was seen ended by a signal, else 0; a child still
// running after the last poll is left running and reaped in the background when it ends.
int RunShellCommand(const std::wstring& command, const std::wstring& arguments, bool noWait,
                    const NoWaitPolling& polling = NoWaitPolling());
// Widens both texts byte by byte (7-bit text passes unchanged) and runs the wide form.
int RunShellCommand(const std::string& command, const std::string& arguments, bool noWait,
                    const NoWaitPolling& polling = NoWaitPolling());

// Runs command + " 2>/dev/null" through popen and returns what it wrote to standard output, line feeds
// included. Collection stops growing once more than 1048575 bytes are held (the rest is read and dropped);
// the exit status is not examined. Empty when the command cannot be started.
std::string RunCommandCaptureOutput(const std::string& command);

// Runs "/bin/sh -c" with command, its standard output collected into output (emptied first, capped as
// above) and its standard error logged. Returns the exit status, or -1 when the child could not be created,
// waiting failed or the child was ended by a signal. Blocks until both streams close and the child ends.
int RunCommandCaptureAll(const std::string& command, std::string& output);

// The argument-vector counterparts of the three runners above, with the same results. The child gets no
// descriptor of the caller besides its standard streams.
int RunProgram(const ProgramCommand& command, bool noWait, const NoWaitPolling& polling = NoWaitPolling());
// Standard error goes to /dev/null.
std::string RunProgramCaptureOutput(const ProgramCommand& command);
int RunProgramCaptureAll(const ProgramCommand& command, std::string& output);

// Starts a program as RunProgram does without waiting, but leaves the child to the caller: returns its
// process id, or -1 (logged) when it cannot be started. The caller reaps it with WaitProgram.
pid_t StartProgram(const ProgramCommand& command);
// Reaps a child of StartProgram. Without blocking, false while it still runs. Once it ended, *result is
// its exit status, or -1 when it was ended by a signal or waiting failed (logged).
bool WaitProgram(pid_t pid, bool block, int* result);

}  // namespace Miscutil
