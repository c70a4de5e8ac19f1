"""Benchmark of the hold-up that followed files whose data ends inside a line (a cut line, its line feed not yet
written) cause: how long such lines take to arrive, and how late the lines of a busy file of the same section
arrive meanwhile, with either file collector.

Usage: cut_line_stall_bench.py <norvane program> [--collector globbing|one-directory|both] [--files 200]
                               [--rate 100] [--baseline PROGRAM] [--cores 0,1] [--scenario existing|new|both]
                               [--lines 2] [--warmup 2] [--after 6] [--timeout 300]

Example (a Release build, both collectors, both scenarios, 200 files; about three minutes a scenario while
cut lines hold the section up, well under one otherwise):
  python3 bench/cut_line_stall_bench.py build-rel/norvane/daemon/norvane
A quick check: add --files 20. Before-and-after figures in one run: add --baseline <the other build>.

Each agent runs pinned to `--cores` (`taskset -c CORES`), follows one directory in one section (include =
*.log) and sends syslog over TCP to a receiver of its own, which notes each message's arrival time. The
directory holds a busy file, busy.log, written at `--rate` lines a second, one whole line per write, each line
carrying its write time; the bench's writers and the receiver are not pinned. Scenarios, each with a fresh
agent, per collector and per program (the program, then the baseline):

existing: `--files` files f0001.log ... are written with `--lines` whole lines each, and read by the agent
  first (the bench waits until they arrived). The busy writer starts; `--warmup` seconds later every one of
  those files gets, at once, a line without its line feed (a text of its own). Reported: the time from the
  cut writes until every cut line arrived (first, median and last), and the busy file's latency (arrival
  time less write time) p50 / p99 / max over its lines written from the cut writes until the busy writer
  stops, `--after` seconds after the last cut line arrived; for reference, the latency of its lines written
  before, up to a second before the cut writes.
new: with the busy writer on, `--files` new files are created at once, each holding one whole line and one
  cut line. Reported: the time until all of those lines arrived, and the busy file's latency meanwhile.

After the busy writer stops, the bench waits until every line written has arrived (or `--timeout` seconds
since the cut writes or the new files have passed) and checks every message: each line written must arrive
exactly once, its text exactly as written (a cut line without a line feed). It reports lost (never
arrived), twice (arrived more than once) and split (a message that is no line written, such as part of a
line). The goals: every cut line and new file's line in within 7 s (a cut line is held 5 s before it is
delivered as it stands) and the busy file's p99 under 1 s. Prints a table per collector and program at the
end; the exit status is 1 when a line was lost, arrived twice or split, a scenario timed out or an agent did
not stop cleanly (a missed goal alone is no failure).

The temporary directories and the agents go when the bench ends, also on failure, Ctrl-C or SIGTERM;
NORVANE_E2E_KEEP keeps the directories."""

import argparse
import collections
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "norvane", "e2e"))
import agent_harness as h  # noqa: E402
from agent_pipeline_bench import append  # noqa: E402
from copytruncate_soak import COLLECTORS, PacedWriter  # noqa: E402

BUSY_ID = 0  # the busy file's number in "seq-<file>-<n>"; the section's other files are 1 to --files
HOLD_GOAL = 7.0  # seconds until every cut line is in: the 5 s hold of a cut line and a margin
P99_GOAL = 1.0  # seconds, the busy file's p99 latency
QUIET_MARGIN = 1.0  # seconds before the writes that the busy file's reference latency leaves out
GRACE = 10.0  # seconds that the final wait gets at least, even past the timeout


class BusyWriter(PacedWriter):
    """The busy file's writer: one whole line per write at `rate` lines a second; line n carries its write time
    (time.monotonic(), "t=<seconds>"), which is in times[n - 1]."""

    def __init__(self, path, rate):
        super().__init__(path, rate, (1, 1), seed=1, core=None)
        self.file_id = BUSY_ID
        self.padding = b"x" * 40
        self.times = []

    def line(self, n):
        return b"2026-12-13T10:00:00Z host busy: seq-%d-%d t=%.6f %s" % (self.file_id, n, self.times[n - 1],
                                                                          self.padding)

    def write(self, n):
        self.times.extend([time.monotonic()] * n)
        super().write(n)


def whole_line(file_id, n):
    return b"2026-12-13T10:00:00Z host app: seq-%d-%d whole line" % (file_id, n)


