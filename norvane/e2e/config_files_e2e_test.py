"""The agent's configuration files as operators and configuration-management tools edit them, while lines
flow: a norvane.ini that is a link into another directory, includes that disappear and come back, wildcard
includes, values the agent cannot use, and files that are not regular files. Every line arrives once."""

import collections
import os
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402


class ConfigFilesTest(h.AgentTestCase):
    def setUp(self):
        super().setUp()
        self.writers = []
        self.conf = os.path.join(self.dir, "conf")
        self.confd = os.path.join(self.dir, "conf.d")
        self.wild = os.path.join(self.dir, "wild.d")
        self.logs2 = os.path.join(self.dir, "logs2")
        self.logs3 = os.path.join(self.dir, "logs3")
        for path in (self.conf, self.confd, self.wild, self.logs2, self.logs3):
            os.makedirs(path)
        self.main = os.path.join(self.conf, "agent.ini")
        self.extra = os.path.join(self.confd, "extra.ini")
        self.local = os.path.join(self.data, "norvane.ini")

    def write_main(self, e2e_keys, path=None):
        with open(path or self.main, "wb") as f:
            f.write(("[server]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\n\n"
                     "[filelog|e2e]\ndirectory = %s\n" % (self.receiver.port, self.watched)).encode() +
                    e2e_keys + ("\n@include %s\n@include %s/*.ini\n" % (self.extra, self.wild)).encode())

    def replace_main(self, e2e_keys):
        """As configuration-management tools write: a new file renamed over the old one."""
        self.write_main(e2e_keys, self.main + ".tmp")
        os.rename(self.main + ".tmp", self.main)

    def write_extra(self, tags):
        with open(self.extra, "w") as f:
            f.write("[filelog|extra]\ndirectory = %s\ninclude = *.log\ntags = %s\n" % (self.logs2, tags))

    def replace_local(self, make):
        """Puts what `make` creates in the place of norvane.ini by a rename."""
        temporary = self.local + ".new"
        make(temporary)
        os.rename(temporary, self.local)

    def effective(self):
        try:
            with open(os.path.join(self.data, "norvane-effective.ini"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_effective(self, text, present=True):
        self.assertTrue(h.wait_until(lambda: (text in self.effective()) == present, timeout=30),
                        "%r %s the effective configuration:\n%s\n%s" % (
                            text, "not in" if present else "still in", self.effective(),
                            self.agent.log_text()[-4000:]))

    def wait_log(self, text, more_than=0):
        self.assertTrue(h.wait_until(lambda: self.agent.log_text().count(text) > more_than, timeout=30),
                        "%r not logged:\n%s" % (text, self.agent.log_text()[-4000:]))

    def received(self, file_id):
        return sum(1 for f, _ in self.receiver.numbers() if f == file_id)

    def wait_flowing(self, file_id, lines=200):
        """Waits until `lines` more lines of the file arrived: its section goes on collecting."""
        start = self.received(file_id)
        self.assertTrue(h.wait_until(lambda: self.received(file_id) >= start + lines, timeout=30),
                        "file %d stopped flowing:\n%s" % (file_id, self.agent.log_text()[-4000:]))

    def assert_each_once(self, expected):
        """Waits until every written line arrived, then checks that none is missing or repeated."""
        def complete():
            got = collections.Counter(self.receiver.numbers())
            return all(got[(f, n)] >= 1 for f, count in expected.items() for n in range(1, count + 1))
        h.wait_until(complete, timeout=60)
        got = collections.Counter(self.receiver.numbers())
        for file_id, count in expected.items():
            missing = [n for n in range(1, count + 1) if got[(file_id, n)] == 0]
            repeated = [n for n in range(1, count + 1) if got[(file_id, n)] > 1]
            self.assertEqual([], missing[:20], "file %d: %d of %d missing" % (file_id, len(missing), count))
            self.assertEqual([], repeated[:20], "file %d: repeated lines" % file_id)

    def test_edits_of_every_file_the_configuration_reads(self):
        self.write_main(b"include = *.log\ntags = start\n")
        self.write_extra("extra-start")
        os.remove(self.local)
        os.symlink(self.main, self.local)
        app = h.NumberedWriter(os.path.join(self.watched, "app.log"), file_id=1, burst=10, pause=0.01)
        extra = h.NumberedWriter(os.path.join(self.logs2, "extra.log"), file_id=2, burst=10, pause=0.01)
        self.agent.start()
        self.assertTrue(h.wait_until(lambda: self.agent.log_text().count("Subscribed to channel") >= 2,
                                     timeout=60), self.agent.log_text()[-3000:])
        self.writers = [app, extra]
        for writer in self.writers:
            writer.start()
        self.wait_flowing(1)
        self.wait_flowing(2)

        # norvane.ini is a link into another directory: its target is followed, edited in place and replaced.
        self.write_main(b"include = *.log\ntags = in-place\n")
        self.wait_effective("tags=in-place")
        self.replace_main(b"include = *.log\ntags = replaced\n")
        self.wait_effective("tags=replaced")

        # A value that cannot be used: an error naming the section and the key, and the section goes on
        # with its previous settings.
        for keys, key in ((b"include = *.log\nevent_marker = (*unclosed[\n", "event_marker"),
                          (b"include = *.log\ncharset = latin1\n", "charset"),
                          (b"include = *.lo\x00g\n", "include")):
            error = "Invalid value of [filelog|e2e].%s: " % key
            before = self.agent.log_text().count(error)
            self.replace_main(keys + b"tags = replaced\n")
            self.wait_log(error, before)
            self.assertIn("goes on with its previous settings", self.agent.log_text())
            self.wait_flowing(1)
        self.replace_main(b"include = *.log\ntags = mended\n")
        self.wait_effective("tags=mended")

        # A missing include keeps the configuration in force (its section goes on collecting), and is
        # followed: once back, it is applied.
        os.remove(self.extra)
        self.wait_log("Cannot open config file: %s. No such file or directory" % self.extra)
        self.wait_flowing(2)
        self.write_extra("extra-back")
        self.wait_effective("tags=extra-back")

        # Files that appear in and disappear from the directory of a wildcard include.
        with open(os.path.join(self.wild, "w.ini"), "w") as f:
            f.write("[filelog|wild]\ndirectory = %s\ninclude = *.log\n" % self.logs3)
        self.wait_log("Subscribed to channel <wild>")
        wild = h.NumberedWriter(os.path.join(self.logs3, "w.log"), file_id=3)
        wild.write(100)
        self.assertTrue(h.wait_until(lambda: self.received(3) >= 100, timeout=30), self.agent.log_text()[-3000:])
        os.remove(os.path.join(self.wild, "w.ini"))
        self.wait_effective("[filelog|wild]", present=False)

        # norvane.ini replaced by a FIFO and by a link to /dev/zero: an error naming the file, the
        # configuration in force kept; a regular file again is applied.
        not_regular = "Cannot open config file: %s. Not a regular file" % self.local
        self.replace_local(os.mkfifo)
        self.wait_log(not_regular)
        self.wait_flowing(1)
        before = self.agent.log_text().count(not_regular)
        self.replace_local(lambda path: os.symlink("/dev/zero", path))
        self.wait_log(not_regular, before)
        self.replace_main(b"include = *.log\ntags = restored\n")
        self.replace_local(lambda path: os.symlink(self.main, path))
        self.wait_effective("tags=restored")

        for writer in self.writers:
            writer.stop()
        self.assert_each_once({1: app.count, 2: extra.count, 3: wild.count})

        # The agent stops on SIGTERM while norvane.ini is a FIFO.
        before = self.agent.log_text().count(not_regular)
        self.replace_local(os.mkfifo)
        self.wait_log(not_regular, before)
        self.assertEqual(0, self.agent.stop(timeout=30))

    def test_unreadable_local_file_is_an_error_and_retried(self):
        user = "nvcf" + uuid.uuid4().hex[:8]
        made = h.run_retrying(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", user])
        if made.returncode != 0:
            self.skipTest("useradd failed: %r" % made.stdout)
        self.addCleanup(h.run_retrying, ["userdel", user])
        os.chmod(self.dir, 0o755)
        os.chmod(self.watched, 0o755)
        app = h.NumberedWriter(os.path.join(self.watched, "app.log"), file_id=1, burst=10, pause=0.01)
        # Present before the first start: read from its end, so created empty.
        open(app.path, "w").close()
        os.chmod(app.path, 0o644)
        # The agent as the user, with the data directory handed over to it; root edits its configuration.
        self.agent._ready_before = 0
        output = open(os.path.join(self.dir, "console.out"), "ab")
        self.agent.process = subprocess.Popen(
            [self.program, "--console", "--user", user, "--datadir", self.data, "--logdir", self.logs],
            stdin=subprocess.PIPE, stdout=output, stderr=output)
        output.close()
        self.agent.wait_ready()
        self.writers = [app]
        app.start()
        self.wait_flowing(1)

        h.write_config(self.data, self.receiver.port, self.watched, extra="tags = edited\n")
        os.chmod(self.local, 0)
        self.wait_log("Cannot open config file: %s. Permission denied" % self.local)
        self.wait_flowing(1)
        self.assertNotIn("tags=edited", self.effective())
        os.chmod(self.local, 0o644)
        self.wait_effective("tags=edited")

        app.stop()
        self.assert_each_once({1: app.count})
        self.assertEqual(0, self.agent.stop(timeout=30))


if __name__ == "__main__":
    ConfigFilesTest.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
