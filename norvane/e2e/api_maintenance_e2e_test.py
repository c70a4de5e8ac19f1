"""End-to-end test of the built agent against the API test server behind a "proxy" that answers every
ingestion request with "200" and its maintenance page for 30 seconds: no line may be lost or doubled, and the
agent must wait between its attempts as after a server error, with the production back-off.

Usage: api_maintenance_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
OK = '{"status":"ok"}'
PAGE = ("<!DOCTYPE html>\n<html><head><title>Down for maintenance</title></head>\n<body><h1>We'll be back soon"
        "</h1>\n<p>" + "Scheduled maintenance is in progress. " * 100 + "</p></body></html>\n")


class MaintenancePageTest(h.ApiAgentTestCase):
    prefix = "norvane-e2e-maint-"

    def setUp(self):
        super().setUp()
        self.write_api_config()
        self.agent = h.Agent(PROGRAM, self.data, self.logs)

    def test_thirty_seconds_of_a_maintenance_page_lose_nothing(self):
        self.server.command(cmd="default", kind="ingest",
                            reply={"status": 200, "body": PAGE, "headers": {"Content-Type": "text/html"}})
        self.agent.start()
        self.agent.wait_ready()
        self.start_writing()
        time.sleep(30)
        self.server.command(cmd="default", kind="ingest", reply={"status": 200, "body": OK})
        time.sleep(5)
        self.writer.stop()
        total = self.writer.count
        accepted = collections.Counter()

        def all_accepted():
            accepted.clear()
            for _, body, reply in self.server.ingests():
                if reply == OK:
                    accepted.update(int(m.group(2)) for m in h.NUMBER.finditer(body.encode()))
            return all(accepted[n] for n in range(1, total + 1))

        log_tail = lambda: self.agent.log_text()[-4000:]  # noqa: E731
        self.assertTrue(h.wait_until(all_accepted, timeout=300, interval=0.5),
                        "%d of %d lines delivered; agent log tail:\n%s" % (len(accepted), total, log_tail()))
        self.assertEqual([], [n for n, c in accepted.items() if c > 1][:10], "lines delivered twice")
        self.assertGreater(total, 3000)

        # The page was met with the back-off of a server error: at least 5 seconds before the next attempt,
        # then 10, 20 and so on while the page went on.
        ingests = self.server.ingests()
        refused = [i for i, (_, _, reply) in enumerate(ingests) if reply != OK]
        self.assertGreaterEqual(len(refused), 2, log_tail())
        self.assertEqual(list(range(len(refused))), refused, "a request after the first accepted one was refused")
        times = [t for t, _, _ in ingests[:len(refused) + 1]]
        if os.environ.get("NORVANE_E2E_KEEP"):
            print("refused attempts at", [round(t - times[0], 2) for t in times], file=sys.stderr)
        for i in range(len(refused)):
            self.assertGreaterEqual(times[i + 1] - times[i], min(5 * 2 ** i, 150) - 0.05, (i, times))
        log = self.agent.log_text()
        self.assertIn("received a reply that is not the server API's (HTTP 200, Content-Type: text/html, %d bytes): "
                      "<!DOCTYPE html>\\n<html><head><title>Down for maintenance</title>" % len(PAGE), log)
        self.assertNotIn("Dropping", log)
        self.assertNotIn("Giving up", log)
        self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