def cut_line(file_id, n):
    return b"2026-12-13T10:00:00Z host app: seq-%d-%d cut line of file %d, its line feed never written" % (
        file_id, n, file_id)


def file_name(file_id):
    return "f%04d.log" % file_id


def percentile(ordered, fraction):
    """The nearest-rank percentile of a sorted, non-empty list."""
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def latency_figures(latencies):
    """(p50, p99, max) of a list of latencies, or None for an empty one."""
    if not latencies:
        return None
    ordered = sorted(latencies)
    return percentile(ordered, 0.5), percentile(ordered, 0.99), ordered[-1]


def seconds(figures):
    return " / ".join("%.3f" % x if x < 1 else "%.1f" % x for x in figures) + " s" if figures else "none"


class Run:
    """One agent (one program, one collector, one scenario) with its own directory, receiver and busy writer.
    Every message is kept with its arrival time and matched against the lines written."""

    def __init__(self, args, name, program, collector):
        self.args = args
        self.name = name
        self.collector = collector
        self.dir = tempfile.mkdtemp(prefix="norvane-cutline-")
        self.watched = os.path.join(self.dir, "logs")
        os.makedirs(self.watched)
        data = os.path.join(self.dir, "data")
        self.arrivals = []  # (arrival time, frame), appended by the receiver's threads
        self.receiver = h.SyslogReceiver(echo=lambda frame: self.arrivals.append((time.monotonic(), frame)))
        h.write_config(data, self.receiver.port, self.watched)
        self.agent = h.Agent(program, data, os.path.join(self.dir, "agent-log"),
                             env=dict(os.environ, OSTREL_AGENT_GLOBBING=COLLECTORS[collector]),
                             wrapper=["taskset", "-c", args.cores])
        self.busy = BusyWriter(os.path.join(self.watched, "busy.log"), args.rate)
        self.expected = set()  # the texts of the lines written to the section's other files
        self.counts = collections.Counter()  # text -> messages that carried it
        self.first = {}  # text -> its first arrival time
        self.split = []  # frames whose text is no line written
        self._taken = 0
        self.exit_code = None

    def take(self):
        """Matches the messages that arrived since the last call."""
        end = len(self.arrivals)
        for arrival, frame in self.arrivals[self._taken:end]:
            text = h.message_text(frame)
            if text in self.expected or self._is_busy_line(text):
                self.counts[text] += 1
                self.first.setdefault(text, arrival)
            else:
                self.split.append(frame)
        self._taken = end

    def _is_busy_line(self, text):
        match = h.NUMBER.search(text)
        if not match or int(match.group(1)) != BUSY_ID:
            return False
        n = int(match.group(2))
        return 1 <= n <= self.busy.count and text == self.busy.line(n)

    def wait_for(self, texts, deadline):
        """Waits until every text has arrived or the deadline (time.monotonic()) has passed; returns the time
        when the last one arrived, or None."""
        texts = list(texts)
        while True:
            self.take()
            texts = [t for t in texts if t not in self.first]
            if not texts:
                return time.monotonic()
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)

    def busy_texts(self, first=1, last=None):
        return [self.busy.line(n) for n in range(first, (self.busy.count if last is None else last) + 1)]

    def busy_latencies(self, first, last):
        """The latencies of busy lines first to last that arrived, and how many of them did not."""
        latencies, missing = [], 0
        for n in range(first, last + 1):
            arrival = self.first.get(self.busy.line(n))
            if arrival is None:
                missing += 1
            else:
                latencies.append(arrival - self.busy.times[n - 1])
        return latencies, missing

    def start(self):
        """Starts the agent and waits until it has sent the busy file's first line."""
        self.agent.start()
        self.agent.wait_ready(timeout=self.args.timeout)
        self.busy.write(1)
        if self.wait_for(self.busy_texts(), time.monotonic() + self.args.timeout) is None:
            raise AssertionError("the agent sent no first line within %.0f s" % self.args.timeout)

    def stop(self):
        try:
            self.exit_code = self.agent.stop(timeout=120)
        except subprocess.TimeoutExpired:
            self.exit_code = "none (killed after 120 s)"

    def close(self):
        self.busy.stop()
        if self.agent.running():
            self.agent.kill()
        self.receiver.close()
        h.remove_test_directory(self.dir)


