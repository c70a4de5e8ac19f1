"""End-to-end tests of a followed file deleted while its writer still holds it open and writes to it (`rm`, or
logrotate's `rotate 0` and `compress` without `delaycompress`), with both file collectors (feature "Globbing"
on and off), at their production timings: what the writer appends through its descriptor until it reopens its
log is read, and the deleted file is let go once it has been read to its end and stayed quiet.

Usage: rotation_deleted_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
from rotation_harness import COLLECTORS, LOGROTATE, HeldWriter, RotationTestCase, line  # noqa: E402

ROTATIONS = 4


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
