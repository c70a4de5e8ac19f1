"""End-to-end tests of a restart across a move out of the watched directory, with both file collectors (feature
"Globbing" on and off), at their production timings: a file that the agent saw leave the view and still read
when it stopped is read on at the next start where it was last seen; a file kept in view (rotated in its
directory, or an `olddir` among the section's directories) loses nothing across a restart either, even when
it is rotated while the agent is stopped.

Usage: restart_moved_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
from rotation_harness import COLLECTORS, LOGROTATE, HeldWriter, RotationTestCase, line  # noqa: E402

RESTARTS = 4


class SteadyWriter:
    """Appends numbered lines to a file through one descriptor it holds, every 20 ms, on a thread of its own,
    so that the file never stays quiet for long while it runs."""

    def __init__(self, fd, first):
        self.fd = fd
        self.count = first - 1
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                self.count += 1
                os.write(self.fd, line(1, self.count).encode())
            time.sleep(0.02)

    def written(self):
        with self._lock:
            return self.count

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.count


class RestartAcrossMoveTest(RotationTestCase):
    prefix = "norvane-restart-moved-"

    def restart(self):
        self.assertEqual(0, self.agent.stop())
        self.agent.start()
        self.agent.wait_ready()

    def test_file_moved_out_of_view_is_read_on_after_a_restart(self):
        # 100 lines into logs/app.log; `mv logs/app.log old/app.log.1` while the agent runs and lines go on
        # through the writer's descriptor; the agent stopped while they do; 20 more lines; a new logs/app.log;
        # the agent started again.
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing)
                live = os.path.join(self.watched, "app.log")
                fd = os.open(live, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                try:
                    os.write(fd, "".join(line(1, n) for n in range(1, 101)).encode())
                    self.wait_for_lines(100)
                    os.rename(live, os.path.join(self.old, "app.log.1"))
                    writer = SteadyWriter(fd, 101)
                    try:
                        # Read through the descriptor after the move, and still being written when stopped.
                        self.wait_for_lines(105)
                        self.assertEqual(0, self.agent.stop())
                        stopped_at = writer.written()
                        self.assertTrue(h.wait_until(lambda: writer.written() >= stopped_at + 20, timeout=10))
                    finally:
                        last = writer.stop()
                finally:
                    os.close(fd)
                with open(live, "a") as f:
                    f.write(line(2, 1))
                self.agent.start()
                self.agent.wait_ready()
                self.wait_for_lines(1, file_id=2)
                self.wait_for_lines(last)
                self.assert_each_once({1: last, 2: 1})
                self.assert_let_go(self.old)
                self.assertEqual(0, self.agent.stop())

    @unittest.skipIf(LOGROTATE is None, "logrotate is not installed")
    def test_restart_right_after_an_olddir_rotation_loses_nothing(self):
        # logrotate with olddir; the writer opens its log again 0.25 s after postrotate; the agent is stopped
        # 0.1 s after each run of logrotate and started again.
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing)
                live = os.path.join(self.watched, "app.log")
                flag = os.path.join(self.dir, "reopen")
                conf = os.path.join(self.dir, "logrotate.conf")
                with open(conf, "w") as f:
                    f.write("%s {\n  olddir %s\n  rotate 9\n  create\n  missingok\n  postrotate\n    touch %s\n"
                            "  endscript\n}\n" % (live, self.old, flag))
                state = os.path.join(self.dir, "logrotate.state")
                writer = HeldWriter(live, flag, reopen_delay=0.25)
                self.held_writers = [writer]
                writer.start()
                for _ in range(RESTARTS):
                    # The next rotation once some more lines have arrived: soon after a start, while the agent
                    # may still read what was written while it was stopped.
                    sent = len(self.received())
                    self.assertTrue(h.wait_until(lambda: len(self.received()) >= sent + 30, timeout=60),
                                    self.agent.log_text()[-3000:])
                    subprocess.run([LOGROTATE, "-f", "-s", state, conf], check=True)
                    time.sleep(0.1)
                    self.restart()
                writer.stop()
                self.wait_for_lines(writer.count)
                self.assert_each_once({1: writer.count})
                self.assert_let_go(self.old)
                self.assertEqual(0, self.agent.stop())

    @unittest.skipIf(LOGROTATE is None, "logrotate is not installed")
    def test_rotated_files_kept_in_view_lose_nothing_across_a_stop(self):
        # Rotated while the agent is stopped, the writer still appending to the rotated file until it reopens
        # its log: read on after the start, since the rotated file is in view. The globbing collector with
        # the olddir among the section's directories; the one-directory collector with the files rotated in
        # their directory.
        cases = (("globbing", "1", "logs;old", "  olddir %s\n"), ("one-directory", "0", None, ""))
        for name, globbing, directories, olddir in cases:
            with self.subTest(collector=name):
                self.start_afresh(globbing, directories)
                live = os.path.join(self.watched, "app.log")
                flag = os.path.join(self.dir, "reopen")
                conf = os.path.join(self.dir, "logrotate.conf")
                with open(conf, "w") as f:
                    f.write("%s {\n%s  rotate 9\n  create\n  missingok\n  postrotate\n    touch %s\n"
                            "  endscript\n}\n" % (live, olddir % self.old if olddir else "", flag))
                state = os.path.join(self.dir, "logrotate.state")
                writer = HeldWriter(live, flag, reopen_delay=0.5)
                self.held_writers = [writer]
                writer.start()
                for _ in range(2):
                    sent = len(self.received())
                    self.assertTrue(h.wait_until(lambda: len(self.received()) >= sent + 30, timeout=60),
                                    self.agent.log_text()[-3000:])
                    self.assertEqual(0, self.agent.stop())
                    reopened = writer.state()[1]
                    subprocess.run([LOGROTATE, "-f", "-s", state, conf], check=True)
                    self.assertTrue(h.wait_until(lambda: writer.state()[1] > reopened, timeout=10))
                    self.agent.start()
                    self.agent.wait_ready()
                writer.stop()
                self.wait_for_lines(writer.count)
                self.assert_each_once({1: writer.count})
                self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
