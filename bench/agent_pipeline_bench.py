"""Whole-program benchmark: the built agent reads pre-written log lines and sends them as RFC 5424
messages over TCP, through its store, to a local counting receiver.

Usage: agent_pipeline_bench.py <norvane program> [--lines 200000] [--size 200]
Prints events per second, CPU seconds per million events (user+system of the agent process) and the peak
resident set size."""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "norvane", "e2e"))
import agent_harness as h  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--lines", type=int, default=200000)
    parser.add_argument("--size", type=int, default=200)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="norvane-bench-")
    try:
        watched = os.path.join(work, "logs")
        os.makedirs(watched)
        # Written aside and moved in once the agent runs: a file that comes into view is read from its start.
        staged = os.path.join(work, "app.log")
        writer = h.NumberedWriter(staged, padding=max(0, args.size - 60))
        writer.write(args.lines)
        receiver = h.SyslogReceiver()
        h.write_config(os.path.join(work, "data"), receiver.port, watched)
        agent = h.Agent(os.path.abspath(args.program), os.path.join(work, "data"), os.path.join(work, "log"))
        agent.start()
        agent.wait_ready()
        start = time.monotonic()
        os.rename(staged, os.path.join(watched, "app.log"))
        done = h.wait_until(lambda: len(receiver.messages) >= args.lines, timeout=600, interval=0.01)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(agent.process.pid)
        rss = peak_rss_mib(agent.process.pid)
        agent.stop()
        receiver.close()
        received = len(receiver.messages)
        print("lines: %d of %d bytes, received: %d%s" % (args.lines, args.size, received, "" if done else " (timed out)"))
        print("events per second: %.0f" % (received / elapsed))
        print("CPU seconds per million events: %.2f" % (cpu / max(received, 1) * 1e6))
        print("peak RSS: %.1f MiB" % rss)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
