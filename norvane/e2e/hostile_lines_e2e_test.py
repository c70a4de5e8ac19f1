"""End-to-end tests of the built agent on lines that hold other line separators than LF: CR (not before LF),
FF, NEL, U+2028, U+2029, a JSON line with a raw U+2028 in a string, and a CJK character whose low 16 bits
are those of U+2028. With the default event marker each of them must arrive as one event holding all of its
text, between the lines before and after it, with both file collectors (feature "Globbing" on and off), and
the agent must stop and restart cleanly after them.

Usage: hostile_lines_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
BOM = b"\xef\xbb\xbf"  # the start of each message's text in the RFC 5424 frame

HOSTILE = [
    "carriage return\rin the middle",
    "form feed\fin the middle",
    "next line\u0085in the middle",
    "line separator\u2028in the middle",
    "paragraph separator\u2029in the middle",
    '{"seq":7,"msg":"a JSON string with\u2028a raw line separator"}',
    "CJK \U00022028 whose low bits are a line separator's",
]


class HostileLinesTest(h.AgentTestCase):
    prefix = "norvane-e2e-hostile-lines-"

    def texts(self):
        return [frame.split(BOM, 1)[1].decode("utf-8") for frame in list(self.receiver.messages) if BOM in frame]

    def wait_for(self, text):
        self.assertTrue(h.wait_until(lambda: text in self.texts(), timeout=60),
                        "%r did not arrive; received %r; agent log tail:\n%s"
                        % (text, self.texts()[-5:], self.agent.log_text()[-3000:]))

    def check_each_line_arrives_as_one_event(self):
        expected = []
        for i, line in enumerate(HOSTILE):
            expected += ["before %d" % i, line, "after %d" % i]
        self.agent.start()
        self.agent.wait_ready()
        path = os.path.join(self.watched, "app.log")
        with open(path, "wb") as f:
            f.write("".join(text + "\n" for text in expected).encode("utf-8"))
        self.wait_for(expected[-1])
        self.assertEqual(expected, self.texts())
        self.assertTrue(self.agent.running())

        # A clean stop and restart: what follows arrives once, and nothing before it again.
        self.assertEqual(0, self.agent.stop())
        with open(path, "ab") as f:
            f.write(b"while stopped\n")
        self.agent.start()
        self.agent.wait_ready()
        with open(path, "ab") as f:
            f.write(b"after the restart\n")
        self.wait_for("after the restart")
        self.assertEqual(expected + ["while stopped", "after the restart"], self.texts())
        self.assertEqual(0, self.agent.stop())

    def test_globbing_collector(self):
        self.check_each_line_arrives_as_one_event()

    def test_one_directory_collector(self):
        os.environ["OSTREL_AGENT_GLOBBING"] = "0"
        self.addCleanup(os.environ.pop, "OSTREL_AGENT_GLOBBING", None)
        self.check_each_line_arrives_as_one_event()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    h.AgentTestCase.program = PROGRAM
    unittest.main()
