"""Tests of the harness's view of a program's log: each run is read once, also while the program zips it.

Usage: agent_harness_test.py [unittest arguments]"""

import os
import shutil
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

OLD = "norvane_2026-12-17_00.log"
NEW = "norvane_2026-12-17_01.log"
RUN_A = b"run A: AgentDaemon started successfully\n"
RUN_B = b"run B: AgentDaemon started successfully\n"
RUN_C = b"run C: still writing\n"


class LogListingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvane-harness-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, content):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(content)

    def zip(self, archive, member, content):
        """An archive as the agent makes it: one member named after the log file it packed."""
        with zipfile.ZipFile(os.path.join(self.dir, archive), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(member, content)

    def test_each_run_is_read_once(self):
        # (name, files as (name, member or None, content), expected listing, expected text)
        cases = (
            ("a log and its archive while the agent zips it",
             ((OLD + ".zip", OLD, RUN_A), (OLD, None, RUN_A), (NEW, None, RUN_C)),
             [OLD + ".zip", NEW], RUN_A + RUN_C),
            ("a log and its archive under a numbered name, beside an older run's archive of that name",
             ((OLD + ".zip", OLD, RUN_A), ("norvane_2026-12-17_00-1.log.zip", OLD, RUN_B), (OLD, None, RUN_B)),
             ["norvane_2026-12-17_00-1.log.zip", OLD + ".zip"], RUN_B + RUN_A),
            ("a log whose counter started again, beside an older run's archive of its name",
             ((OLD + ".zip", OLD, RUN_A), (OLD, None, RUN_B)),
             [OLD + ".zip", OLD], RUN_A + RUN_B),
        )
        for name, files, listing, text in cases:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, entry))
                for file_name, member, content in files:
                    if member:
                        self.zip(file_name, member, content)
                    else:
                        self.write(file_name, content)
                self.assertEqual([os.path.join(self.dir, n) for n in listing], h.log_files(self.dir, "norvane_"))
                self.assertEqual(text.decode(), h.log_text(self.dir, "norvane_"))

    def test_a_log_zipped_while_it_is_read_is_read_from_its_own_archive(self):
        # The agent packs the previous run's log between the harness's listing and its read; an archive of
        # that name is taken already, so the new one gets a numbered name.
        self.zip(OLD + ".zip", OLD, RUN_A)
        self.write(OLD, RUN_B)
        self.write(NEW, RUN_C)
        read_plain = h._read_plain
        zipped = []

        def zip_first(path):
            if not zipped and os.path.basename(path) == os.fsencode(OLD):
                zipped.append(path)
                self.zip("norvane_2026-12-17_00-1.log.zip", OLD, RUN_B)
                os.remove(path)
            return read_plain(path)

        with mock.patch.object(h, "_read_plain", zip_first):
            text = h.log_text(self.dir, "norvane_")
        self.assertTrue(zipped)
        self.assertEqual(1, text.count(RUN_A.decode()), text)
        self.assertEqual(1, text.count(RUN_B.decode()), text)
        self.assertEqual(1, text.count(RUN_C.decode()), text)


if __name__ == "__main__":
    unittest.main()
