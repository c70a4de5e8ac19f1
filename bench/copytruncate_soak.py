"""Soak of the agent at copytruncate rotations on a busy host: every line that is on disk must arrive once,
as one whole message, with either file collector.

Usage: copytruncate_soak.py <norvane program> [--collector globbing|one-directory|both] [--agents 4]
                            [--rounds 3] [--core 6] [--busy 2] [--rotations 60] [--interval 1.0] [--rate 1000]
                            [--lines-per-write 20-50] [--writers-anywhere] [--settle 60] [--timeout 900]
                            [--seed 1] [--debug] [--keep]

Example (a Release build, both collectors, three rounds of four agents on core 6):
  python3 bench/copytruncate_soak.py build-rel/norvane/daemon/norvane --rounds 3 --core 6
A heavier load, at which today's agent cuts lines: add --rate 10000 --lines-per-write 50.

Each round runs, for each collector in turn, `--agents` agents at once, all pinned to one core (`taskset -c
CORE`) beside `--busy` busy loops on that core. Each agent follows a directory of its own ("w", include =
*.log*) and sends syslog over TCP to a receiver of its own. A writer appends numbered lines to w/app.log at
about `--rate` lines a second, a random number of whole lines in each write (`--lines-per-write A-B`, or 1
for one line per write), opening the file by its name each time; `--rotations` runs of `logrotate -f`
(copytruncate, rotate 300, nocompress, missingok), `--interval` seconds apart, rotate it meanwhile. The
writers' threads run on the same core (a write taken off the core halfway is what an agent on a busy host
finds ending inside a line), unless `--writers-anywhere`; the receivers and logrotate are not pinned.
After the writer stops, the soak waits until every number on disk has arrived, no message has arrived for
`--settle` seconds, or `--timeout` has passed.

Per run it prints: lines written; numbers on disk (whole lines in app.log and its copies; a copy that ends
inside a line, which copytruncate makes when it copies during a write, is counted as "torn", and a message
equal to that end is no fault of the agent's); lost (a number on disk that no message carries); twice (a
number carried by more than one message, with the files they came from); split (a message that is not
exactly one whole line written, with its file); unknown (a number never written); read before lost (a
number that only the live file held between copytruncate's copy and its truncation). Then one summary line
per collector, and the exit status is 1 when any run had a fault (lost, twice, split, unknown, a logrotate
failure or an agent that did not stop cleanly).

--debug sets the agents' "[logging] debug_level = 1"; --keep keeps the directories of failing runs (their
paths are printed), which are otherwise removed with the others."""

import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "norvane", "e2e"))
import agent_harness as h  # noqa: E402

COLLECTORS = {"globbing": "1", "one-directory": "0"}
LOGROTATE = shutil.which("logrotate") or "/usr/sbin/logrotate"


class PacedWriter(h.NumberedWriter):
    """Numbered lines at a steady rate, each write a random number of whole lines from a range."""

    def __init__(self, path, rate, lines_per_write, seed, core):
        super().__init__(path)
        self.rate = rate
        self.lines_per_write = lines_per_write
        self.core = core  # the core that the writing thread is pinned to, or None
        self.writes = 0
        self._rng = random.Random(seed)

    def write(self, n):
        super().write(n)
        self.writes += 1

    def start(self):
        def run():
            if self.core is not None:
                os.sched_setaffinity(0, {self.core})  # this thread alone
            due = time.monotonic()
            while not self._stop.is_set():
                n = self._rng.randint(*self.lines_per_write)
                self.write(n)
                due += n / self.rate
                delay = due - time.monotonic()
                if delay > 0:
                    self._stop.wait(delay)
                elif delay < -1.0:
                    due = time.monotonic()  # far behind (a loaded machine): no burst to catch up
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()


