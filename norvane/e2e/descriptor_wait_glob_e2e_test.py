"""End-to-end tests of the globbing file collector with more followed files than descriptors, where the hard
limit cannot be raised: idle files give their descriptors up to the files that wait, and every line arrives.

Usage: descriptor_wait_glob_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import descriptor_limit_e2e_test as limits  # noqa: E402

# Under a limit of 256 the followed files hold at most 192 descriptors.
LIMIT = 256
SHARE = 192


class DescriptorWaitGlobTest(limits.DescriptorTestCase):
    def append_line(self, numbers, line):
        for n in numbers:
            with open(self.path_of(n), "a") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-%d file %d\n" % (n, line, n))

    def lines(self):
        return collections.Counter(self.receiver.numbers())

    def assertLinesOnce(self, files, lines, timeout=90):
        expected = {(n, line) for n in files for line in lines}
        complete = h.wait_until(lambda: set(self.lines()) >= expected, timeout=timeout, interval=0.2)
        counts = self.lines()
        missing = sorted(expected - set(counts))
        self.assertTrue(complete, "%d of %d lines missing, first %s; agent log tail:\n%s"
                        % (len(missing), len(expected), missing[:10], self.agent.log_text()[-3000:]))
        self.assertEqual([], sorted(k for k, c in counts.items() if c > 1)[:10], "lines received twice")

    def test_files_present_at_the_first_start_are_read_in_turn(self):
        # Present before the first start: each file starts where it stood when it was found, also the 408
        # that wait for a descriptor, so every line written after the start arrives and none before it.
        files = range(1, 601)
        self.write_files(files)
        self.start(globbing=True, soft=LIMIT, hard=LIMIT)
        self.assertEqual((LIMIT, 600 - SHARE), self.wait_for_shortage())
        self.append_line(files, 2)
        self.assertLinesOnce(files, [2])
        # Closed while idle, files are read again when they change, also under a name out of view that they
        # got while closed.
        self.append_line(files, 3)
        self.rename_out_of_view(range(1, 41))
        self.assertLinesOnce(files, [2, 3])
        self.assertEqual([], [k for k in self.lines() if k[1] == 1][:10], "lines from before the start")
        self.assertQuitsCleanly()

    def test_new_files_beyond_the_descriptors_are_read_in_turn(self):
        self.start(globbing=True, soft=LIMIT, hard=LIMIT)
        files = range(1, 601)
        self.write_files(files)
        limit, waiting = self.wait_for_shortage()
        self.assertEqual(LIMIT, limit)
        self.assertTrue(0 < waiting <= 600 - SHARE, waiting)
        self.append_line(files, 2)
        self.assertLinesOnce(files, [1, 2])
        self.assertQuitsCleanly()

    def test_copy_truncated_pairs_give_their_descriptors_up_once_settled(self):
        # With the rotated copies in view, as the README recommends, 100 files rotated by copy and truncation
        # make 200 followed files for 192 descriptors. Read to their end and settled, the files and their
        # copies give their descriptors up like any idle file: the copies wait for theirs, send nothing
        # twice, and 100 files that come next are read.
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*")
        self.start(globbing=True, soft=LIMIT, hard=LIMIT)
        pairs = range(1, 101)
        self.write_files(pairs)
        self.assertLinesOnce(pairs, [1])
        for n in pairs:
            shutil.copyfile(self.path_of(n), self.path_of(n) + ".1")
            os.truncate(self.path_of(n), 0)
        self.append_line(pairs, 2)
        self.assertLinesOnce(pairs, [1, 2])
        others = range(101, 201)
        self.write_files(others)
        self.assertLinesOnce(others, [1], timeout=60)
        self.assertLinesOnce(pairs, [1, 2])
        self.assertQuitsCleanly()

    def test_files_written_without_pause_take_turns(self):
        # 100 files for 64 descriptors, each written every second: a line waits at most a few turns.
        self.check_files_written_without_pause_take_turns(globbing=True, limit=128, files=100, period=1.0,
                                                          bound=20)


class RestartWhileFilesWaitTest(limits.DescriptorTestCase):
    """A clean restart while no followed file can get a descriptor (the descriptor fault library, preloaded,
    makes their opening fail until a trigger file goes), then every file rotated, by rename and by copy and
    truncation, before any was looked at: however slow the agent, each rotated file holds what was sent
    before the restart and is read on from the bookmark of its original, and each truncated file is read from
    its start."""

    FILES = 80
    UNCLAIMED = "Some log files of channel <e2e> could not be examined; their bookmarks are kept."

    def test_files_rotated_before_they_got_a_descriptor_after_a_restart_send_nothing_twice(self):
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*")
        files = range(1, self.FILES + 1)
        self.send_ten_lines_each(self.FILES, globbing=True)

        # Under a limit that leaves 64 descriptors for 160 files once rotated.
        trigger = os.path.join(self.dir, "no-descriptor-for-followed-files")
        open(trigger, "w").close()
        self.start_preloaded({"NORVANE_OPEN_FAULT": trigger, "NORVANE_OPEN_FAULT_PREFIX": self.watched + "/"},
                             globbing=True, soft=128, hard=128)
        self.assertIn(self.UNCLAIMED, self.agent.log_text())
        for n in files:
            live = self.path_of(n)
            rotated = self.rotate(n)
            self.write_line(live, n, 11)
            # Written after what the rotated file held: it comes once everything before it in the file did.
            self.write_line(rotated, n, 12)
        os.unlink(trigger)
        self.wait_for_lines(self.FILES, [11, 12])
        self.assertNothingTwice()
        self.assertQuitsCleanly()


if __name__ == "__main__":
    limits.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
