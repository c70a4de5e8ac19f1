"""End-to-end tests of the one-directory file collector (feature "Globbing" off) where the descriptor limit
cannot be raised: followed files that are idle give their descriptors to the files that wait, and a
directory that gets no inotify watch is tried again.

Usage: descriptor_wait_onedir_e2e_test.py <path of the norvane program> [unittest arguments]
The descriptor fault library is taken from the program's directory."""

import collections
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import descriptor_limit_e2e_test as d  # noqa: E402

WAITING_OPEN = "Every log file that waited for a file descriptor is open."


class WaitingFilesTest(d.DescriptorTestCase):
    # Under a limit of 128 followed files hold at most 64 descriptors.
    LIMIT = 128
    SHARE = 64
    FILES = 150

    def lines(self, number):
        return collections.Counter(f for f, line in self.receiver.numbers() if line == number)

    def append(self, numbers, line):
        for n in numbers:
            with open(self.path_of(n), "a") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-%d file %d\n" % (n, line, n))

    def assertLineOnceInEvery(self, line, timeout=90):
        expected = set(range(1, self.FILES + 1))
        complete = h.wait_until(lambda: set(self.lines(line)) >= expected, timeout=timeout, interval=0.5)
        counts = self.lines(line)
        missing = sorted(expected - set(counts))
        self.assertTrue(complete, "line %d: %d of %d files missing, first %s; agent log tail:\n%s"
                        % (line, len(missing), len(expected), missing[:10], self.agent.log_text()[-3000:]))
        self.assertEqual([], sorted(n for n, c in counts.items() if c > 1)[:10], "lines received twice")

    def test_files_that_wait_are_read_in_turn_from_where_they_were_found(self):
        # Present at the very first start: read from their end, where they stood when they were found, also
        # those that wait for a descriptor while the lines below are written.
        for n in range(1, self.FILES + 1):
            with open(self.path_of(n), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-0 file %d\n" % (n, n))
        self.start(globbing=False, soft=self.LIMIT, hard=self.LIMIT)
        self.assertEqual((self.LIMIT, self.FILES - self.SHARE), self.wait_for_shortage())
        self.append(range(1, self.FILES + 1), 1)
        self.assertLineOnceInEvery(1)
        # Once no file has waited for 30 seconds.
        self.assertTrue(h.wait_until(lambda: WAITING_OPEN in self.agent.log_text(), timeout=90),
                        self.agent.log_text()[-3000:])
        # Closed while idle, files are opened again on a change, also under a new name taken while closed.
        renamed = range(1, 11)
        for n in renamed:
            os.rename(self.path_of(n), os.path.join(self.watched, "g%05d.log" % n))
        self.path_of = lambda n: os.path.join(self.watched, ("g%05d.log" if n in renamed else "f%05d.log") % n)
        self.append(range(1, self.FILES + 1), 2)
        self.assertLineOnceInEvery(2)
        self.assertEqual({}, dict(self.lines(0)), "lines from before the start")
        self.assertEqual({n: 1 for n in range(1, self.FILES + 1)}, dict(self.lines(1)), "lines read twice")
        self.assertQuitsCleanly()

    def test_files_replaced_by_edited_copies_while_they_wait_repeat_nothing(self):
        # Every file replaced by an edited copy of itself while most readers are closed: each is read on
        # from where its reading ended, whether its reader was open or closed.
        files = range(1, self.FILES + 1)
        self.start(globbing=False, soft=self.LIMIT, hard=self.LIMIT)
        for line in range(1, 6):
            self.append(files, line)
        self.wait_for_shortage()
        for line in range(1, 6):
            self.assertLineOnceInEvery(line)
        for n in files:
            path = self.path_of(n)
            shutil.copyfile(path, path + ".new")
            with open(path + ".new", "a") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-6 file %d\n" % (n, n))
            os.rename(path + ".new", path)
        self.assertLineOnceInEvery(6)
        self.append(files, 7)
        self.assertLineOnceInEvery(7)
        self.assertNothingTwice()
        self.assertQuitsCleanly()

    def test_files_written_without_pause_take_turns(self):
        # 100 files for 64 descriptors, each written every second: a line waits at most a few turns.
        self.check_files_written_without_pause_take_turns(globbing=False, limit=self.LIMIT, files=100,
                                                          period=1.0, bound=20)


class RestartWhileFilesWaitTest(d.DescriptorTestCase):
    """A clean restart under a limit that makes most files wait at the start, then every file rotated at
    once, by rename and by copy-and-truncate, while they wait: each rotated file holds what was sent before
    the restart, and is read on from its stored bookmark under its new name."""

    LIMIT = 128
    FILES = 120
    UNCLAIMED = "Not every file of channel <e2e> could be looked at; keeping the bookmarks that no file claimed."

    def test_files_rotated_while_they_wait_after_a_restart_send_nothing_twice(self):
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*")
        files = range(1, self.FILES + 1)
        self.send_ten_lines_each(self.FILES, globbing=False)

        self.start(globbing=False, soft=self.LIMIT, hard=self.LIMIT)
        self.assertTrue(h.wait_until(lambda: self.UNCLAIMED in self.agent.log_text(), timeout=10),
                        self.agent.log_text()[-3000:])
        for n in files:
            self.rotate(n)
        for n in files:
            self.write_line(self.path_of(n), n, 11)
        # Written after what each rotated file held: it comes once everything before it in the file did.
        for n in files:
            self.write_line(self.path_of(n) + ".1", n, 12)
        self.wait_for_lines(self.FILES, [11, 12])
        self.assertNothingTwice()
        self.assertQuitsCleanly()


class WatchLimitTest(d.DescriptorTestCase):
    """inotify_add_watch fails with ENOSPC, as at the user's watch limit, while a trigger file exists (the
    descriptor fault library, preloaded)."""

    def test_directories_without_a_watch_are_tried_again(self):
        trigger = os.path.join(self.dir, "no-watches-left")
        open(trigger, "w").close()
        directories = [os.path.join(self.dir, "logs%d" % n) for n in range(1, 4)]
        for directory in directories:
            os.makedirs(directory)
        with open(os.path.join(self.data, "norvane.ini"), "a") as f:
            for n, directory in enumerate(directories, 1):
                f.write("\n[filelog|dir%d]\ndirectory = %s\ninclude = *.log\n" % (n, directory))
        self.start_preloaded({"NORVANE_WATCH_FAULT": trigger}, globbing=False, soft=1024, hard=1024)
        # Every section has started without a watch: files found at the first start are read from their end.
        reason = "No space left on device (28). The limit of inotify watches is reached."
        refused = lambda: [l for l in self.agent.log_text().splitlines() if "<error>" in l and reason in l]
        self.assertTrue(h.wait_until(lambda: len(refused()) == 4 and
                                     self.agent.log_text().count("Subscribed to channel") == 4, timeout=30),
                        self.agent.log_text()[-3000:])
        # Files of every directory, the section's own among them, while none is watched.
        for n, directory in enumerate([self.watched] + directories, 1):
            with open(os.path.join(directory, "a.log"), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-1 file %d\n" % (n, n))
        os.unlink(trigger)
        self.assertAllOnce(4, timeout=60)
        self.assertIn("Watching the directory [%s] again." % directories[0], self.agent.log_text())
        self.assertQuitsCleanly()


if __name__ == "__main__":
    d.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