class Run:
    """One agent with its own directory, receiver, writer and logrotate configuration."""

    def __init__(self, args, collector, label, seed):
        self.label = label
        self.collector = collector
        self.dir = tempfile.mkdtemp(prefix="norvane-soak-")
        self.watched = os.path.join(self.dir, "w")
        os.makedirs(self.watched)
        data = os.path.join(self.dir, "data")
        self.receiver = h.SyslogReceiver()
        h.write_config(data, self.receiver.port, self.watched, include="*.log*",
                       extra="\n[logging]\ndebug_level = 1\n" if args.debug else "")
        self.agent = h.Agent(args.program, data, os.path.join(self.dir, "agent-log"),
                             env=dict(os.environ, OSTREL_AGENT_GLOBBING=COLLECTORS[collector]),
                             wrapper=["taskset", "-c", str(args.core)])
        self.path = os.path.join(self.watched, "app.log")
        self.writer = PacedWriter(self.path, args.rate, args.lines_per_write, seed,
                                  None if args.writers_anywhere else args.core)
        self.conf = os.path.join(self.dir, "logrotate.conf")
        self.state = os.path.join(self.dir, "logrotate.state")
        with open(self.conf, "w") as f:
            f.write("%s {\n  rotate 300\n  copytruncate\n  nocompress\n  missingok\n}\n" % self.path)
        self.logrotate_errors = []
        self.exit_code = None
        # The numbers received so far, counted as the messages arrive.
        self.counts = collections.Counter()
        self.torn = set()
        self._seen = 0
        self.last_arrival = time.monotonic()

    def logrotate(self):
        return subprocess.Popen([LOGROTATE, "-f", "-s", self.state, self.conf], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def take_messages(self):
        """Counts the numbers of the messages that arrived since the last call (after read_disk)."""
        frames = self.receiver.messages[self._seen:]
        if frames:
            self._seen += len(frames)
            self.last_arrival = time.monotonic()
            self.counts.update(self.writer.numbers(frames, self.torn))

    def read_disk(self):
        self.on_disk, self.torn = self.writer.on_disk(
            os.path.join(self.watched, name) for name in os.listdir(self.watched) if name.startswith("app.log"))

    def complete(self):
        return all(n in self.counts for n in self.on_disk)

    def analyse(self):
        self.take_messages()
        frames = list(self.receiver.messages)
        self.split = self.writer.not_whole(frames, self.torn)
        self.lost = sorted(set(self.on_disk) - set(self.counts))
        self.twice = sorted(n for n, c in self.counts.items() if c > 1)
        self.unknown = sorted(n for n in self.counts if not 1 <= n <= self.writer.count)
        self.read_before_lost = sorted(n for n in self.counts if 1 <= n <= self.writer.count and n not in self.on_disk)
        self.twice_on_disk = sorted(n for n, c in self.on_disk.items() if c > 1)
        self.sources = collections.defaultdict(list)  # the files of the messages of the first numbers twice
        shown = set(self.twice[:5])
        for frame in frames:
            for n in self.writer.numbers([frame], self.torn):
                if n in shown:
                    self.sources[n].append(os.path.basename(h.message_source(frame) or "?"))
        self.messages = len(frames)

    def failed(self):
        return bool(self.lost or self.twice or self.split or self.unknown or self.twice_on_disk
                    or self.logrotate_errors or self.exit_code != 0)

    def report(self):
        lines = ["%s: %d lines written in %d writes, %d numbers on disk (%d copies torn), %d messages; lost %d, "
                 "twice %d (%d extra), split %d, unknown %d, read before lost %d%s"
                 % (self.label, self.writer.count, self.writer.writes, len(self.on_disk), len(self.torn),
                    self.messages, len(self.lost), len(self.twice), sum(self.counts[n] - 1 for n in self.twice),
                    len(self.split), len(self.unknown), len(self.read_before_lost),
                    "" if self.exit_code == 0 else ", agent exit %s" % self.exit_code)]
        if self.lost:
            lines.append("  lost: %s" % ranges(self.lost))
        if self.twice:
            lines.append("  twice: %s; first ones from %s" % (ranges(self.twice), dict(self.sources)))
        for frame in self.split[:3]:
            lines.append("  split: %r from %s" % (h.message_text(frame), h.message_source(frame)))
        if self.unknown:
            lines.append("  unknown: %s" % ranges(self.unknown))
        if self.twice_on_disk:
            lines.append("  on disk twice: %s" % ranges(self.twice_on_disk))
        for error in self.logrotate_errors[:3]:
            lines.append("  logrotate: %s" % error)
        return "\n".join(lines)

    def close(self, keep):
        if self.agent.running():
            self.agent.kill()
        self.receiver.close()
        h.remove_channel_semaphores(self.dir)
        if keep:
            print("  kept %s" % self.dir, flush=True)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def ranges(numbers, limit=8):
    parts = []
    for n in numbers:
        if parts and parts[-1][1] == n - 1:
            parts[-1][1] = n
        else:
            parts.append([n, n])
    text = ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in parts[:limit])
    return text + (", ... (%d ranges)" % len(parts) if len(parts) > limit else "")


