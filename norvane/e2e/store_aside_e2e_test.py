"""End-to-end tests of the stores the built agent cannot use as they are: a named destination's store that is
damaged or of a newer version, and one labelled version 6 whose events are in the current layout. Each is
moved aside with the events it holds, and stays there through the clean-up of unused store files.

Usage: store_aside_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import shutil
import socket
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

EVENTS = 5000


def read_events(path):
    """(id, blob) of every event of a closed store, in id order."""
    return query(path, "SELECT id, data FROM events ORDER BY id")


def query(path, sql):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def set_version(path, version):
    db = sqlite3.connect(path)
    try:
        db.execute("UPDATE versions SET version = ?", (version,))
        db.commit()
    finally:
        db.close()


class StoreAsideTest(h.AgentTestCase):
    prefix = "norvane-aside-"

    def setUp(self):
        super().setUp()
        # Bound but not listening: every connection is refused, so destination b keeps what it collects, and
        # no other program can take the port meanwhile.
        self.refusing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.refusing.bind(("127.0.0.1", 0))
        with open(os.path.join(self.data, "norvane.ini"), "a") as f:
            f.write("\n[server|b]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\n"
                    % self.refusing.getsockname()[1])
        self.storage = os.path.join(self.data, "storage")
        self.store = os.path.join(self.storage, "ouv_b.db")

    def tearDown(self):
        super().tearDown()
        self.refusing.close()

    def fill_store_b(self):
        """Runs the agent until destination b's store holds EVENTS waiting events; returns them."""
        # Both destinations' file collectors have started: a file they find at their start is read from its
        # end.
        subscribed = self.agent.log_text().count("Subscribed to channel")
        self.agent.start()
        self.assertTrue(h.wait_until(
            lambda: self.agent.log_text().count("Subscribed to channel") >= subscribed + 2, timeout=60))
        h.NumberedWriter(os.path.join(self.watched, "app.log")).write(EVENTS)
        self.assertTrue(h.wait_until(lambda: len(self.receiver.numbers()) >= EVENTS, timeout=120))
        # The default destination has delivered every line; b's collector read the same file alongside. An
        # ordered stop commits its store; a collector still behind goes on from its bookmark next time.
        for _ in range(20):
            self.assertEqual(0, self.agent.stop())
            events = read_events(self.store)
            if len(events) >= EVENTS:
                break
            self.agent.start()
            self.agent.wait_ready()
        self.assertEqual(EVENTS, len(events))
        return events

    def start_and_configure(self):
        """Starts the agent and waits until its first configuration pass, the clean-up included, is done."""
        before = self.agent.log_text().count("AgentDaemon started successfully")
        self.agent.start()
        self.assertTrue(h.wait_until(
            lambda: self.agent.log_text().count("AgentDaemon started successfully") > before, timeout=60),
            self.agent.log_text()[-3000:])

    def assert_started_after(self, log, text):
        """The line start_and_configure waits for comes after text in one run's log."""
        self.assertLess(log.index(text), log.index("AgentDaemon started successfully"), log[-3000:])

    def aside_copies(self, kind):
        return sorted(n for n in os.listdir(self.storage) if n.startswith("ouv_b.db." + kind + "-"))

    def test_damaged_or_newer_store_moved_aside_survives_the_clean_up(self):
        events = self.fill_store_b()
        original = os.path.join(self.dir, "ouv_b.db.original")
        shutil.copyfile(self.store, original)

        def truncate(path):
            os.truncate(path, 100000)

        cases = (("truncated", truncate, "damaged"), ("version 9", lambda p: set_version(p, 9), "newer"))
        for name, damage, kind in cases:
            with self.subTest(name):
                for copy in self.aside_copies("damaged") + self.aside_copies("newer"):
                    os.remove(os.path.join(self.storage, copy))
                shutil.copyfile(original, self.store)
                damage(self.store)
                with open(self.store, "rb") as f:
                    damaged = f.read()
                log_before = len(self.agent.log_text())

                self.start_and_configure()
                self.assertEqual(0, self.agent.stop())

                log = self.agent.log_text()[log_before:]
                copies = self.aside_copies(kind)
                self.assertEqual(1, len(copies), "%s\n%s" % (os.listdir(self.storage), log[-3000:]))
                copy = os.path.join(self.storage, copies[0])
                self.assertIn("was moved aside to \"%s\"" % copy, log)
                self.assert_started_after(log, "was moved aside")
                self.assertFalse("Removing unused db file" in log, "the clean-up removed a store file")
                with open(copy, "rb") as f:
                    self.assertTrue(f.read() == damaged, "the copy differs from the file moved aside")
                if kind == "newer":
                    self.assertEqual(events, read_events(copy))
                self.assertEqual([], read_events(self.store))

    def test_version_6_label_over_current_events_is_kept_not_emptied(self):
        events = self.fill_store_b()
        set_version(self.store, 6)
        log_before = len(self.agent.log_text())

        self.start_and_configure()
        self.assertEqual(0, self.agent.stop())

        log = self.agent.log_text()[log_before:]
        self.assertFalse("Database successfully upgraded" in log or "could not be converted" in log,
                         "the store was upgraded over its events")
        copies = self.aside_copies("damaged")
        self.assertEqual(1, len(copies), "%s\n%s" % (os.listdir(self.storage), log[-3000:]))
        copy = os.path.join(self.storage, copies[0])
        self.assertIn("cannot be read in the version-6 layout", log)
        self.assertIn("was moved aside to \"%s\"" % copy, log)
        self.assert_started_after(log, "was moved aside")
        self.assertEqual(events, read_events(copy))
        self.assertEqual([(6,)], query(copy, "SELECT version FROM versions"))
        self.assertEqual([], read_events(self.store))


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
