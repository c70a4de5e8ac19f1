"""End-to-end tests of the built agent on how it reads file text: a line of 100,016 characters must reach a
syslog receiver whole, as consecutive events of at most 16,384 characters, and a UTF-16 file must be read in
the byte order of its start after a restart, with both file collectors.

Usage: long_entry_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
PIECE = 16384
BOM = b"\xef\xbb\xbf"  # the start of each message's text in the RFC 5424 frame


def long_line():
    # Numbered tokens, so that a piece missing or repeated shows.
    return "long-entry: " + "".join("%09d," % i for i in range(10000)) + " END"


class LongEntryTest(h.AgentTestCase):
    prefix = "norvane-e2e-long-"

    def texts(self):
        return [frame.split(BOM, 1)[1].rstrip(b"\n").decode("utf-8") for frame in list(self.receiver.messages)
                if BOM in frame]

    def check_long_line_arrives_whole(self):
        line = long_line()
        self.assertEqual(100016, len(line))
        self.agent.start()
        self.agent.wait_ready()
        with open(os.path.join(self.watched, "app.log"), "w") as f:
            f.write("first\n" + line + "\nlast\n")
        arrived = h.wait_until(lambda: "last" in self.texts(), timeout=60)
        texts = self.texts()
        self.assertTrue(arrived, "%d messages received; agent log tail:\n%s"
                        % (len(texts), self.agent.log_text()[-3000:]))
        self.assertEqual("first", texts[0])
        self.assertEqual("last", texts[-1])
        pieces = texts[1:-1]
        self.assertEqual([], [len(p) for p in pieces if not 0 < len(p) <= PIECE], "pieces out of size")
        self.assertEqual(line, "".join(pieces), "the pieces do not make the line: %d pieces of %s characters"
                         % (len(pieces), [len(p) for p in pieces]))
        self.assertEqual(0, self.agent.stop())

    def check_utf16_file_keeps_its_byte_order_after_a_restart(self):
        # A big-endian mark on a little-endian channel: the restart resumes inside the file, where no mark is.
        h.write_config(self.data, self.receiver.port, self.watched, extra="charset = UTF-16LE\n")
        path = os.path.join(self.watched, "app.log")
        lines = ["line%02d" % i for i in range(40)]
        self.agent.start()
        self.agent.wait_ready()
        with open(path, "wb") as f:
            f.write(b"\xfe\xff" + "".join(line + "\n" for line in lines[:32]).encode("utf-16-be"))
        self.assertTrue(h.wait_until(lambda: lines[31] in self.texts(), timeout=60),
                        "received %r; agent log tail:\n%s" % (self.texts()[-3:], self.agent.log_text()[-3000:]))
        self.assertEqual(0, self.agent.stop())
        with open(path, "ab") as f:
            f.write("".join(line + "\n" for line in lines[32:]).encode("utf-16-be"))
        self.agent.start()
        self.agent.wait_ready()
        self.assertTrue(h.wait_until(lambda: lines[39] in self.texts(), timeout=60),
                        "received %r; agent log tail:\n%s" % (self.texts()[-3:], self.agent.log_text()[-3000:]))
        self.assertEqual(lines, self.texts())
        self.assertEqual(0, self.agent.stop())

    def test_globbing_collector_delivers_a_long_line_whole_in_pieces(self):
        self.check_long_line_arrives_whole()

    def test_one_directory_collector_delivers_a_long_line_whole_in_pieces(self):
        os.environ["OSTREL_AGENT_GLOBBING"] = "0"
        self.addCleanup(os.environ.pop, "OSTREL_AGENT_GLOBBING", None)
        self.check_long_line_arrives_whole()

    def test_globbing_collector_keeps_the_byte_order_of_a_utf16_file_after_a_restart(self):
        self.check_utf16_file_keeps_its_byte_order_after_a_restart()

    def test_one_directory_collector_keeps_the_byte_order_of_a_utf16_file_after_a_restart(self):
        os.environ["OSTREL_AGENT_GLOBBING"] = "0"
        self.addCleanup(os.environ.pop, "OSTREL_AGENT_GLOBBING", None)
        self.check_utf16_file_keeps_its_byte_order_after_a_restart()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    h.AgentTestCase.program = PROGRAM
    unittest.main()
