"""What the rotation tests share: the collectors to run, logrotate, numbered lines, a writer that holds its log
open across a rotation, and a test case that runs the agent afresh for each collector and checks what the
receiver got."""

import collections
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

COLLECTORS = (("globbing", "1"), ("one-directory", "0"))
LOGROTATE = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.path.exists("/usr/sbin/logrotate") else None)


def line(file_id, number):
    return "2026-12-13T10:00:00Z host app: seq-%d-%d %s\n" % (file_id, number, "x" * 40)


def ranges(keys):
    """(file, line) pairs as ranges of lines per file: "file 1 lines 1-1000, 1200"."""
    parts = []
    for file_id, n in sorted(keys):
        if parts and parts[-1][0] == file_id and parts[-1][2] == n - 1:
            parts[-1][2] = n
        else:
            parts.append([file_id, n, n])
    by_file = collections.OrderedDict()
    for file_id, first, last in parts:
        by_file.setdefault(file_id, []).append(str(first) if first == last else "%d-%d" % (first, last))
    return "; ".join("file %d lines %s" % (f, ", ".join(r)) for f, r in by_file.items())


class HeldWriter:
    """An application's logger: appends numbered lines to the log through one descriptor, about 100 a second,
    and opens the log again by its name `reopen_delay` seconds after the flag file appears (what the signal
    of logrotate's postrotate makes it do, a little later)."""

    def __init__(self, path, flag, reopen_delay=0.2):
        self.path = path
        self.flag = flag
        self.reopen_delay = reopen_delay
        self.count = 0
        self.reopened = 0
        self.written_before_reopen = 0  # lines written when the writer last opened the log again
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self._reopen_at = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            if self._reopen_at is None and os.path.exists(self.flag):
                os.unlink(self.flag)
                self._reopen_at = time.monotonic() + self.reopen_delay
            if self._reopen_at is not None and time.monotonic() >= self._reopen_at:
                self._reopen_at = None
                os.close(self._fd)
                self._fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                with self._lock:
                    self.written_before_reopen = self.count
                    self.reopened += 1
            with self._lock:
                self.count += 1
                os.write(self._fd, line(1, self.count).encode())
            time.sleep(0.01)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        os.close(self._fd)

    def state(self):
        with self._lock:
            return self.count, self.reopened, self.written_before_reopen


class RotationTestCase(h.AgentTestCase):
    """Runs the agent afresh for each collector, following `logs` with include=*.log* (the rotated names
    too), and checks what the receiver got."""

    def tearDown(self):
        for writer in getattr(self, "held_writers", []):
            if writer._thread.is_alive():
                writer.stop()
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def start_afresh(self, globbing, directories=None):
        """Stops the agent of the previous collector's run and starts again in a new directory with the
        collector chosen; `directories` (relative to the test's directory, ';'-separated) replaces the
        followed directory."""
        if self.agent.running():
            self.assertEqual(0, self.agent.stop())
        self.tearDown()
        self.setUp()
        self.old = os.path.join(self.dir, "old")
        os.makedirs(self.old)
        if directories is not None:
            directories = ";".join(os.path.join(self.dir, d) for d in directories.split(";"))
        h.write_config(self.data, self.receiver.port, directories or self.watched, include="*.log*")
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.start()
        self.agent.wait_ready()

    def received(self, file_id=1):
        return {n for f, n in self.receiver.numbers() if f == file_id}

    def wait_for_lines(self, last, file_id=1, timeout=60):
        """Waits until lines 1 to `last` of the file have arrived; fails with what is missing."""
        wanted = set(range(1, last + 1))
        arrived = h.wait_until(lambda: self.received(file_id) >= wanted, timeout=timeout)
        missing = sorted(wanted - self.received(file_id))
        self.assertTrue(arrived, "%d of %d lines of file %d delivered, missing %d (first %s); agent log tail:\n%s"
                        % (len(wanted) - len(missing), len(wanted), file_id, len(missing), missing[:5],
                           self.agent.log_text()[-3000:]))

    def assert_each_once(self, counts):
        """Lines 1 to counts[file] of each file arrived once each, and nothing else; a failure names the lines
        missing, repeated and unknown as ranges (a whole file sent twice stays one line)."""
        received = collections.Counter(self.receiver.numbers())
        expected = {(file_id, n): 1 for file_id, count in counts.items() for n in range(1, count + 1)}
        if dict(received) == expected:
            return
        report = []
        for what, keys in (("missing", [k for k in expected if k not in received]),
                           ("more than once", [k for k, c in received.items() if c > 1 and k in expected]),
                           ("unknown", [k for k in received if k not in expected])):
            if keys:
                report.append("%d %s: %s" % (len(keys), what, ranges(keys)))
        self.fail("; ".join(report) + "; agent log tail:\n" + self.agent.log_text()[-3000:])

    def assert_let_go(self, directory, deleted=False):
        """The files of the directory (only the deleted ones when `deleted`) are released once read to their
        end."""
        def out_of_view(target):
            return target.startswith(directory + "/") and (not deleted or target.endswith(" (deleted)"))
        self.assertTrue(h.wait_until(lambda: not self.agent.files_held(out_of_view), timeout=30),
                        "still held: %s; agent log tail:\n%s"
                        % (self.agent.files_held(out_of_view), self.agent.log_text()[-3000:]))

    def rotate_with_logrotate(self, writer, conf, state, rotations):
        """Runs `logrotate -f` once some more lines have arrived, `rotations` times; after each, waits for
        everything the writer put in the rotated file, its tail included."""
        for _ in range(rotations):
            sent = len(self.received())
            self.assertTrue(h.wait_until(lambda: len(self.received()) >= sent + 30, timeout=60),
                            self.agent.log_text()[-3000:])
            reopened = writer.state()[1]
            # gzip notes that the file it compresses grows meanwhile: the writer still writes to it.
            subprocess.run([LOGROTATE, "-f", "-s", state, conf], check=True, stderr=subprocess.DEVNULL)
            self.assertTrue(h.wait_until(lambda: writer.state()[1] > reopened, timeout=10))
            self.wait_for_lines(writer.state()[2], timeout=30)
