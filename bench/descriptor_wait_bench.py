"""Whole-program benchmark: what followed files cost the built agent, under a descriptor limit it cannot
raise (soft = hard limit, as `ulimit -n` sets them), while it is idle or while many files change at once.

Usage: descriptor_wait_bench.py <norvane program> [--files N] [--limit L] [--settle S] [--idle S]
                                [--globbing | --one-directory] [--change delete|create --count K]
                                [--busy --period P --duration D] [--baseline PROGRAM]

N files of one line each are there before the agent's first start (the globbing collector, the agent's
default, unless --one-directory). Once the agent has started and settled (S seconds, by default 90: the
files that wait for a descriptor get one in turn), nothing is written for --idle seconds (default 60), over
which the agent's CPU time (user+system) is taken. Prints the CPU use in percent of one core, the resident
set size (VmRSS) at the end, and the same for a run with no files, from which the RSS per followed file
follows; also how many shortage errors ("Too many open files") the agent logged and how often it said that
every waiting file was open. Use a build without sanitizers.

With --change, the limit should leave a descriptor for every file (e.g. --limit 20000 with 19000 files):
once the agent has settled (by default 10 s, then until it is quiet), K of the N files are deleted (delete)
or K new files of one line each appear (create), and the agent's CPU time is taken from then until it has
handled them: every new line arrived, and no more than 0.05 s of CPU used over the last 2 s. Prints that
CPU time and how long the handling took.

With --busy, N files are created once the agent has started (N above the descriptors for followed files,
e.g. --files 400 --limit 256), and then each gets a line every P seconds (default 2), one file after
another, for D seconds (default 120): no file is ever idle. The delay of every line from its writing to its
arrival at the receiver is taken; prints how many lines had arrived when the writing stopped and 5 s
later, the median, 99th percentile and longest delay of all lines, and the longest delay of the slowest
file (the line that waited longest for its file's turn).

With --baseline the same runs follow with another build of the agent (for before-and-after figures)."""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "norvane", "e2e"))
import agent_harness as h  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def handle_change(process, receiver, watched, files, change, count):
    """Makes the change; returns the agent's CPU seconds and the wall time until it was handled."""
    base = len(receiver.messages)
    before = cpu_seconds(process.pid)
    start = time.monotonic()
    if change == "delete":
        for n in range(1, count + 1):
            os.unlink(os.path.join(watched, "f%06d.log" % n))
    else:
        for n in range(files + 1, files + count + 1):
            with open(os.path.join(watched, "f%06d.log" % n), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-0 file %d\n" % (n, n))
    expected = base + (count if change == "create" else 0)
    samples = [(time.monotonic(), cpu_seconds(process.pid))]
    while True:
        time.sleep(0.25)
        samples.append((time.monotonic(), cpu_seconds(process.pid)))
        window = [s for s in samples if s[0] >= samples[-1][0] - 2.0]
        quiet = samples[-1][0] - samples[0][0] >= 2.0 and window[-1][1] - window[0][1] <= 0.05
        if len(receiver.messages) >= expected and quiet:
            break
        if samples[-1][0] - start > 1200:
            raise RuntimeError("the change was not handled within 20 minutes")
    # The quiet tail is left out of the time taken.
    busy = [s for s in samples if s[1] < samples[-1][1]]
    end = busy[-1][0] if busy else start
    return samples[-1][1] - before, end - start


def start_agent(program, root, data, logs, limit, globbing):
    """Starts the agent under a fixed descriptor limit, its console output in the run's directory, and waits
    until its file collection has started. Returns it (its process in `process`)."""
    env = dict(os.environ, OSTREL_AGENT_GLOBBING="1" if globbing else "0")
    with open(os.path.join(root, "console.out"), "ab") as output:
        process = subprocess.Popen(
            ["bash", "-c", 'ulimit -Sn %d && ulimit -Hn %d && exec "$@"' % (limit, limit), "agent", program,
             "--console", "--datadir", data, "--logdir", logs],
            stdin=subprocess.PIPE, stdout=output, stderr=output, env=env)
    agent = h.Agent(program, data, logs)
    agent._ready_before = 0
    agent.process = process
    try:
        agent.wait_ready(timeout=600)
    except BaseException:
        process.kill()
        process.wait()
        raise
    return agent


def run_busy(program, files, limit, period, duration, globbing):
    """One run with every file written without pause. Returns the delays (seconds) of the lines by file and
    the counts of lines written and arrived at the end of the writing and 5 s later."""
    root = tempfile.mkdtemp(prefix="norvane-bench-fd-")
    receiver = None
    process = None
    arrived = {}
    lock = threading.Lock()

    def note(frame):
        match = h.NUMBER.search(frame)
        if match:
            with lock:
                arrived.setdefault((int(match.group(1)), int(match.group(2))), time.monotonic())
    try:
        data, logs, watched = (os.path.join(root, n) for n in ("data", "agent-log", "logs"))
        os.makedirs(watched)
        receiver = h.SyslogReceiver(echo=note)
        h.write_config(data, receiver.port, watched)
        agent = start_agent(program, root, data, logs, limit, globbing)
        process = agent.process
        written = {}
        paths = [os.path.join(watched, "f%06d.log" % n) for n in range(1, files + 1)]
        start = time.monotonic()
        line = 0
        while time.monotonic() - start < duration:
            for i, path in enumerate(paths):
                due = start + line * period + i * period / files
                time.sleep(max(0.0, due - time.monotonic()))
                with open(path, "a") as f:
                    f.write("2026-12-13T10:00:00Z host app: seq-%d-%d file %d\n" % (i + 1, line, i + 1))
                written[(i + 1, line)] = time.monotonic()
            line += 1
        with lock:
            at_end = len(arrived)
        time.sleep(5)
        with lock:
            after = len(arrived)
        h.wait_until(lambda: len(arrived) >= len(written), timeout=300, interval=0.5)
        process.stdin.write(b"Q")
        process.stdin.flush()
        process.wait(timeout=300)
        delays = collections.defaultdict(list)
        with lock:
            for key, at in written.items():
                delays[key[0]].append(arrived.get(key, float("inf")) - at)
        return delays, len(written), at_end, after
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        if receiver is not None:
            receiver.close()
        h.remove_channel_semaphores(root)
        shutil.rmtree(root, ignore_errors=True)


def run(program, files, limit, settle, idle, globbing, change=None, count=0):
    """One run of the agent. Returns (CPU seconds, wall seconds) with a change; otherwise a dict of the idle
    CPU share, the RSS and the counts of the log's descriptor messages."""
    root = tempfile.mkdtemp(prefix="norvane-bench-fd-")
    receiver = None
    process = None
    try:
        data, logs, watched = (os.path.join(root, n) for n in ("data", "agent-log", "logs"))
        os.makedirs(watched)
        for n in range(1, files + 1):
            with open(os.path.join(watched, "f%06d.log" % n), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-0 file %d\n" % (n, n))
        receiver = h.SyslogReceiver()
        h.write_config(data, receiver.port, watched)
        agent = start_agent(program, root, data, logs, limit, globbing)
        process = agent.process
        time.sleep(settle)
        if change is not None:
            # Quiet first (the files found at the first start are read from their end): no more than 0.05 s
            # of CPU over 2 s.
            while True:
                used = cpu_seconds(process.pid)
                time.sleep(2)
                if cpu_seconds(process.pid) - used <= 0.05:
                    break
            result = handle_change(process, receiver, watched, files, change, count)
        else:
            before = cpu_seconds(process.pid)
            start = time.monotonic()
            time.sleep(idle)
            log = agent.log_text()
            result = {
                "cpu": (cpu_seconds(process.pid) - before) / (time.monotonic() - start) * 100,
                "rss": rss_kib(process.pid),
                "shortages": log.count("Too many open files"),
                "all_open": log.count("Every log file that waited for a file descriptor is open"),
            }
        process.stdin.write(b"Q")
        process.stdin.flush()
        process.wait(timeout=300)
        return result
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        if receiver is not None:
            receiver.close()
        h.remove_channel_semaphores(root)
        shutil.rmtree(root, ignore_errors=True)


def measure(program, args, globbing):
    collector = "globbing" if globbing else "one-directory"
    print("%s (%s collector)" % (program, collector))
    if args.busy:
        delays, written, at_end, after = run_busy(program, args.files, args.limit, args.period, args.duration,
                                                  globbing)
        every = sorted(d for file_delays in delays.values() for d in file_delays)
        slowest = max(delays, key=lambda n: max(delays[n]))
        print("  %d files under limit %d, a line each every %.1f s for %.0f s: %d lines; arrived %d at the end "
              "of the writing, %d 5 s later"
              % (args.files, args.limit, args.period, args.duration, written, at_end, after))
        print("  delay of a line: median %.2f s, 99th percentile %.2f s, longest %.2f s; slowest file %d, "
              "its longest %.2f s"
              % (every[len(every) // 2], every[min(len(every) - 1, len(every) * 99 // 100)], every[-1], slowest,
                 max(delays[slowest])))
        return
    if args.change is not None:
        settle = 10 if args.settle is None else args.settle
        cpu, wall = run(program, args.files, args.limit, settle, 0, globbing, args.change, args.count)
        print("  %d files under limit %d, %s %d: CPU %.2f s over %.1f s"
              % (args.files, args.limit, args.change, args.count, cpu, wall))
        return
    settle = 90 if args.settle is None else args.settle
    empty = run(program, 0, args.limit, 5, min(args.idle, 10), globbing)
    full = run(program, args.files, args.limit, settle, args.idle, globbing)
    print("  no files:  CPU %.2f%% of a core, RSS %.1f MiB" % (empty["cpu"], empty["rss"] / 1024))
    print("  %d files under limit %d: CPU %.2f%% of a core, RSS %.1f MiB, %.0f bytes per file"
          % (args.files, args.limit, full["cpu"], full["rss"] / 1024,
             (full["rss"] - empty["rss"]) * 1024 / max(args.files, 1)))
    print("  shortage errors %d, 'every waiting file is open' %d" % (full["shortages"], full["all_open"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--limit", type=int, default=256)
    parser.add_argument("--settle", type=float, help="seconds after the start (default 90; 10 with --change)")
    parser.add_argument("--idle", "--measure", type=float, default=60)
    collector = parser.add_mutually_exclusive_group()
    collector.add_argument("--globbing", action="store_true", help="the globbing collector (the default)")
    collector.add_argument("--one-directory", action="store_true")
    parser.add_argument("--change", choices=("delete", "create"))
    parser.add_argument("--count", type=int, default=12000)
    parser.add_argument("--busy", action="store_true", help="every file written without pause")
    parser.add_argument("--period", type=float, default=2.0, help="with --busy: seconds between two lines of a file")
    parser.add_argument("--duration", type=float, default=120.0, help="with --busy: seconds of writing")
    parser.add_argument("--baseline", help="another build of the agent, measured after the first")
    args = parser.parse_args()
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    for program in [args.program] + ([args.baseline] if args.baseline else []):
        measure(os.path.abspath(program), args, not args.one_directory)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
