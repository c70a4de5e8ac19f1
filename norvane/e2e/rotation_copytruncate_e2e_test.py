"""End-to-end test of copy-and-truncate rotation by the real logrotate with both file collectors (feature
"Globbing" on and off): however often the followed file is copied and truncated, the store's bookmark rows
stay bounded by the files in view, and no line arrives twice, also from an agent that falls behind the
rotations, and when the agent looks at a copy only once its reader has found the followed file truncated.

Usage: rotation_copytruncate_e2e_test.py <path of the norvane program> [unittest arguments]
The descriptor fault library, preloaded into the agent and into logrotate to hold them at chosen moments, is
taken from the program's directory."""

import collections
import errno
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

    def start_with_faults(self, globbing, faults):
        """Starts the agent, following *.log* with the collector chosen, at debug level, with the fault
        library preloaded and the variables that drive it."""
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*",
                       extra="\n[logging]\ndebug_level = 1\n")
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.env = h.preloaded_environment(self.program, **faults)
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

    def held_logrotate(self, conf, hold, copy=None):
        """Starts `logrotate -f` with the fault library preloaded: it waits before it truncates the followed
        file and, given `copy`, right after it made that copy's file, until `go` lets it on."""
        variables = {"LD_PRELOAD": h.fault_library(self.program), "NORVANE_HOLD_DIR": hold}
        if copy is not None:
            variables["NORVANE_HOLD_COPY"] = copy
        return subprocess.Popen(["logrotate", "-f", "-s", os.path.join(self.dir, "state"), conf],
                                env=dict(os.environ, **variables))

    def reach(self, hold, moment):
        self.assertTrue(h.wait_until(lambda: os.path.exists(os.path.join(hold, moment)), timeout=300),
                        "logrotate never reached " + moment)

    def go(self, hold, moment):
        open(os.path.join(hold, moment + ".go"), "w").close()

    def write_and_wait(self, writer, n):
        """Appends n lines and waits until every line written so far has arrived."""
        writer.write(n)
        self.assertTrue(h.wait_until(lambda: {number for _, number in self.receiver.numbers()}
                                     >= set(range(1, writer.count + 1)), timeout=300),
                        "lines not received; agent log tail:\n" + self.agent.log_text()[-3000:])

    def assert_each_line_once(self, writer, about):
        counts = collections.Counter(n for _, n in self.receiver.numbers())
        twice = sorted(n for n, c in counts.items() if c > 1)
        missing = sorted(set(range(1, writer.count + 1)) - set(counts))
        lines = [line for line in self.agent.log_text().splitlines() if about in line]
        if twice or missing:
            self.fail("%d lines twice (first and last: %s), %d missing (%s); the agent's lines about %s:\n%s"
                      % (len(twice), twice[:1] + twice[-1:], len(missing), missing[:1] + missing[-1:], about,
                         "\n".join(lines[-20:])))

    def rotation_conf(self, live):
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 300\n  copytruncate\n  missingok\n  nocompress\n}\n" % live)
        return conf

    def test_copy_first_read_after_the_truncation_was_found_sends_each_line_once(self):
        """Globbing collector. logrotate makes the copy's file, which the agent takes for a copy, still empty,
        of what it has read so far; the live file gets lines, which the agent reads, then logrotate fills the
        copy with all of them and the live file gets some more, also read. Until then the agent finds the copy
        empty (the fault library reads nothing from it): it looks at it again only once it has found the live
        file truncated, and the live file no longer holds what the copy could be compared with. The copy then
        holds nothing unread: the lines read from the live file since the copy was noticed, the copy's last
        ones among them, arrive once."""
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is missing")
        live = os.path.join(self.watched, "app.log")
        copy = live + ".1"
        empty = os.path.join(self.dir, "copy-reads-empty")
        hold = os.path.join(self.dir, "hold")
        os.mkdir(hold)
        open(empty, "w").close()
        self.start_with_faults("1", {"NORVANE_EMPTY_FAULT": empty, "NORVANE_EMPTY_PATH": copy})
        conf = self.rotation_conf(live)
        writer = h.NumberedWriter(live, padding=40)
        self.write_and_wait(writer, 100)
        noticed_at = os.path.getsize(live)
        logrotate = self.held_logrotate(conf, hold, copy)
        try:
            self.reach(hold, "copy-made")
            self.assertTrue(h.wait_until(lambda: self.agent.holds(copy), timeout=300),
                            "the copy is not followed; agent log tail:\n" + self.agent.log_text()[-3000:])
            self.write_and_wait(writer, 20)
            self.go(hold, "copy-made")
            self.reach(hold, "truncating")
            # Only in the live file. Once they have arrived, the filling of the copy, reported before them,
            # has been handled too.
            self.write_and_wait(writer, 10)
            os.unlink(empty)
            self.go(hold, "truncating")
        except BaseException:
            self.go(hold, "copy-made")
            self.go(hold, "truncating")
            raise
        finally:
            logrotate.wait()
        self.assertEqual(0, logrotate.returncode)
        looked_at = "'%s' is a copy of a followed file; reading it from byte " % copy
        self.assertTrue(h.wait_until(lambda: looked_at in self.agent.log_text(), timeout=300),
                        "the copy was not looked at again; agent log tail:\n" + self.agent.log_text()[-3000:])
        self.assertIn(looked_at + "%d." % noticed_at, self.agent.log_text())
        # Read after what the copy gave.
        self.write_and_wait(writer, 50)
        self.assertEqual(0, self.agent.stop())
        self.assert_each_line_once(writer, copy)

    def test_copy_looked_at_when_the_reader_has_read_nothing_since_the_truncation_sends_each_line_once(self):
        """One-directory collector. logrotate copies the live file and, before it truncates it, the live file
        gets some more lines, which the agent reads; the copy cannot be opened (the fault library finds it
        gone) until the agent has found the live file truncated. The next rotation renames the copy, and the
        agent looks at it while the reader of the live file has read nothing of its new content. The copy
        holds nothing unread: its lines arrive once."""
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is missing")
        live = os.path.join(self.watched, "app.log")
        gone = os.path.join(self.dir, "copy-gone")
        hold = os.path.join(self.dir, "hold")
        os.mkdir(hold)
        open(gone, "w").close()
        self.start_with_faults("0", {"NORVANE_OPEN_FAULT": gone, "NORVANE_OPEN_FAULT_PREFIX": live + ".1",
                                     "NORVANE_OPEN_FAULT_ERRNO": str(errno.ENOENT)})
        conf = self.rotation_conf(live)
        writer = h.NumberedWriter(live, padding=40)
        self.write_and_wait(writer, 100)
        logrotate = self.held_logrotate(conf, hold)
        try:
            self.reach(hold, "truncating")
            # Only in the live file.
            self.write_and_wait(writer, 20)
            read = os.path.getsize(live)
        finally:
            self.go(hold, "truncating")
            logrotate.wait()
        self.assertEqual(0, logrotate.returncode)
        truncation_found = "The content of '%s' before byte %d has changed." % (live, read)
        self.assertTrue(h.wait_until(lambda: truncation_found in self.agent.log_text(), timeout=300),
                        "the truncation was not found; agent log tail:\n" + self.agent.log_text()[-3000:])
        os.unlink(gone)
        subprocess.run(["logrotate", "-f", "-s", os.path.join(self.dir, "state"), conf], check=True)
        renamed = live + ".2"
        self.assertTrue(h.wait_until(lambda: "'%s' is a copy of" % renamed in self.agent.log_text()
                                     or "'%s' holds only what was read" % renamed in self.agent.log_text(),
                                     timeout=300),
                        "the copy was not looked at; agent log tail:\n" + self.agent.log_text()[-3000:])
        # Read after what the copy gave.
        self.write_and_wait(writer, 50)
        self.assertEqual(0, self.agent.stop())
        self.assert_each_line_once(writer, renamed)


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
