"""End-to-end test of how the tuples of a destination's "filter" combine in the built agent: a tuple without an
expression that matches every section does not widen a file section that another tuple restricts, in either
order, while the script section of the same destination, which only the blank tuple matches, gets all it prints.

Usage: filter_tuples_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

KEEP = 'w == "keep"'
FILE_LINES = [b'{"w":"keep","n":1}', b'{"w":"drop","n":2}', b'{"w":"keep","n":3}', b'{"w":"drop","n":4}',
              b'{"w":"keep","n":5}']
SCRIPT_LINES = [b'{"w":"drop","s":1}', b'{"w":"keep","s":2}']


class FilterTuplesTest(h.AgentTestCase):
    prefix = "norvane-filter-"

    def start_with_filter(self, filter_text):
        """Starts the agent with one destination of this filter, a file section and a script section (both
        parsing JSON), and waits until the file section follows the watched directory."""
        script_dir = os.path.join(self.dir, "scriptdir")
        os.makedirs(os.path.join(script_dir, "scripts"))
        script = os.path.join(script_dir, "scripts", "emit.sh")
        # Prints its lines at its first launch only, so that each is sent once however long the test runs.
        ran = os.path.join(self.dir, "script-ran")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n[ -e %s ] && exit 0\n: > %s\nprintf '%%s\\n' %s\n"
                    % (shlex.quote(ran), shlex.quote(ran),
                       " ".join(shlex.quote(line.decode()) for line in SCRIPT_LINES)))
        os.chmod(script, 0o755)
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\nfilter = %s\n\n"
                    "[filelog|e2e]\ndirectory = %s\ninclude = *.log\nparser = json\n\n"
                    "[scriptlog|scripted]\nscript = emit.sh\nparser = json\n"
                    % (self.receiver.port, filter_text, self.watched))
        self.agent = h.Agent(self.program, self.data, self.logs,
                             env=dict(os.environ, OSTREL_AGENT_SCRIPTEDINPUT="1"),
                             wrapper=["sh", "-c", 'exec "$0" "$@" --scriptdir ' + shlex.quote(script_dir)])
        self.agent.start()
        self.assertTrue(h.wait_until(lambda: "Subscribed to channel <e2e>." in self.agent.log_text(), timeout=300),
                        "the file section did not start; agent log tail:\n" + self.agent.log_text()[-3000:])

    def received(self):
        with self.receiver._lock:
            return collections.Counter(h.message_text(frame) for frame in self.receiver.messages)

    def test_blank_tuple_beside_a_file_filter_leaves_file_sections_filtered(self):
        for run, filter_text in enumerate(("{;.*;}, {filelog;.*;%s}" % KEEP, "{filelog;.*;%s}, {;.*;}" % KEEP)):
            with self.subTest(filter=filter_text):
                if run:  # a fresh agent, store and receiver
                    self.tearDown()
                    self.setUp()
                self.start_with_filter(filter_text)
                with open(os.path.join(self.watched, "app.log"), "wb") as f:
                    f.write(b"".join(line + b"\n" for line in FILE_LINES))
                # The file's last line is kept: once it is here, the lines before it have been sent or dropped.
                expected = collections.Counter([line for line in FILE_LINES if b'"keep"' in line] + SCRIPT_LINES)
                h.wait_until(lambda: not expected - self.received(), timeout=300)
                self.assertEqual(dict(expected), dict(self.received()),
                                 "agent log tail:\n" + self.agent.log_text()[-3000:])
                self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
