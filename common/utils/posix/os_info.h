// The host's operating system in the words the server and the operator see. Nothing is cached: every call
// reads its sources again.
#pragma once

#include <string>

// Where the description is looked for, in this order; the defaults are the system's own.
struct OsInfoSources {
  std::string lsb_release_command = "lsb_release -d -s";
  std::string lsb_release_file = "/etc/lsb-release";
  std::string os_release_file = "/etc/os-release";
  // Its regular files named "*-release" are the last resort before "Linux".
  std::string release_files_dir = "/etc";
};

// A one-line distribution description, never empty. Missing or unreadable sources are passed over; a
// failure to list the release-files directory, or a status query that fails other than for a missing
// file, throws boost::filesystem::filesystem_error.
std::string OsDescription(const OsInfoSources& sources = OsInfoSources());

// The trimmed output of "uname -m" (for example x86_64); empty when the command is unavailable.
std::wstring GetMachineArchitecture();

// Empty on this platform.
std::wstring GetOsVersion();
