"""Whole-program benchmark: the built agent reads log lines appended to a file and sends them as RFC 5424
messages over TCP, through its store, to a local counting receiver.

Usage: agent_pipeline_bench.py <norvane program> [--mode throughput|backlog] [--lines N] [--size N]
                               [--runs 5] [--rsyslog] [--baseline PROGRAM] [--perf FILE]

throughput (default, 1,000,000 lines of 200 bytes): the file exists, empty, before the program starts; once
a first line has arrived, all the lines are appended at once and timed until the last one arrives. Prints
events per second, CPU seconds per million events (user+system of the program, over the burst) and the peak
resident set size (VmHWM) of every run, then the medians and the highest peak: the peak varies from run to
run with timing, and one good run must not hide a high one. With --rsyslog, rsyslogd (imfile to omfwd over
TCP, an in-memory action queue, a private configuration and work directory) runs the same lines to the same
kind of receiver, alternating with the agent, and the medians of the agent are also given as ratios to it;
--baseline PROGRAM does the same with another build of the agent (for before-and-after figures). The goals
for the agent (1,000,000 lines of 200 bytes, five runs): the highest peak at most 26 MiB, and with
--baseline at most 1.5 MiB above the baseline's highest peak.

backlog (1,000,000 lines of 60 bytes, a store of 400 MiB): the receiver is down while the lines are
appended; once the agent has read them all (they wait in its store) the receiver comes up. Prints the peak
RSS, the RSS after the burst and after the drain, the store's size, and checks that every line arrived
exactly once. The agent's reconnection back-off decides how soon it finds the receiver. The goal: a peak
of at most 32 MiB.

Also prints the load average before and after, since the figures depend on what else the machine runs."""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "norvane", "e2e"))
import agent_harness as h  # noqa: E402

# A line's number ends with ";": the agent trims the line, and a digit could follow it in the stream.
SEQ = re.compile(rb"seq-1-(\d+);")

# Goals for the peak resident set size (MiB): the throughput run's highest over its runs, and how far above
# the baseline's highest it may be; the backlog run's peak.
THROUGHPUT_PEAK_GOAL = 26.0
BASELINE_PEAK_MARGIN = 1.5
BACKLOG_PEAK_GOAL = 32.0


def verdict(met):
    return "met" if met else "MISSED"


class CountingSink:
    """A TCP receiver on 127.0.0.1 that counts the lines' marks in the byte stream (so that framing costs it
    nothing) and keeps the bytes for the exactly-once check."""

    def __init__(self, port=0, keep=False):
        self.count = 0
        self._keep = keep
        self._streams = []
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stopped:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        chunks = []
        with self._lock:
            self._streams.append(chunks)
        tail = b""
        while True:
            try:
                data = conn.recv(1 << 20)
            except OSError:
                break
            if not data:
                break
            joined = tail + data
            found = joined.count(b"seq-")
            tail = joined[-3:]
            with self._lock:
                self.count += found
            if self._keep:
                chunks.append(data)
        conn.close()

    def numbers(self):
        """Every line number received, over all connections."""
        with self._lock:
            streams = [b"".join(chunks) for chunks in self._streams]
        return [int(n) for data in streams for n in SEQ.findall(data)]

    def close(self):
        self._stopped = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=5)


