"""End-to-end test of copy-and-truncate rotation by the real logrotate with both file collectors (feature
"Globbing" on and off): however often the followed file is copied and truncated, the store's bookmark rows
stay bounded by the files in view, and no line arrives twice, also from an agent that falls behind the
rotations.

Usage: rotation_copytruncate_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import fnmatch
import glob
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

COLLECTORS = (("globbing", "1"), ("one-directory", "0"))
ROTATIONS = 24
# The rows a followed file keeps for the contents it held before its last truncations, for a copy of them
# that a restart may find.
REPLACED_ROWS_KEPT = 8


class CopyTruncateBookmarksTest(h.AgentTestCase):
    prefix = "norvane-copytruncate-"

    def tearDown(self):
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def start_afresh(self, globbing, include):
        """Starts again in a new directory, following the files that `include` matches with the collector
        chosen."""
        if self.agent.running():
            self.assertEqual(0, self.agent.stop())
        self.tearDown()
        self.setUp()
        h.write_config(self.data, self.receiver.port, self.watched, include=include)
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.start()
        self.agent.wait_ready()

    def logrotate(self, path):
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 3\n  copytruncate\n  missingok\n  nocompress\n}\n" % path)
        subprocess.run(["logrotate", "-f", "-s", os.path.join(self.dir, "state"), conf], check=True)

    def bookmark_rows(self):
        """The rows of the file collector in the stores, read once the agent has stopped (it holds its stores
        locked while it runs)."""
        count = 0
        for path in glob.glob(os.path.join(self.data, "storage", "*.db")):
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
            try:
                count += db.execute("SELECT COUNT(*) FROM bookmarks WHERE collectorid = 'filelog'").fetchone()[0]
            finally:
                db.close()
        return count

    def test_bookmark_rows_stay_bounded(self):
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is missing")
        figures = []
        for name, globbing in COLLECTORS:
            for include in ("*.log", "*.log*"):
                with self.subTest(collector=name, include=include):
                    self.start_afresh(globbing, include)
                    live = os.path.join(self.watched, "app.log")
                    writer = h.NumberedWriter(live, burst=10, pause=0.02, padding=40)
                    self.writers = [writer]
                    writer.write(10)
                    writer.start()
                    for _ in range(ROTATIONS):
                        time.sleep(0.25)
                        self.logrotate(live)
                    time.sleep(0.25)
                    writer.stop()

                    # Every line still on disk arrives (with *.log the copies are out of view: what was not
                    # read before a truncation is only in them), and none twice.
                    on_disk = set()
                    in_view = 0
                    for file_name in os.listdir(self.watched):
                        if fnmatch.fnmatch(file_name, include):
                            in_view += 1
                            with open(os.path.join(self.watched, file_name), "rb") as f:
                                on_disk.update(int(m.group(2)) for m in h.NUMBER.finditer(f.read()))
                    h.wait_until(lambda: {n for _, n in self.receiver.numbers()} >= on_disk, timeout=120)
                    counts = collections.Counter(n for _, n in self.receiver.numbers())
                    self.assertEqual([], sorted(on_disk - set(counts))[:10], "missing lines; agent log tail:\n"
                                     + self.agent.log_text()[-3000:])
                    self.assertEqual([], sorted(n for n, c in counts.items() if c > 1)[:10], "lines repeated")
                    self.assertEqual(0, self.agent.stop())

                    # The section's settings row, one row per file in view and the rows of the last few
                    # contents of the followed file.
                    rows = self.bookmark_rows()
                    figures.append("%s %s: %d rows after %d rotations, %d files in view"
                                   % (name, include, rows, ROTATIONS, in_view))
                    self.assertLessEqual(rows, 1 + in_view + REPLACED_ROWS_KEPT, figures[-1])
        print("\n".join(figures), file=sys.stderr)

    def test_agent_behind_the_rotations_sends_each_line_once(self):
        """The agent is held (SIGSTOP) while the writer goes on and logrotate copies and truncates the log,
        and goes on (SIGCONT) before or after the writer's next lines: it finds the copy only after the
        reader of the live file has read past the truncation into the new content, or while that reader
        still has the copied lines before it. Every line on disk arrives once."""
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is missing")
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing, "*.log*")
                live = os.path.join(self.watched, "app.log")
                conf = os.path.join(self.dir, "logrotate.conf")
                with open(conf, "w") as f:
                    f.write("%s {\n  rotate 300\n  copytruncate\n  missingok\n  nocompress\n}\n" % live)
                state = os.path.join(self.dir, "state")
                writer = h.NumberedWriter(live, padding=40)
                writer.write(100)
                h.wait_until(lambda: len(self.receiver.numbers()) >= 100, timeout=60)
                for rotation in range(12):
                    self.agent.process.send_signal(signal.SIGSTOP)
                    try:
                        writer.write(200)
                        subprocess.run(["logrotate", "-f", "-s", state, conf], check=True)
                        if rotation % 2 == 0:
                            writer.write(50)
                    finally:
                        self.agent.process.send_signal(signal.SIGCONT)
                    writer.write(50)
                    time.sleep(0.2)
                writer.write(1)

                on_disk = set()
                for file_name in os.listdir(self.watched):
                    with open(os.path.join(self.watched, file_name), "rb") as f:
                        on_disk.update(int(m.group(2)) for m in h.NUMBER.finditer(f.read()))
                self.assertEqual(set(range(1, writer.count + 1)), on_disk)
                h.wait_until(lambda: {n for _, n in self.receiver.numbers()} >= on_disk, timeout=300)
                counts = collections.Counter(n for _, n in self.receiver.numbers())
                self.assertEqual([], sorted(on_disk - set(counts))[:10], "missing lines; agent log tail:\n"
                                 + self.agent.log_text()[-3000:])
                self.assertEqual([], sorted(n for n, c in counts.items() if c > 1)[:10], "lines repeated")
                self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
