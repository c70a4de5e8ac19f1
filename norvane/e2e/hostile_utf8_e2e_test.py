"""End-to-end test of the built agent with JSON lines whose escapes hold lone surrogates: one agent sends to
the API test server, which refuses any ingestion body that is not strict UTF-8 JSON, and to a syslog receiver.
Every line arrives, in valid UTF-8 at both, with U+FFFD in place of each lone surrogate; the agent keeps running
and restarts cleanly. A second test has the server refuse every batch that holds one particular line: that line
alone is given up, with an error naming it.

Usage: hostile_utf8_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
OK = '{"status":"ok"}'
FFFD = "\ufffd"

# The lines of one file, in order; each carries "seq-1-<n>". The hostile ones hold lone surrogate escapes
# in a value, at the end of a value, before another escape, and in a member name.
HOSTILE = [
    r'{"seq":"seq-1-1","v":"plain"}',
    r'{"seq":"seq-1-2","v":"lone low \udc00 x"}',
    r'{"seq":"seq-1-3","v":"at the end \udfff"}',
    r'{"seq":"seq-1-4","v":"\ud800\u0041"}',
    r'{"seq":"seq-1-5","k\ud800":"member"}',
    r'{"seq":"seq-1-6","v":"pair \ud83d\ude00 stays"}',
    r'{"seq":"seq-1-7","v":"after"}',
]
EXPECTED_VALUES = {
    2: ("v", "lone low " + FFFD + " x"),
    3: ("v", "at the end " + FFFD),
    4: ("v", FFFD + "A"),
    6: ("v", "pair \U0001F600 stays"),
    7: ("v", "after"),
}


class HostileUtf8Test(h.AgentTestCase):
    prefix = "norvane-e2e-utf8-"

    def setUp(self):
        super().setUp()
        self.server = h.ApiServer()
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = 0\n\n"
                    "[server|sys]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\n\n"
                    "[parser|j]\nbase_parser = json\n\n"
                    "[filelog|e2e]\ndirectory = %s\ninclude = *.log\nparser = j\n"
                    % (self.server.port, self.receiver.port, self.watched))
        self.log = os.path.join(self.watched, "app.log")

    def tearDown(self):
        super().tearDown()
        self.server.close()

    def start_agent(self):
        before = self.agent.log_text().count("Subscribed to channel")
        self.agent.start()
        # One file collection for each destination.
        self.assertTrue(h.wait_until(lambda: self.agent.log_text().count("Subscribed to channel") >= before + 2),
                        self.agent.log_text()[-3000:])

    def append(self, lines):
        with open(self.log, "ab") as f:
            f.write("".join(line + "\n" for line in lines).encode())

    def accepted_events(self):
        """The events of every ingestion request the server accepted, as parsed JSON objects."""
        events = []
        for _, body, reply in self.server.ingests():
            if reply == OK:
                events.extend(json.loads(body)["messages"])
        return events

    def numbers(self, events):
        return collections.Counter(int(m.group(2)) for e in events for m in h.NUMBER.finditer(e["text"].encode()))

    def frames_by_number(self):
        frames = {}
        with self.receiver._lock:
            messages = list(self.receiver.messages)
        for frame in messages:
            match = h.NUMBER.search(frame)
            if match:
                frames.setdefault(int(match.group(2)), []).append(frame)
        return frames

    def test_lone_surrogates_arrive_as_replacement_characters(self):
        self.server.command(cmd="strict")
        self.start_agent()
        self.append(HOSTILE)
        count = len(HOSTILE)
        log_tail = lambda: self.agent.log_text()[-4000:]  # noqa: E731
        self.assertTrue(h.wait_until(lambda: set(self.numbers(self.accepted_events())) == set(range(1, count + 1))
                                     and set(self.frames_by_number()) == set(range(1, count + 1)), timeout=120),
                        "API: %s, syslog: %s; agent log tail:\n%s"
                        % (sorted(self.numbers(self.accepted_events())), sorted(self.frames_by_number()), log_tail()))

        # The API server refused nothing, and each event arrived once with U+FFFD in its fields.
        for _, body, reply in self.server.ingests():
            self.assertEqual(OK, reply, body)
        events = self.accepted_events()
        self.assertEqual({n: 1 for n in range(1, count + 1)}, dict(self.numbers(events)))
        for event in events:
            n = int(h.NUMBER.search(event["text"].encode()).group(2))
            # A field without content stands for its stretch of the text (positions in characters).
            fields = {f["name"]: f["content"] if "content" in f
                      else event["text"][f["startPosition"]:f["startPosition"] + f["length"]]
                      for f in event["fields"]}
            if n in EXPECTED_VALUES:
                name, value = EXPECTED_VALUES[n]
                self.assertEqual(value, fields.get(name), event)
            if n == 5:
                self.assertEqual("member", fields.get("k_"), event)

        # Every syslog frame is UTF-8; the structured data holds U+FFFD for each lone surrogate.
        for n, frames in self.frames_by_number().items():
            for frame in frames:
                text = frame.decode("utf-8")  # strict: raises on anything that is not UTF-8
                if n in EXPECTED_VALUES:
                    name, value = EXPECTED_VALUES[n]
                    self.assertIn('%s="%s"' % (name, value), text)

        log = self.agent.log_text()
        self.assertNotIn("Dropping", log)
        self.assertNotIn("Giving up", log)
        self.assertTrue(self.agent.running())

        # A clean restart: exit status 0, the next line arrives, nothing is sent to the API again.
        self.assertEqual(0, self.agent.stop())
        self.start_agent()
        self.append([r'{"seq":"seq-1-8","v":"after the restart \udc00"}'])
        self.assertTrue(h.wait_until(lambda: 8 in self.numbers(self.accepted_events())
                                     and 8 in self.frames_by_number(), timeout=120), log_tail())
        self.assertEqual({n: 1 for n in range(1, count + 2)}, dict(self.numbers(self.accepted_events())))
        for frame in self.frames_by_number()[8]:
            self.assertIn('v="after the restart %s"' % FFFD, frame.decode("utf-8"))
        self.assertTrue(self.agent.running())
        self.assertEqual(0, self.agent.stop())

    def test_an_event_the_server_refuses_costs_no_other(self):
        self.server.command(cmd="matching", kind="ingest", text="POISON",
                            reply={"status": 400, "body": '{"status":"error","message":"refused"}'})
        self.start_agent()
        self.append([r'{"seq":"seq-1-%d","v":"%s"}' % (n, "POISON" if n == 10 else "line") for n in range(1, 31)])
        expected = set(range(1, 31)) - {10}
        log_tail = lambda: self.agent.log_text()[-4000:]  # noqa: E731
        self.assertTrue(h.wait_until(lambda: "Giving up event" in self.agent.log_text()
                                     and set(self.numbers(self.accepted_events())) == expected, timeout=120),
                        "API: %s; agent log tail:\n%s" % (sorted(self.numbers(self.accepted_events())), log_tail()))
        self.assertEqual({n: 1 for n in expected}, dict(self.numbers(self.accepted_events())))
        log = self.agent.log_text()
        self.assertEqual(1, log.count("Giving up event"), log_tail())
        self.assertIn("the server refused it on its own (HTTP 400): ", log)
        self.assertNotIn("Dropping 30 events", log)
        self.assertTrue(self.agent.running())
        self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    h.AgentTestCase.program = PROGRAM
    unittest.main()
