"""End-to-end test of logrotate's `copy` rotation made while the agent is stopped, with both file collectors
(feature "Globbing" on and off): the copy holds what was read of the followed file, which `copy` leaves in
place, and none of that is sent again when the agent starts, nor at a later start. Lines written while the
agent is stopped arrive once: with `copy` both files hold them, with `copytruncate` only the copy.

Usage: rotation_copy_restart_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

COLLECTORS = (("globbing", "1"), ("one-directory", "0"))
LOGROTATE = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.path.exists("/usr/sbin/logrotate") else None)
# Copies made while the agent is stopped; each pushes the earlier copies one name further (.1 to .2).
STOPPED_ROTATIONS = 2


class CopyWhileStoppedTest(h.AgentTestCase):
    prefix = "norvane-copy-restart-"

    def tearDown(self):
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def start_afresh(self, globbing):
        if self.agent.running():
            self.assertEqual(0, self.agent.stop())
        self.tearDown()
        self.setUp()
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*")
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.start()
        self.agent.wait_ready()

    def restart(self):
        self.assertEqual(0, self.agent.stop())
        self.agent.start()
        self.agent.wait_ready()

    def logrotate(self, path, mode="copy"):
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 10\n  %s\n  missingok\n  nocompress\n}\n" % (path, mode))
        subprocess.run([LOGROTATE, "-f", "-s", os.path.join(self.dir, "state"), conf], check=True)

    def wait_for(self, writer):
        """Waits until every line written so far has arrived."""
        expected = set(range(1, writer.count + 1))
        arrived = h.wait_until(lambda: {n for _, n in self.receiver.numbers()} >= expected, timeout=120)
        missing = sorted(expected - {n for _, n in self.receiver.numbers()})
        self.assertTrue(arrived, "missing %d lines, first %s; agent log tail:\n%s"
                        % (len(missing), missing[:10], self.agent.log_text()[-3000:]))

    def test_copy_made_while_stopped_is_not_sent_again(self):
        if LOGROTATE is None:
            self.skipTest("logrotate is missing")
        figures = []
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.start_afresh(globbing)
                live = os.path.join(self.watched, "app.log")
                writer = h.NumberedWriter(live, padding=40)
                writer.write(100)
                self.wait_for(writer)
                # A copy made while the agent runs is read from where the reading of the file stood.
                self.logrotate(live)
                writer.write(100)
                self.wait_for(writer)
                for _ in range(STOPPED_ROTATIONS):
                    self.assertEqual(0, self.agent.stop())
                    self.logrotate(live)
                    self.agent.start()
                    self.agent.wait_ready()
                    writer.write(100)
                    self.wait_for(writer)
                # Whatever the starts sent was read before the stop; a later start finds each copy's own row.
                self.restart()
                writer.write(1)
                self.wait_for(writer)
                counts = collections.Counter(n for _, n in self.receiver.numbers())
                repeated = sorted(n for n, c in counts.items() if c > 1)
                figures.append("%s: %d lines, %d sent twice" % (name, writer.count, len(repeated)))
                self.assertEqual([], repeated[:10], figures[-1])
                self.assertEqual(0, self.agent.stop())
        print("\n".join(figures), file=sys.stderr)

    def test_lines_written_while_stopped_arrive_once(self):
        if LOGROTATE is None:
            self.skipTest("logrotate is missing")
        figures = []
        for mode in ("copy", "copytruncate"):
            for name, globbing in COLLECTORS:
                with self.subTest(mode=mode, collector=name):
                    self.start_afresh(globbing)
                    live = os.path.join(self.watched, "app.log")
                    writer = h.NumberedWriter(live, padding=40)
                    writer.write(100)
                    self.wait_for(writer)
                    self.logrotate(live, mode)
                    writer.write(100)
                    self.wait_for(writer)
                    self.assertEqual(0, self.agent.stop())
                    writer.write(50)
                    self.logrotate(live, mode)
                    self.agent.start()
                    self.agent.wait_ready()
                    writer.write(100)
                    self.wait_for(writer)
                    self.restart()
                    writer.write(1)
                    self.wait_for(writer)
                    counts = collections.Counter(n for _, n in self.receiver.numbers())
                    repeated = sorted(n for n, c in counts.items() if c > 1)
                    figures.append("%s, %s: %d lines, %d sent twice (first %s)"
                                   % (mode, name, writer.count, len(repeated), repeated[:3]))
                    self.assertEqual([], repeated[:10], figures[-1])
                    self.assertEqual(0, self.agent.stop())
        print("\n".join(figures), file=sys.stderr)


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