def proc_stat_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_mib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def proc_read_chars(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_lines(first, count, size):
    padding = "x" * max(0, size - 60)
    return "".join("2026-12-13T10:00:00Z host app: seq-1-%d; %s\n" % (n, padding)
                   for n in range(first, first + count)).encode()


def append(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


class AgentUnderTest:
    def __init__(self, program, work, port, watched, store_mib=None, name="norvane"):
        self.name = name
        h.write_config(os.path.join(work, "data"), port, watched, include="app.log")
        if store_mib:
            path = os.path.join(work, "data", "norvane.ini")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("ssl = 0\n", "ssl = 0\nmax_disk_buffer = %d\n" % store_mib, 1))
        self.agent = h.Agent(program, os.path.join(work, "data"), os.path.join(work, "log"))
        self.work = work

    def start(self):
        self.agent.start()
        self.agent.wait_ready()

    @property
    def pid(self):
        return self.agent.process.pid

    def store_bytes(self):
        total = 0
        for root, _, names in os.walk(os.path.join(self.work, "data")):
            total += sum(os.path.getsize(os.path.join(root, n)) for n in names if n.endswith(".db"))
        return total

    def stop(self):
        self.agent.stop()


class RsyslogUnderTest:
    """rsyslogd in the foreground with a private configuration: imfile (inotify) to omfwd over TCP with an
    in-memory (LinkedList) action queue, RFC 5424 format, octet-counted framing."""

    name = "rsyslog"

    def __init__(self, work, port, watched):
        self.work = work
        state = os.path.join(work, "rsyslog-work")
        os.makedirs(state)
        self.conf = os.path.join(work, "rsyslog.conf")
        self.pidfile = os.path.join(work, "rsyslog.pid")
        with open(self.conf, "w") as f:
            f.write('global(workDirectory="%s")\n'
                    'module(load="imfile" mode="inotify")\n'
                    'input(type="imfile" file="%s" tag="app:" ruleset="forward")\n'
                    'ruleset(name="forward") {\n'
                    '  action(type="omfwd" target="127.0.0.1" port="%d" protocol="tcp"\n'
                    '         tcp_framing="octet-counted" template="RSYSLOG_SyslogProtocol23Format"\n'
                    '         queue.type="LinkedList")\n'
                    '}\n' % (state, os.path.join(watched, "app.log"), port))
        self.process = None

    def start(self):
        output = open(os.path.join(self.work, "rsyslog.out"), "ab")
        self.process = subprocess.Popen(["rsyslogd", "-n", "-f", self.conf, "-i", self.pidfile],
                                        stdout=output, stderr=output)
        output.close()

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


def run_throughput(system_factory, lines, size, perf_output=None):
    """One timed burst; returns (events/s, CPU s per million, peak RSS MiB) or None when lines were lost."""
    work = tempfile.mkdtemp(prefix="norvane-bench-")
    try:
        watched = os.path.join(work, "logs")
        os.makedirs(watched)
        log = os.path.join(watched, "app.log")
        open(log, "w").close()
        burst = make_lines(2, lines, size)
        sink = CountingSink()
        system = system_factory(work, sink.port, watched)
        system.start()
        try:
            # A first line shows the whole road open: file watched, connection up.
            append(log, make_lines(1, 1, size))
            if not h.wait_until(lambda: sink.count >= 1, timeout=120, interval=0.01):
                raise AssertionError("%s delivered no first line" % system.name)
            profiler = None
            if perf_output and isinstance(system, AgentUnderTest):
                profiler = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-o", perf_output, "-p",
                                             str(system.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1.0)
            cpu_before = proc_stat_cpu(system.pid)
            start = time.monotonic()
            append(log, burst)
            done = h.wait_until(lambda: sink.count >= lines + 1, timeout=600, interval=0.005)
            elapsed = time.monotonic() - start
            cpu = proc_stat_cpu(system.pid) - cpu_before
            if profiler:
                profiler.send_signal(signal.SIGINT)
                profiler.wait()
            rss = proc_status_mib(system.pid, "VmHWM")
        finally:
            system.stop()
            sink.close()
        received = sink.count - 1
        if not done:
            print("  %s: timed out, %d of %d received" % (system.name, received, lines))
            return None
        result = (received / elapsed, cpu / received * 1e6, rss)
        print("  %-8s %9.0f events/s  %6.2f CPU s per million  %6.1f MiB peak RSS" % ((system.name,) + result))
        return result
    finally:
        h.remove_channel_semaphores(work)
        shutil.rmtree(work, ignore_errors=True)


def throughput(args):
    systems = [("norvane", lambda work, port, watched: AgentUnderTest(args.program, work, port, watched))]
    if args.baseline:
        systems.append(("baseline", lambda work, port, watched: AgentUnderTest(args.baseline, work, port, watched,
                                                                               name="baseline")))
    if args.rsyslog:
        systems.append(("rsyslog", lambda work, port, watched: RsyslogUnderTest(work, port, watched)))
    results = {name: [] for name, _ in systems}
    print("load average before: %s" % load_average())
    for run in range(args.runs):
        print("run %d of %d, %d lines of %d bytes" % (run + 1, args.runs, args.lines, args.size))
        for name, factory in systems:
            result = run_throughput(factory, args.lines, args.size, args.perf)
            if result:
                results[name].append(result)
    print("load average after: %s" % load_average())
    medians = {}
    for name, _ in systems:
        if not results[name]:
            continue
        medians[name] = [statistics.median(r[i] for r in results[name]) for i in range(3)]
        print("median %-8s %9.0f events/s  %6.2f CPU s per million  %6.1f MiB peak RSS  (%d runs)"
              % ((name,) + tuple(medians[name]) + (len(results[name]),)))
    highest = {name: max(r[2] for r in results[name]) for name in medians}
    for name in medians:
        print("highest peak RSS %-8s %6.1f MiB  (runs: %s)"
              % (name, highest[name], ", ".join("%.1f" % r[2] for r in results[name])))
    for name in ("baseline", "rsyslog"):
        if "norvane" not in medians or name not in medians:
            continue
        a, r = medians["norvane"], medians[name]
        print("norvane / %s: events/s x%.2f, CPU per event x%.2f, peak RSS x%.2f"
              % (name, a[0] / r[0], a[1] / r[1], a[2] / r[2]))
        ratios = [x[0] / y[0] for x, y in zip(results["norvane"], results[name])]
        print("events/s ratio per run: %s" % ", ".join("%.2f" % x for x in ratios))
    if "baseline" in medians and "rsyslog" in medians:
        b, r = medians["baseline"], medians["rsyslog"]
        print("baseline / rsyslog: events/s x%.2f, CPU per event x%.2f, peak RSS x%.2f"
              % (b[0] / r[0], b[1] / r[1], b[2] / r[2]))
    if "norvane" in highest:
        print("goal: highest peak RSS at most %.1f MiB: %.1f MiB, %s"
              % (THROUGHPUT_PEAK_GOAL, highest["norvane"], verdict(highest["norvane"] <= THROUGHPUT_PEAK_GOAL)))
        if "baseline" in highest:
            above = highest["norvane"] - highest["baseline"]
            print("goal: highest peak RSS at most %.1f MiB above the baseline's: %+.1f MiB, %s"
                  % (BASELINE_PEAK_MARGIN, above, verdict(above <= BASELINE_PEAK_MARGIN)))
        if len(results["norvane"]) < args.runs:
            print("goal: %d of %d runs of the agent finished, MISSED" % (len(results["norvane"]), args.runs))


def backlog(args):
    print("load average before: %s" % load_average())
    work = tempfile.mkdtemp(prefix="norvane-bench-")
    try:
        watched = os.path.join(work, "logs")
        os.makedirs(watched)
        log = os.path.join(watched, "app.log")
        open(log, "w").close()
        port = h.free_port()
        # A store of 400 MiB holds the backlog (the default of 150 MiB pauses collection at about 126 MiB).
        system = AgentUnderTest(args.program, work, port, watched, store_mib=400)
        system.start()
        sink = None
        try:
            pid = system.pid
            start = time.monotonic()
            data = make_lines(1, args.lines, args.size)
            append(log, data)
            del data
            size = os.path.getsize(log)
            # Read through when it has read the whole file and its CPU time stands still.
            last = proc_stat_cpu(pid)
            deadline = time.monotonic() + 900
            while True:
                time.sleep(1.0)
                now = proc_stat_cpu(pid)
                if proc_read_chars(pid) >= size and now - last < 0.05:
                    break
                if time.monotonic() > deadline or "Event storage is full" in system.agent.log_text():
                    raise AssertionError("the backlog did not fit in the store; try fewer or shorter lines")
                last = now
            stored = time.monotonic() - start
            rss_stored = proc_status_mib(pid, "VmRSS")
            hwm_stored = proc_status_mib(pid, "VmHWM")
            store = system.store_bytes()
            sink = CountingSink(port=port, keep=True)
            up = time.monotonic()
            done = h.wait_until(lambda: sink.count >= args.lines, timeout=900, interval=0.05)
            drained = time.monotonic() - up
            time.sleep(2.0)  # anything sent twice would arrive now
            rss_drained = proc_status_mib(pid, "VmRSS")
            hwm = proc_status_mib(pid, "VmHWM")
            cpu = proc_stat_cpu(pid)
        finally:
            system.stop()
            if sink:
                sink.close()
        numbers = sink.numbers()
        counts = bytearray(args.lines + 1)
        for n in numbers:
            if 1 <= n <= args.lines and counts[n] < 255:
                counts[n] += 1
        missing = sum(1 for n in range(1, args.lines + 1) if counts[n] == 0)
        duplicates = len(numbers) - (args.lines - missing)
        print("lines: %d of %d bytes; stored in %.1f s; store %.1f MiB on disk" %
              (args.lines, args.size, stored, store / 1048576.0))
        print("RSS with the backlog stored: %.1f MiB (peak so far %.1f MiB)" % (rss_stored, hwm_stored))
        print("drained in %.1f s after the receiver came up%s" % (drained, "" if done else " (timed out)"))
        print("RSS after the drain: %.1f MiB" % rss_drained)
        print("peak RSS: %.1f MiB" % hwm)
        print("goal: peak RSS at most %.1f MiB: %s" % (BACKLOG_PEAK_GOAL, verdict(hwm <= BACKLOG_PEAK_GOAL)))
        print("CPU seconds per million events: %.2f" % (cpu / args.lines * 1e6))
        print("received: %d, missing: %d, duplicates: %d" % (len(numbers), missing, duplicates))
        print("load average after: %s" % load_average())
        if missing or duplicates or not done:
            sys.exit(1)
    finally:
        h.remove_channel_semaphores(work)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--mode", choices=["throughput", "backlog"], default="throughput")
    parser.add_argument("--lines", type=int)
    parser.add_argument("--size", type=int, help="bytes per line (200; 60 in the backlog mode, whose store would "
                        "otherwise fill up)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rsyslog", action="store_true")
    parser.add_argument("--baseline", metavar="PROGRAM", help="another build of the agent, measured in the same run")
    parser.add_argument("--perf", metavar="FILE", help="record a CPU profile of the agent's bursts (perf)")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if args.mode == "throughput":
        args.lines = args.lines or 1000000
        args.size = args.size or 200
        throughput(args)
    else:
        args.lines = args.lines or 1000000
        args.size = args.size or 60
        backlog(args)


if __name__ == "__main__":
    main()
