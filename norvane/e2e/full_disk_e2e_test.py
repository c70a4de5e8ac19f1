"""End-to-end test of the built agent on a full disk with its receiver down: the data directory is a small
tmpfs that a file fills, so that the store's writes fail and collection stops; once the file is removed,
collection must resume within seconds, without the transport connecting (the receiver stays down), and
every line must reach the receiver once it is up.

Usage: full_disk_e2e_test.py <path of the norvane program> [unittest arguments]

Runs as root in a mount namespace of its own (the tmpfs is mounted there); skips otherwise."""

import os
import socket
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

NAMESPACE_MARK = "NORVANE_FULL_DISK_NAMESPACE"
LINES = 300
# The store tries a disk that refused writes again every 5 seconds; the agent's file collection then reads
# again at once.
RESUME_WITHIN = 15


def stored_events(db):
    """The number of events the store's file holds as committed, read without taking the agent's lock (the
    file may be in the middle of a commit: None then)."""
    try:
        connection = sqlite3.connect("file:%s?immutable=1" % db, uri=True)
        try:
            return connection.execute("SELECT COUNT(*) FROM events").fetchone()[0]
        finally:
            connection.close()
    except sqlite3.Error:
        return None


@unittest.skipUnless(os.environ.get(NAMESPACE_MARK) == "1", "needs root and a mount namespace of its own")
class FullDiskTest(h.AgentTestCase):
    prefix = "norvane-e2e-full-disk-"

    def setUp(self):
        super().setUp()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.data], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.data])
        # The receiver is down: a port that is bound but not listening refuses every connection.
        self.refuser = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.refuser.bind(("127.0.0.1", 0))
        self.addCleanup(self.refuser.close)
        self.port = self.refuser.getsockname()[1]
        h.write_config(self.data, self.port, self.watched)
        self.db = os.path.join(self.data, "storage", "norvane.db")
        self.filler = os.path.join(self.data, "filler")

    def fill(self):
        block = b"f" * 65536
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                os.write(fd, block[:4096] if os.fstatvfs(fd).f_bavail < 32 else block)
        except OSError:
            pass
        finally:
            os.close(fd)

    def test_collection_resumes_within_seconds_of_space_coming_back_while_the_receiver_is_down(self):
        self.agent.start()
        self.agent.wait_ready()
        self.fill()
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        writer.write(LINES)
        self.assertTrue(h.wait_until(lambda: "Event storage is full. Stopping collection" in self.agent.log_text(),
                                     timeout=60), self.agent.log_text()[-3000:])
        self.assertLess(stored_events(self.db) or 0, LINES)

        os.remove(self.filler)
        freed = time.monotonic()
        collected = h.wait_until(lambda: (stored_events(self.db) or 0) >= LINES, timeout=60, interval=0.2)
        elapsed = time.monotonic() - freed
        if collected:
            print("\n%d lines collected %.1f s after the space came back (receiver down)" % (LINES, elapsed))
        self.assertTrue(collected, "%s of %d lines stored 60 s after the space came back:\n%s"
                        % (stored_events(self.db), LINES, self.agent.log_text()[-3000:]))
        self.assertLess(elapsed, RESUME_WITHIN)
        self.assertNotIn("CONNECTED to", self.agent.log_text())  # collection did not wait for the transport
        self.assertEqual(0, self.agent.stop())

        # Every line once, from the store, once the receiver is up.
        self.refuser.close()
        receiver = h.SyslogReceiver(port=self.port)
        self.addCleanup(receiver.close)
        self.agent.start()
        self.assertTrue(h.wait_until(lambda: len(receiver.numbers()) >= LINES, timeout=60),
                        "%d of %d lines arrived" % (len(receiver.numbers()), LINES))
        self.assertEqual(0, self.agent.stop())
        self.assertEqual([(1, n) for n in range(1, LINES + 1)], sorted(receiver.numbers()))


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() == 0 and os.environ.get(NAMESPACE_MARK) is None:
        # The whole run moves into a private mount namespace; where none may be made, the test skips.
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.environ[NAMESPACE_MARK] = "1"
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__), h.AgentTestCase.program] + sys.argv[1:])
        os.environ[NAMESPACE_MARK] = "0"
    unittest.main()