class Result:
    """The figures of one scenario of one run."""

    def __init__(self, run, scenario, lines):
        self.collector = run.collector
        self.program = run.name
        self.scenario = scenario
        self.lines = lines  # how many lines the scenario waits for
        self.all_in = None  # seconds from the writes until the last of them arrived, or None (timed out)
        self.timeout = None
        self.in_time = 0  # how many arrived within the timeout
        self.arrived = 0  # how many arrived by the end
        self.spread = None  # first, median and last arrival of those lines, seconds after the writes
        self.busy = None  # p50, p99, max over the busy lines written from the writes on
        self.busy_lines = 0
        self.busy_missing = 0
        self.quiet = None  # p50, p99, max over the busy lines written before
        self.lost, self.twice, self.split = [], [], []
        self.exit_code = None

    def failed(self):
        return bool(self.all_in is None or self.lost or self.twice or self.split or self.exit_code != 0)

    def goals_met(self):
        return self.all_in is not None and self.all_in <= HOLD_GOAL and self.busy is not None \
            and self.busy[1] < P99_GOAL

    def report(self):
        if self.all_in is None:
            timing = "TIMED OUT: %d in within %.0f s, %d by the end" % (self.in_time, self.timeout, self.arrived)
        else:
            timing = "all in after %.1f s" % self.all_in
        spread = " (first / median / last %s)" % seconds(self.spread) if self.spread else ""
        text = ["%s, %s, %s: %d lines %s%s" % (self.collector, self.program, self.scenario, self.lines, timing,
                                               spread),
                "  busy file: %d lines from the writes on, latency p50 / p99 / max %s%s; up to 1 s before the writes %s"
                % (self.busy_lines, seconds(self.busy),
                   ", %d never arrived" % self.busy_missing if self.busy_missing else "", seconds(self.quiet)),
                "  lost %d, twice %d, split %d%s" % (len(self.lost), len(self.twice), len(self.split),
                                                     "" if self.exit_code == 0 else ", agent exit %s" % self.exit_code)]
        for label, texts in (("lost", self.lost), ("twice", self.twice), ("split", self.split)):
            for item in texts[:3]:
                text.append("  %s: %r" % (label, item))
        return "\n".join(text)


def measure(run, scenario, write):
    """With the busy writer running since `--warmup` seconds, calls write(), which writes the scenario's lines
    and returns their texts, waits for them, lets the busy writer run `--after` seconds more, stops it, waits
    for everything written, and checks every message. Returns the Result."""
    args = run.args
    run.busy.start()
    time.sleep(args.warmup)
    first_busy = run.busy.count + 1
    start = time.monotonic()
    texts = write()
    result = Result(run, scenario, len(texts))
    deadline = start + args.timeout
    done = run.wait_for(texts, deadline)
    if done is not None:
        result.all_in = max(run.first[t] for t in texts) - start
        time.sleep(args.after)
    run.busy.stop()
    run.wait_for(list(run.expected) + run.busy_texts(), max(deadline, time.monotonic() + GRACE))
    time.sleep(1.0)  # a line sent twice would show up now
    run.take()
    run.stop()
    run.take()

    arrivals = sorted(run.first[t] - start for t in texts if t in run.first)
    result.arrived = len(arrivals)
    result.timeout = args.timeout
    result.in_time = sum(1 for a in arrivals if a <= args.timeout)
    if arrivals:
        result.spread = (arrivals[0], percentile(arrivals, 0.5), arrivals[-1])
    latencies, result.busy_missing = run.busy_latencies(first_busy, run.busy.count)
    result.busy = latency_figures(latencies)
    result.busy_lines = run.busy.count - first_busy + 1
    # For reference, the lines of the warm-up up to a second before the writes: line 1 came at the start, and
    # the last ones may still be unread when the writes begin, and be held up with the rest.
    last_quiet = first_busy - 1
    while last_quiet >= 2 and run.busy.times[last_quiet - 1] > start - QUIET_MARGIN:
        last_quiet -= 1
    result.quiet = latency_figures(run.busy_latencies(2, last_quiet)[0])
    written = list(run.expected) + run.busy_texts()
    result.lost = [t for t in written if run.counts[t] == 0]
    result.twice = ["%dx %r" % (run.counts[t], t) for t in written if run.counts[t] > 1]
    result.split = ["%r from %s" % (h.message_text(f), h.message_source(f)) for f in run.split]
    result.exit_code = run.exit_code
    return result