def run_group(args, collector, round_number, totals):
    runs = []
    try:
        for i in range(args.agents):
            label = "%s round %d agent %d" % (collector, round_number, i + 1)
            runs.append(Run(args, collector, label, seed=args.seed * 1000 + round_number * 100 + i))
        for run in runs:
            run.agent.start()
        for run in runs:
            run.agent.wait_ready()
        for run in runs:
            run.writer.write(10)
            run.writer.start()
        start = time.monotonic()
        for k in range(args.rotations):
            delay = start + (k + 1) * args.interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            rotations = [(run, run.logrotate()) for run in runs]
            for run, process in rotations:
                output = process.communicate()[0].decode("utf-8", "replace").strip()
                if process.returncode != 0:
                    run.logrotate_errors.append("exit %d: %s" % (process.returncode, output[-300:]))
        time.sleep(args.interval)
        for run in runs:
            run.writer.stop()
            run.read_disk()

        deadline = time.monotonic() + args.timeout
        while True:
            for run in runs:
                run.take_messages()
            waiting = [run for run in runs if not run.complete()
                       and time.monotonic() - run.last_arrival < args.settle]
            if not waiting or time.monotonic() >= deadline:
                break
            time.sleep(0.5)
        for run in runs:
            run.agent.process.send_signal(signal.SIGTERM)
        for run in runs:
            try:
                run.exit_code = run.agent.process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                run.exit_code = "none (killed after 120 s)"
        for run in runs:
            run.analyse()
            print(run.report(), flush=True)
            total = totals[collector]
            total["runs"] += 1
            for key in ("lost", "twice", "split", "unknown"):
                total["runs with " + key] += bool(getattr(run, key))
                total[key] += len(getattr(run, key))
            total["torn copies"] += len(run.torn)
            total["written"] += run.writer.count
            total["on disk"] += len(run.on_disk)
            total["failed"] += run.failed()
    finally:
        for run in runs:
            run.writer.stop()
            run.close(args.keep and (not hasattr(run, "lost") or run.failed()))


def lines_per_write(text):
    low, _, high = text.partition("-")
    low, high = int(low), int(high or low)
    if not 1 <= low <= high:
        raise argparse.ArgumentTypeError("expected A-B with 1 <= A <= B, or one number")
    return low, high


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("--collector", choices=("globbing", "one-directory", "both"), default="both")
    parser.add_argument("--agents", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--core", type=int, default=6)
    parser.add_argument("--busy", type=int, default=2, help="busy loops on the core")
    parser.add_argument("--rotations", type=int, default=60)
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between rotations")
    parser.add_argument("--rate", type=float, default=1000.0, help="lines a second per writer")
    parser.add_argument("--lines-per-write", type=lines_per_write, default=(20, 50))
    parser.add_argument("--settle", type=float, default=60.0,
                        help="stop waiting for a run once no message has arrived for this long")
    parser.add_argument("--timeout", type=float, default=900.0, help="the longest wait for the agents to catch up")
    parser.add_argument("--writers-anywhere", action="store_true",
                        help="leave the writers' threads unpinned (by default they run on the agents' core)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--debug", action="store_true", help="the agents' debug log (debug_level = 1)")
    parser.add_argument("--keep", action="store_true", help="keep the directories of failing runs")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    collectors = list(COLLECTORS) if args.collector == "both" else [args.collector]
    # A stop by SIGTERM runs the clean-up as an interruption does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    print("copytruncate soak: %d agents on core %d beside %d busy loops, %d rotations %.1f s apart, %.0f lines/s "
          "in writes of %d-%d lines, writers %s; load average %s"
          % (args.agents, args.core, args.busy, args.rotations, args.interval, args.rate, args.lines_per_write[0],
             args.lines_per_write[1], "anywhere" if args.writers_anywhere else "on that core", os.getloadavg()),
          flush=True)
    totals = {c: collections.Counter() for c in collectors}
    busy = []
    try:
        for _ in range(args.busy):
            busy.append(subprocess.Popen(["taskset", "-c", str(args.core), "sh", "-c", "while :; do :; done"]))
        for round_number in range(1, args.rounds + 1):
            for collector in collectors:
                run_group(args, collector, round_number, totals)
    finally:
        for process in busy:
            process.kill()
            process.wait()
    print("load average %s" % (os.getloadavg(),))
    for collector in collectors:
        t = totals[collector]
        print("%s: %d runs, %d failed; runs with twice %d, lost %d, split %d, unknown %d; totals: %d written, "
              "%d on disk, %d torn copies, %d lost, %d twice, %d split, %d unknown"
              % (collector, t["runs"], t["failed"], t["runs with twice"], t["runs with lost"], t["runs with split"],
                 t["runs with unknown"], t["written"], t["on disk"], t["torn copies"], t["lost"], t["twice"],
                 t["split"], t["unknown"]))
    return 1 if any(t["failed"] for t in totals.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
