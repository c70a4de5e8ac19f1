"""End-to-end tests of a followed file deleted while its writer still holds it open and writes to it (`rm`, or
logrotate's `rotate 0` and `compress` without `delaycompress`), with both file collectors (feature "Globbing"
on and off), at their production timings: what the writer appends through its descriptor until it reopens its
log is read, and the deleted file is let go once it has been read to its end and stayed quiet.

Usage: rotation_deleted_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

COLLECTORS = (("globbing", "1"), ("one-directory", "0"))
LOGROTATE = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.path.exists("/usr/sbin/logrotate") else None)
ROTATIONS = 4


def line(file_id, number):
    return "2026-12-13T10:00:00Z host app: seq-%d-%d %s\n" % (file_id, number, "x" * 40)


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
        received = collections.Counter(self.receiver.numbers())
        expected = {(file_id, n): 1 for file_id, count in counts.items() for n in range(1, count + 1)}
        self.assertEqual(expected, dict(received), "agent log tail:\n" + self.agent.log_text()[-3000:])

    def files_held(self, predicate):
        """The targets of the agent's descriptors that the predicate accepts."""
        fd_dir = "/proc/%d/fd" % self.agent.process.pid
        held = []
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if predicate(target):
                held.append(target)
        return held

    def assert_let_go(self, directory, deleted=False):
        """The files of the directory (only the deleted ones when `deleted`) are released once read to their
        end."""
        def out_of_view(target):
            return target.startswith(directory + "/") and (not deleted or target.endswith(" (deleted)"))
        self.assertTrue(h.wait_until(lambda: not self.files_held(out_of_view), timeout=30),
                        "still held: %s; agent log tail:\n%s"
                        % (self.files_held(out_of_view), self.agent.log_text()[-3000:]))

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


class DeletedWhileWrittenTest(RotationTestCase):
    prefix = "norvane-deleted-"

    def test_lines_written_after_the_deletion_arrive(self):
        # 100 lines; the file deleted (at once, or renamed and deleted 50 ms later as logrotate's rotate 0
        # does); 25 more lines through the writer's descriptor; then the writer's new logs/app.log with 2
        # lines.
        def remove(live):
            os.unlink(live)

        def rename_and_remove(live):
            os.rename(live, live + ".1")
            time.sleep(0.05)
            os.unlink(live + ".1")

        for name, globbing in COLLECTORS:
            for how, delete in (("rm", remove), ("mv and rm", rename_and_remove)):
                with self.subTest(collector=name, deletion=how):
                    self.start_afresh(globbing)
                    live = os.path.join(self.watched, "app.log")
                    fd = os.open(live, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                    try:
                        os.write(fd, "".join(line(1, n) for n in range(1, 101)).encode())
                        self.wait_for_lines(100)
                        delete(live)
                        for n in range(101, 126):
                            os.write(fd, line(1, n).encode())
                            time.sleep(0.01)
                    finally:
                        os.close(fd)
                    with open(live, "a") as f:
                        f.write(line(2, 1) + line(2, 2))
                    self.wait_for_lines(2, file_id=2)
                    self.wait_for_lines(125)
                    self.assert_each_once({1: 125, 2: 2})
                    self.assert_let_go(self.watched, deleted=True)
                    self.assertEqual(0, self.agent.stop())

    @unittest.skipIf(LOGROTATE is None, "logrotate is not installed")
    def test_logrotate_deleting_the_rotated_file_loses_nothing(self):
        # logrotate with `rotate 0` (the rotated file deleted at once) or `compress` without `delaycompress`
        # (the rotated file compressed and deleted); the writer opens its log again 0.2 s after postrotate,
        # so each deleted file gets a tail of about 20 lines. Each tail arrives before the next rotation, the
        # last one included, each line once.
        rules = (("rotate 0", "rotate 0\n"), ("compress", "rotate 3\n  compress\n"))
        for name, globbing in COLLECTORS:
            for rule, options in rules:
                with self.subTest(collector=name, rule=rule):
                    self.start_afresh(globbing)
                    live = os.path.join(self.watched, "app.log")
                    flag = os.path.join(self.dir, "reopen")
                    conf = os.path.join(self.dir, "logrotate.conf")
                    with open(conf, "w") as f:
                        f.write("%s {\n  %s  create\n  missingok\n  postrotate\n    touch %s\n  endscript\n}\n"
                                % (live, options, flag))
                    writer = HeldWriter(live, flag)
                    self.held_writers = [writer]
                    writer.start()
                    self.rotate_with_logrotate(writer, conf, os.path.join(self.dir, "logrotate.state"),
                                               ROTATIONS)
                    writer.stop()
                    self.wait_for_lines(writer.count)
                    self.assert_each_once({1: writer.count})
                    self.assert_let_go(self.watched, deleted=True)
                    self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