def existing_files(run):
    """Cut lines in files that the agent has read up to their end."""
    args = run.args
    run.start()
    paths = {i: os.path.join(run.watched, file_name(i)) for i in range(1, args.files + 1)}
    for i, path in paths.items():
        lines = [whole_line(i, n) for n in range(1, args.lines + 1)]
        run.expected.update(lines)
        append(path, b"".join(line + b"\n" for line in lines))
    if run.wait_for(run.expected, time.monotonic() + args.timeout) is None:
        raise AssertionError("the files' whole lines did not all arrive within %.0f s" % args.timeout)

    def write():
        cut = {i: cut_line(i, args.lines + 1) for i in paths}
        run.expected.update(cut.values())
        for i, path in paths.items():
            append(path, cut[i])
        return list(cut.values())

    return measure(run, "existing files", write)


def new_files(run):
    """New files, each holding a whole line and a cut one."""
    args = run.args
    run.start()

    def write():
        texts = []
        for i in range(1, args.files + 1):
            lines = [whole_line(i, 1), cut_line(i, 2)]
            run.expected.update(lines)
            texts += lines
        for i in range(1, args.files + 1):
            append(os.path.join(run.watched, file_name(i)), whole_line(i, 1) + b"\n" + cut_line(i, 2))
        return texts

    return measure(run, "new files", write)


SCENARIOS = {"existing": existing_files, "new": new_files}


def table(results):
    rows = [("collector", "program", "scenario", "lines", "all in", "first / median / last", "busy p50",
             "p99", "max", "lost", "twice", "split", "goals")]
    for r in results:
        rows.append((r.collector, r.program, r.scenario, str(r.lines),
                     "%.1f s" % r.all_in if r.all_in is not None else "timed out (%d in)" % r.in_time,
                     seconds(r.spread) if r.spread else "-",
                     *(("%.3f s" % x for x in r.busy) if r.busy else ("-",) * 3),
                     str(len(r.lost)), str(len(r.twice)), str(len(r.split)),
                     "met" if r.goals_met() else "MISSED"))
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    return "\n".join("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("--collector", choices=("globbing", "one-directory", "both"), default="both")
    parser.add_argument("--scenario", choices=("existing", "new", "both"), default="both")
    parser.add_argument("--files", type=int, default=200, help="files that get a cut line")
    parser.add_argument("--rate", type=float, default=100.0, help="the busy file's lines a second")
    parser.add_argument("--lines", type=int, default=2, help="whole lines in each file before its cut line")
    parser.add_argument("--baseline", metavar="PROGRAM", help="another build of the agent, measured in the same run")
    parser.add_argument("--cores", default="0,1", help="the cores that the agents run on (taskset -c)")
    parser.add_argument("--warmup", type=float, default=2.0, help="seconds of the busy writer before the writes")
    parser.add_argument("--after", type=float, default=6.0,
                        help="seconds that the busy writer goes on after the last line waited for arrived")
    parser.add_argument("--timeout", type=float, default=300.0,
                        help="the longest wait for a scenario's lines, from its writes on")
    args = parser.parse_args()
    if args.files < 1 or args.rate <= 0 or args.lines < 1:
        parser.error("--files and --lines must be at least 1, --rate above 0")
    programs = [("norvane", os.path.abspath(args.program))]
    if args.baseline:
        programs.append(("baseline", os.path.abspath(args.baseline)))
    collectors = list(COLLECTORS) if args.collector == "both" else [args.collector]
    scenarios = list(SCENARIOS) if args.scenario == "both" else [args.scenario]
    # A stop by SIGTERM runs the clean-up as an interruption does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    print("cut line stall: %d files, busy file %.0f lines/s, agents on cores %s; load average %s"
          % (args.files, args.rate, args.cores, " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
    results = []
    for collector in collectors:
        for scenario in scenarios:
            for name, program in programs:
                run = Run(args, name, program, collector)
                try:
                    result = SCENARIOS[scenario](run)
                finally:
                    run.close()
                print(result.report(), flush=True)
                results.append(result)
    print("load average %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    print("goals: every line in within %.0f s, busy file p99 under %.0f s" % (HOLD_GOAL, P99_GOAL))
    print(table(results))
    return 1 if any(r.failed() for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
