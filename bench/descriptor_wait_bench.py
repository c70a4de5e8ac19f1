"""Whole-program benchmark: what followed files cost the built agent while it is idle, under a descriptor
limit it cannot raise (soft = hard limit, as `ulimit` sets them).

Usage: descriptor_wait_bench.py <norvane program> [--files N] [--limit L] [--settle S] [--idle S]
                                [--globbing] [--change delete|create --count K]

N files of one line each are there before the agent's first start (one-directory collector unless
--globbing). Once the agent has started and settled (S seconds, by default 30: the files that wait for a
descriptor get one in turn), nothing is written for --idle seconds (default 60), over which the agent's CPU
time (user+system) is taken. Prints the CPU use in percent of one core, the resident set size (VmRSS) at
the end, and the same for a run with no files, from which the RSS per followed file follows. Use a build
without sanitizers.

With --change, the limit should leave a descriptor for every file (e.g. --limit 65536): once the agent has
settled, K of the N files are deleted (delete) or K new files of one line each appear (create), and the
agent's CPU time is taken from then until it has handled them: every new line arrived, and no more than
0.05 s of CPU used over the last 2 s. Prints that CPU time and how long the handling took."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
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


def run(program, files, limit, settle, idle, globbing, change=None, count=0):
    root = tempfile.mkdtemp(prefix="norvane-bench-fd-")
    try:
        data, logs, watched = (os.path.join(root, n) for n in ("data", "agent-log", "logs"))
        os.makedirs(watched)
        for n in range(1, files + 1):
            with open(os.path.join(watched, "f%06d.log" % n), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-0 file %d\n" % (n, n))
        receiver = h.SyslogReceiver()
        h.write_config(data, receiver.port, watched)
        os.environ["OSTREL_AGENT_GLOBBING"] = "1" if globbing else "0"
        output = open(os.path.join(root, "console.out"), "ab")
        process = subprocess.Popen(
            ["bash", "-c", 'ulimit -Sn %d && ulimit -Hn %d && exec "$@"' % (limit, limit), "agent", program,
             "--console", "--datadir", data, "--logdir", logs],
            stdin=subprocess.PIPE, stdout=output, stderr=output)
        output.close()
        agent = h.Agent(program, data, logs)
        agent._ready_before = 0
        agent.process = process
        agent.wait_ready(timeout=600)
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
            process.stdin.write(b"Q")
            process.stdin.flush()
            process.wait(timeout=300)
            receiver.close()
            return result
        before = cpu_seconds(process.pid)
        start = time.monotonic()
        time.sleep(idle)
        cpu = (cpu_seconds(process.pid) - before) / (time.monotonic() - start) * 100
        rss = rss_kib(process.pid)
        process.stdin.write(b"Q")
        process.stdin.flush()
        process.wait(timeout=300)
        receiver.close()
        return cpu, rss
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--limit", type=int, default=256)
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--globbing", action="store_true")
    parser.add_argument("--change", choices=("delete", "create"))
    parser.add_argument("--count", type=int, default=12000)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    if args.change is not None:
        cpu, wall = run(program, args.files, args.limit, args.settle, 0, args.globbing, args.change, args.count)
        print("%d files under limit %d, %s %d: CPU %.2f s over %.1f s"
              % (args.files, args.limit, args.change, args.count, cpu, wall))
        print("load average after: %.2f %.2f %.2f" % os.getloadavg())
        return
    cpu0, rss0 = run(program, 0, args.limit, 5, min(args.idle, 10), args.globbing)
    cpu, rss = run(program, args.files, args.limit, args.settle, args.idle, args.globbing)
    print("no files:  CPU %.2f%% of a core, RSS %.1f MiB" % (cpu0, rss0 / 1024))
    print("%d files under limit %d: CPU %.2f%% of a core, RSS %.1f MiB, %.0f bytes per file"
          % (args.files, args.limit, cpu, rss / 1024, (rss - rss0) * 1024 / max(args.files, 1)))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
