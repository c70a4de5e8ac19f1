"""Whole-program benchmark: the built agent follows many files, present before its first start and never
written to, under a fixed limit of open descriptors (soft = hard, as `ulimit -n` sets it), so that most files
have no descriptor of their own.

Usage: agent_idle_files_bench.py <norvane program> [--files 20000] [--limit 256] [--settle 90]
                                 [--measure 30] [--one-directory] [--baseline PROGRAM]

After the settle time the CPU time (user+system) of the idle agent is measured over the measuring time and
given as a share of one core, with its resident set size (VmRSS) and that size per followed file. Also
prints how many shortage errors the agent logged and whether it said every waiting file was open. With
--baseline the same runs with another build of the agent (for before-and-after figures)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "norvane", "e2e"))
import agent_harness as h  # noqa: E402


def process_cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def run(program, args):
    root = tempfile.mkdtemp(prefix="norvane-idle-bench-")
    data, logs, watched = (os.path.join(root, name) for name in ("data", "agent-log", "logs"))
    os.makedirs(watched)
    receiver = h.SyslogReceiver()
    process = None
    try:
        h.write_config(data, receiver.port, watched)
        for n in range(args.files):
            with open(os.path.join(watched, "f%06d.log" % n), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-1 file %d\n" % (n, n))
        env = dict(os.environ, OSTREL_AGENT_GLOBBING="0" if args.one_directory else "1")
        with open(os.path.join(root, "console.out"), "wb") as output:
            process = subprocess.Popen(
                ["bash", "-c", 'ulimit -Sn %d && ulimit -Hn %d && exec "$@"' % (args.limit, args.limit),
                 "agent", program, "--console", "--datadir", data, "--logdir", logs],
                stdin=subprocess.PIPE, stdout=output, stderr=output, env=env)
        time.sleep(args.settle)
        cpu_before, wall_before = process_cpu_seconds(process.pid), time.monotonic()
        time.sleep(args.measure)
        cpu = process_cpu_seconds(process.pid) - cpu_before
        wall = time.monotonic() - wall_before
        rss = resident_mib(process.pid)
        log = h.Agent(program, data, logs).log_text()
        print("%s: %d files, limit %d: idle CPU %.2f%% of a core, RSS %.1f MiB (%.0f bytes per file); "
              "shortage errors %d, 'every waiting file is open' %d"
              % (program, args.files, args.limit, 100.0 * cpu / wall, rss, rss * 1048576 / args.files,
                 log.count("Too many open files"),
                 log.count("Every log file that waited for a file descriptor is open")))
        process.stdin.write(b"Q")
        process.stdin.flush()
        process.wait(timeout=120)
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        receiver.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--limit", type=int, default=256)
    parser.add_argument("--settle", type=float, default=90)
    parser.add_argument("--measure", type=float, default=30)
    parser.add_argument("--one-directory", action="store_true")
    parser.add_argument("--baseline")
    args = parser.parse_args()
    for program in [args.program] + ([args.baseline] if args.baseline else []):
        run(os.path.abspath(program), args)


if __name__ == "__main__":
    main()
