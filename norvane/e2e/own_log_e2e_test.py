"""End-to-end tests of the built agent's own log files: the files that earlier runs left are zipped at start
(each into "<file>.zip" beside it, the file removed), the file the agent writes is closed at 10 MiB and
zipped, and the agent's archives are kept within 40 MiB by deleting the oldest. Archives are read with
Python's zipfile and with unzip.

Usage: own_log_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import re
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

ROTATION_SIZE = 10485760
ARCHIVES_LIMIT = 41943040
CURRENT = re.compile(r"norvane_\d{4}-\d\d-\d\d_(\d\d+)\.log$")


def earlier_run(day, lines=2000):
    """The text of a log file of an earlier run, as the agent writes it."""
    return b"".join(b"2026-12-%s 00:00:%02d.%06d 0x00007f0000000001 <trace> Earlier:1           | day %s line %d\n"
                    % (day.encode(), i % 60, i, day.encode(), i) for i in range(lines))


def write(path, content, mtime):
    with open(path, "wb") as f:
        f.write(content)
    os.utime(path, (mtime, mtime))


def entries(path):
    """{name: content} of a zip archive, read with Python's zipfile."""
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


class OwnLogTest(h.AgentTestCase):
    prefix = "norvane-e2e-ownlog-"

    def setUp(self):
        super().setUp()
        os.makedirs(self.logs)

    def path(self, name):
        return os.path.join(self.logs, name)

    def current_files(self):
        """The plain log files of the agent in its log directory: the one it writes."""
        return sorted(n for n in os.listdir(self.logs) if CURRENT.match(n))

    def snapshot(self, names):
        return {n: (h.log_file_bytes(self.path(n)), os.stat(self.path(n)).st_mtime_ns) for n in names}

    def test_files_of_earlier_runs_are_zipped_at_start_and_numbering_goes_on(self):
        earlier = {"norvane_2026-12-01_00.log": earlier_run("01"), "norvane_2026-12-02_00.log": earlier_run("02")}
        for n, (name, content) in enumerate(sorted(earlier.items())):
            write(self.path(name), content, 1796083200 + n * 86400)
        # Not the agent's log files: another program's, renamed by logrotate (dateext with `extension .log`
        # keeps the .log at the end), other names.
        others = {"tembrel_2026-12-01_00.log": b"updater\n", "norvane_2026-12-02_00.log.1": b"logrotate's\n",
                  "norvane_2026-12-02_00-20261203.log": b"logrotate's dateext\n",
                  "norvane_2026-12-02_00.log.gz": b"gzip's\n", "notes.txt": b"notes\n", "app.log": b"app\n"}
        for name, content in others.items():
            write(self.path(name), content, 1796083200)
        untouched = self.snapshot(others)

        self.agent.start()
        self.agent.wait_ready()
        for name, content in earlier.items():
            self.assertFalse(os.path.exists(self.path(name)), name)
            self.assertEqual({name: content}, entries(self.path(name + ".zip")))
            self.assertEqual(content, subprocess.run(["unzip", "-p", self.path(name + ".zip")], check=True,
                                                     stdout=subprocess.PIPE).stdout)
        self.assertEqual(untouched, self.snapshot(others))
        # The file the agent writes is numbered on from the files it found, and stays as it is.
        first = self.current_files()
        self.assertEqual(1, len(first), os.listdir(self.logs))
        self.assertEqual("01", CURRENT.match(first[0]).group(1))
        self.assertEqual(0, self.agent.stop())
        self.assertEqual(first, self.current_files())

        # The next start zips the file the last run left and goes on from its number.
        self.agent.start()
        self.agent.wait_ready()
        self.assertFalse(os.path.exists(self.path(first[0])))
        first_run = entries(self.path(first[0] + ".zip"))[first[0]].decode()
        self.assertIn("Subscribed to channel", first_run)
        second = self.current_files()
        self.assertEqual(1, len(second), os.listdir(self.logs))
        self.assertEqual("02", CURRENT.match(second[0]).group(1))
        # The log's readers see every run, zipped or not.
        log = self.agent.log_text()
        self.assertEqual(2, log.count("Subscribed to channel"), log[-3000:])
        self.assertIn("day 01 line 1999\n", log)
        self.assertIn("day 02 line 0\n", log)
        self.assertEqual(0, self.agent.stop())
        self.assertEqual(untouched, self.snapshot(others))

    def test_archives_beyond_40_mib_are_deleted_oldest_first(self):
        size = 9 * 1024 * 1024
        payload = os.urandom(size)
        names = ["norvane_2026-11-%02d_00.log" % day for day in range(1, 6)]
        for n, name in enumerate(names):
            with zipfile.ZipFile(self.path(name + ".zip"), "w", zipfile.ZIP_STORED) as archive:
                archive.writestr(name, payload)
            os.utime(self.path(name + ".zip"), (1796083200 + n * 3600,) * 2)
        with zipfile.ZipFile(self.path("tembrel_2026-11-01_00.log.zip"), "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("tembrel_2026-11-01_00.log", payload)
        write(self.path("norvane_2026-11-06_00.log"), earlier_run("06"), 1796083200 + 5 * 3600)
        self.assertGreater(5 * os.path.getsize(self.path(names[0] + ".zip")), ARCHIVES_LIMIT)

        self.agent.start()
        self.agent.wait_ready()
        archives = sorted(n for n in os.listdir(self.logs) if n.startswith("norvane_") and n.endswith(".log.zip"))
        # The oldest goes; the four others and the one just made of the leftover file stay.
        self.assertEqual([n + ".zip" for n in names[1:]] + ["norvane_2026-11-06_00.log.zip"], archives)
        self.assertLessEqual(sum(os.path.getsize(self.path(n)) for n in archives), ARCHIVES_LIMIT)
        self.assertTrue(os.path.exists(self.path("tembrel_2026-11-01_00.log.zip")))
        self.assertEqual(0, self.agent.stop())

    def test_file_closed_at_10_mib_is_zipped(self):
        # A parser in debug mode logs every line it refuses with an excerpt, and at debug level 1 none of these
        # is left out: the log grows fast.
        server = h.ApiServer()
        self.addCleanup(server.close)
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = 0\n\n"
                    "[logging]\ndebug_level = 1\n\n[parser|j]\nbase_parser = json\ndebug = 1\n\n"
                    "[filelog|e2e]\ndirectory = %s\ninclude = *.log\nparser = j\n"
                    % (server.port, self.watched))
        self.agent.start()
        self.agent.wait_ready()
        first = self.current_files()
        self.assertEqual(1, len(first), os.listdir(self.logs))
        archive = self.path(first[0] + ".zip")

        line = b"{" + b"x" * 200 + b"\n"
        deadline = time.monotonic() + 300
        # The archive is renamed into place before the file it holds is removed: the zip is done when the
        # file is gone.
        with open(os.path.join(self.watched, "app.log"), "ab") as app:
            while os.path.exists(self.path(first[0])):
                self.assertLess(time.monotonic(), deadline, "no rotation; agent log tail:\n" +
                                self.agent.log_text()[-3000:])
                try:
                    full = os.path.getsize(self.path(first[0])) >= ROTATION_SIZE - 65536
                except FileNotFoundError:  # being zipped
                    full = True
                app.write(line * (20 if full else 200))
                app.flush()
                time.sleep(0.05)

        closed = entries(archive)[first[0]]
        # A line that fills the file to exactly 10 MiB with its line feed stays in it.
        self.assertLessEqual(len(closed), ROTATION_SIZE)
        self.assertGreater(len(closed), ROTATION_SIZE - 65536)
        self.assertLess(os.path.getsize(archive), len(closed) // 5)
        # The lines of the rotation go on in the next file; the last of them follows the cap on the archives.
        self.assertTrue(h.wait_until(lambda: len(self.current_files()) == 1 and self.current_files() != first))
        second = self.path(self.current_files()[0])

        def following():
            return h.log_file_bytes(second).decode("utf-8", "replace")
        self.assertTrue(h.wait_until(lambda: "Done compressing the log file." in following(), timeout=120),
                        following()[-3000:])
        self.assertIn("Compressing rotated log file: \"%s\"..." % self.path(first[0]), following())
        self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
