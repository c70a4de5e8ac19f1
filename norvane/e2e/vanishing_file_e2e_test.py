"""End-to-end test of the one-directory file collector (feature "Globbing" off): a closed reader's file that
vanishes at the very moment the reader checks it under the other name it was found under. The descriptor
fault library, preloaded, deletes the file just before the agent opens it there.

Usage: vanishing_file_e2e_test.py <path of the norvane program> [unittest arguments]
The descriptor fault library is taken from the program's directory."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import descriptor_limit_e2e_test as d  # noqa: E402


class VanishingFileTest(d.DescriptorTestCase):
    # Under a limit of 128 followed files hold at most 64 descriptors.
    LIMIT = 128
    SHARE = 64

    def test_edited_copy_reads_on_when_the_backup_of_a_closed_reader_vanishes_as_it_is_checked(self):
        # An editor that keeps a backup: app.log is renamed to app.log~ and its edited copy takes its name;
        # the backup is deleted just as the agent, whose reader of app.log is closed, looks at it there. The
        # reader must not take the backup's name: it goes with its bookmark under its own, and the edited copy
        # reads on from there instead of sending its first lines again.
        live = os.path.join(self.watched, "app.log")
        backup = live + "~"
        vanish = os.path.join(self.dir, "vanish")
        self.start_preloaded({"NORVANE_VANISH_FAULT": vanish, "NORVANE_VANISH_PATH": backup},
                             globbing=False, soft=self.LIMIT, hard=self.LIMIT)
        for line in range(1, 6):
            self.write_line(live, 1, line)
        self.wait_for_lines(1, range(1, 6))
        # Files that fill the followed files' share of descriptors, then one more: the reader that has been
        # idle longest, app.log's, gives its descriptor up to it.
        fillers = range(2, self.SHARE + 1)
        for n in fillers:
            self.write_line(self.path_of(n), n, 1)
        self.assertTrue(h.wait_until(lambda: {(n, 1) for n in fillers} <= set(self.receiver.numbers()),
                                     timeout=60), self.agent.log_text()[-3000:])
        self.write_line(self.path_of(self.SHARE + 1), self.SHARE + 1, 1)
        self.wait_for_shortage()
        self.assertTrue(h.wait_until(lambda: not self.agent.holds(live), timeout=60),
                        "the reader of app.log stayed open; agent log tail:\n" + self.agent.log_text()[-3000:])

        open(vanish, "w").close()
        os.rename(live, backup)
        edited = live + ".new"
        for line in range(1, 7):
            self.write_line(edited, 1, line)
        os.rename(edited, live)
        self.assertTrue(h.wait_until(lambda: not os.path.exists(vanish), timeout=60),
                        "the agent never opened the backup; agent log tail:\n" + self.agent.log_text()[-3000:])
        # Line 6 comes after whatever of the edited copy is sent, once the copy gets a descriptor.
        self.wait_for_lines(1, [6])
        self.wait_for_lines(self.SHARE + 1, [1])
        self.assertNothingTwice()
        self.assertQuitsCleanly()


if __name__ == "__main__":
    d.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
