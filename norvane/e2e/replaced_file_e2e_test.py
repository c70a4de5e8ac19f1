"""End-to-end tests of a followed file replaced under its name by the built agent, with both file collectors
(feature "Globbing" on and off), at their production timings: an edited copy put in the file's place is read
on from where the reading of the file it replaced ended; other files put there are read from their start. A
followed file that a rotation's rename replaces is read to its end and let go with its bookmark.

Usage: replaced_file_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import glob
import os
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

COLLECTORS = (("globbing", "1"), ("one-directory", "0"))


def line(file_id, number, text="app: an event"):
    return "2026-12-13T10:00:00Z host %s seq-%d-%d\n" % (text, file_id, number)


class ReplacedFileTest(h.AgentTestCase):
    prefix = "norvane-replaced-"

    def tearDown(self):
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def shell(self, command):
        subprocess.run(["sh", "-c", command], cwd=self.watched, check=True)

    def start_afresh(self, globbing, include=None):
        """Stops the agent of the previous collector's run, starts again in a new directory (following the
        files that `include` matches, where given) and starts the agent with the collector chosen."""
        if self.agent.running():
            self.assertEqual(0, self.agent.stop())
        self.tearDown()
        self.setUp()
        if include is not None:
            h.write_config(self.data, self.receiver.port, self.watched, include=include)
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.start()
        self.agent.wait_ready()

    def wait_for(self, file_id, number):
        arrived = h.wait_until(lambda: (file_id, number) in self.receiver.numbers(), timeout=60)
        self.assertTrue(arrived, "line %d of file %d did not arrive; agent log tail:\n%s"
                        % (number, file_id, self.agent.log_text()[-3000:]))

    def test_edited_copy_moved_over_the_file_repeats_nothing(self):
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing)
                # t.log with 5 lines, all delivered; then replaced by an edited copy of itself. s.log is
                # replaced by a copy of its first 3 lines and a new line: a new file, read from its start.
                with open(os.path.join(self.watched, "t.log"), "w") as f:
                    f.write("".join(line(1, n) for n in range(1, 6)))
                with open(os.path.join(self.watched, "s.log"), "w") as f:
                    f.write("".join(line(2, n) for n in range(1, 6)))
                self.wait_for(1, 5)
                self.wait_for(2, 5)
                self.shell("cp t.log t.new; echo '%s' >> t.new; mv t.new t.log" % line(1, 6).strip())
                self.shell("head -n 3 s.log > s.new; echo '%s' >> s.new; mv s.new s.log" % line(2, 6).strip())
                self.wait_for(1, 6)
                self.wait_for(2, 6)
                # Read on as the same file.
                with open(os.path.join(self.watched, "t.log"), "a") as f:
                    f.write(line(1, 7))
                self.wait_for(1, 7)
                counts = collections.Counter(self.receiver.numbers())
                expected = {(1, n): 1 for n in range(1, 8)}
                expected.update({(2, n): 2 if n <= 3 else 1 for n in range(1, 7)})
                self.assertEqual(expected, dict(counts), "agent log tail:\n" + self.agent.log_text()[-3000:])
                self.assertEqual(0, self.agent.stop())

    def deleted_files_held(self):
        """The agent's descriptors on followed files that no longer have a name."""
        return self.agent.files_held(
            lambda target: target.startswith(self.watched + "/") and target.endswith(" (deleted)"))

    def file_bookmarks(self):
        """The stored bookmarks of followed files (the section's settings row left out), read once the agent
        has stopped (it holds its stores locked while it runs)."""
        rows = []
        for path in glob.glob(os.path.join(self.data, "storage", "*.db")):
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
            try:
                rows += db.execute("SELECT sourceid FROM bookmarks WHERE collectorid = 'filelog' AND "
                                   "sourceid != 'SESSION'").fetchall()
            finally:
                db.close()
        return rows

    def test_files_replaced_by_rotation_renames_are_let_go(self):
        # app.log written all along and renamed over the followed app.log.1 twenty times, as each step of a
        # numbered rotation does: each replaced file is read to its end, then its descriptor and its bookmark
        # go. Descriptors on deleted files and bookmarks stay flat.
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing, include="*.log*")
                live = os.path.join(self.watched, "app.log")
                writer = h.NumberedWriter(live, burst=3, pause=0.1, padding=20)
                self.writers = [writer]
                writer.start()
                for _ in range(20):
                    # The next rotation once the agent has sent some more of what was written.
                    sent = len(self.receiver.numbers())
                    self.assertTrue(h.wait_until(lambda: len(self.receiver.numbers()) >= sent + 15, timeout=60),
                                    self.agent.log_text()[-3000:])
                    os.rename(live, live + ".1")
                # Written again after the last rotation.
                self.assertTrue(h.wait_until(lambda: os.path.exists(live), timeout=10))
                writer.stop()
                expected = {(1, n) for n in range(1, writer.count + 1)}
                h.wait_until(lambda: set(self.receiver.numbers()) >= expected, timeout=60)
                counts = collections.Counter(self.receiver.numbers())
                self.assertEqual({key: 1 for key in expected}, dict(counts),
                                 "agent log tail:\n" + self.agent.log_text()[-3000:])
                # No deleted file held, and once stopped, one bookmark for each of app.log and app.log.1.
                self.assertTrue(h.wait_until(lambda: not self.deleted_files_held(), timeout=20),
                                "%d deleted files held; agent log tail:\n%s"
                                % (len(self.deleted_files_held()), self.agent.log_text()[-3000:]))
                self.assertEqual(0, self.agent.stop())
                self.assertEqual(2, len(self.file_bookmarks()), self.file_bookmarks())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
