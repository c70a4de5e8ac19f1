"""End-to-end tests of the built agent on time stamps that the date library cannot hold: a line whose time,
with its zone applied, lies past the end of the year 9999 must reach the syslog receiver once, stamped with
the time of reading, between the lines before and after it; the agent keeps running, stops cleanly, and a
second start neither reads that line again nor fails on it.

Usage: hostile_time_e2e_test.py <path of the norvane program> [unittest arguments]"""

import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None

SYSLOG_PARSER = "parser = sys\n\n[parser|sys]\nbase_parser = syslog\n"
KV_PARSER = ('parser = kv\n\n[parser|kv]\nbase_parser = kvp\nfields = *\n'
             'field_decoder = {"timestamp":"timestamp"}\n')


class HostileTimeTest(h.AgentTestCase):
    prefix = "norvane-e2e-time-"

    def frame_of(self, n):
        """The one frame that carries seq-1-<n>."""
        frames = [f for f in list(self.receiver.messages) if h.NUMBER.search(f)
                  and h.NUMBER.search(f).groups() == (b"1", str(n).encode())]
        self.assertEqual(1, len(frames), "seq-1-%d arrived %d times" % (n, len(frames)))
        return frames[0]

    def wait_for(self, count):
        arrived = h.wait_until(lambda: len(self.receiver.numbers()) >= count or not self.agent.running(),
                               timeout=60)
        self.assertTrue(self.agent.running(), "the agent ended (exit %s); console:\n%s\nlog tail:\n%s"
                        % (self.agent.process.poll(), self.agent.console_text()[-2000:],
                           self.agent.log_text()[-3000:]))
        self.assertTrue(arrived, "received %r; agent log tail:\n%s"
                        % (self.receiver.numbers(), self.agent.log_text()[-3000:]))

    def check(self, parser, before, hostile, after, later):
        h.write_config(self.data, self.receiver.port, self.watched, extra=parser)
        path = os.path.join(self.watched, "app.log")
        self.agent.start()
        self.agent.wait_ready()
        with open(path, "w") as f:
            f.write("\n".join([before % 1, hostile % 2, after % 3]) + "\n")
        self.wait_for(3)
        self.assertEqual([(1, 1), (1, 2), (1, 3)], self.receiver.numbers())
        # The parsed time of a sound line is kept; the hostile one carries the time of reading.
        self.assertEqual(b"2026-12-13T10:00:00Z", self.frame_of(1).split(b" ")[1])
        stamp = self.frame_of(2).split(b" ")[1].decode()
        read_at = datetime.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")
        self.assertLess(abs(datetime.datetime.utcnow() - read_at), datetime.timedelta(minutes=10), stamp)
        self.assertEqual(0, self.agent.stop())

        # The second start reads nothing again and does not fail.
        self.agent.start()
        self.agent.wait_ready()
        with open(path, "a") as f:
            f.write(later % 4 + "\n")
        self.wait_for(4)
        self.assertEqual([(1, 1), (1, 2), (1, 3), (1, 4)], self.receiver.numbers())
        self.assertEqual(0, self.agent.stop())
        self.assertNotIn("terminate called", self.agent.console_text())
        self.assertNotIn("<fatal>", self.agent.log_text())

    def test_syslog_line_past_the_year_9999(self):
        line = "<34>1 %s host app - - - seq-1-%%d"
        self.check(SYSLOG_PARSER, line % "2026-12-13T10:00:00Z", line % "9999-12-31T23:59:59-01:00",
                   line % "2026-12-13T10:00:00Z", line % "2026-12-13T10:00:00Z")

    def test_decoded_kv_time_past_the_year_9999(self):
        line = 'timestamp="%s" a=seq-1-%%d'
        self.check(KV_PARSER, line % "2026-12-13T10:00:00Z", line % "9999-12-31T23:59:59-12:00",
                   line % "2026-12-13T10:00:00Z", line % "2026-12-13T10:00:00Z")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    h.AgentTestCase.program = PROGRAM
    unittest.main()
