"""End-to-end tests of a followed file moved out of the watched directory while its writer still holds it open,
as logrotate's `olddir` does, with both file collectors (feature "Globbing" on and off), at their production
timings: what the writer appends through its descriptor until it reopens the log is read, and the moved file is
let go once it has been read to its end.

Usage: rotation_olddir_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
from rotation_harness import COLLECTORS, LOGROTATE, HeldWriter, RotationTestCase, line  # noqa: E402

ROTATIONS = 10


class OlddirRotationTest(RotationTestCase):
    prefix = "norvane-olddir-"

    def test_lines_written_after_the_move_arrive(self):
        # 100 lines, then `mv logs/app.log old/app.log.1` (what olddir does) and 25 more lines through the
        # writer's descriptor; then the writer's new logs/app.log with 2 lines.
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing)
                live = os.path.join(self.watched, "app.log")
                fd = os.open(live, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                try:
                    os.write(fd, "".join(line(1, n) for n in range(1, 101)).encode())
                    self.wait_for_lines(100)
                    os.rename(live, os.path.join(self.old, "app.log.1"))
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
                self.assert_let_go(self.old)
                self.assertEqual(0, self.agent.stop())

    @unittest.skipIf(LOGROTATE is None, "logrotate is not installed")
    def test_logrotate_olddir_loses_nothing(self):
        # logrotate with olddir, create and a postrotate that makes the writer reopen the log a quarter of a
        # second later: each rotated file gets its tail of about 25 lines after the move. Each tail arrives
        # before the next rotation, the last one included, each line once.
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing)
                live = os.path.join(self.watched, "app.log")
                flag = os.path.join(self.dir, "reopen")
                conf = os.path.join(self.dir, "logrotate.conf")
                with open(conf, "w") as f:
                    f.write("%s {\n  olddir %s\n  rotate 3\n  create\n  compress\n  delaycompress\n  missingok\n"
                            "  postrotate\n    sleep 0.25; touch %s\n  endscript\n}\n" % (live, self.old, flag))
                state = os.path.join(self.dir, "logrotate.state")
                writer = HeldWriter(live, flag, reopen_delay=0)
                self.held_writers = [writer]
                writer.start()
                for _ in range(ROTATIONS):
                    # The next rotation once some more lines have arrived.
                    sent = len(self.received())
                    self.assertTrue(h.wait_until(lambda: len(self.received()) >= sent + 30, timeout=60),
                                    self.agent.log_text()[-3000:])
                    reopened = writer.state()[1]
                    subprocess.run([LOGROTATE, "-f", "-s", state, conf], check=True)
                    self.assertTrue(h.wait_until(lambda: writer.state()[1] > reopened, timeout=10))
                    # Everything written into the rotated file, its tail included.
                    self.wait_for_lines(writer.state()[2], timeout=30)
                writer.stop()
                self.wait_for_lines(writer.count)
                self.assert_each_once({1: writer.count})
                self.assert_let_go(self.old)
                self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
