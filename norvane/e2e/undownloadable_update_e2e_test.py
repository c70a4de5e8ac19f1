"""End-to-end test of the built agent offered an update that it cannot download: its TMPDIR names a regular file,
so that no download directory can be made (as when a login session's TMPDIR reaches the agent). The API test server
offers a newer version in every status reply, as a fleet's server does. Over a minute with the production timings
the agent must fail the download with an error that says why, ask again only after the wait of a failed download,
and go on delivering lines: the server sees a few status reports and package-information requests, not thousands.

Usage: undownloadable_update_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import json
import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
VERSION = "99.0.0.1"
KINDS = (("/api/v1/agent/status/", "status"), ("/api/v1/agent/packages/info/", "info"),
         ("/api/v1/messages/ingest/", "ingest"))


def kind_of(path):
    return next((kind for prefix, kind in KINDS if path.startswith(prefix)), "download")


class UndownloadableUpdateTest(h.ApiAgentTestCase):
    prefix = "norvane-e2e-nodownload-"

    def setUp(self):
        super().setUp()
        self.tmpdir = os.path.join(self.dir, "tmp-is-a-file")
        open(self.tmpdir, "w").close()
        self.server.command(cmd="default", kind="status", reply={
            "status": 200, "body": json.dumps({"config_hash": "h0", "availableVersion": VERSION})})
        numbers = [int(n) for n in VERSION.split(".")]
        info = {"versionInfo": dict(zip(["verMajor", "verMinor", "verRevision", "verBuildNumber"], numbers),
                                    fileName="kelvane-agent_%s_amd64.deb" % VERSION),
                "downloadPath": "/files/" + VERSION}
        self.server.command(cmd="default", kind="info", reply={"status": 200, "body": json.dumps(info)})
        self.write_api_config("[update]\nauto_update = yes\npackage_type = DEB\n\n")
        self.agent = h.Agent(PROGRAM, self.data, self.logs, env=dict(os.environ, TMPDIR=self.tmpdir))

    def test_a_minute_of_an_offer_that_cannot_be_downloaded(self):
        self.agent.start()
        started = time.monotonic()
        self.agent.wait_ready()
        self.start_writing()
        time.sleep(max(0.0, started + 60 - time.monotonic()))
        requests = self.server.requests()
        self.writer.stop()
        log = self.agent.log_text()
        counts = collections.Counter(kind_of(r["path"]) for r in requests)
        log_tail = log[-4000:]
        if os.environ.get("NORVANE_E2E_KEEP"):
            print("requests in a minute:", dict(counts), "log bytes:", len(log), file=sys.stderr)

        # A status report at the connection and one every 30 seconds; the package information at the first
        # offer and again only after the 30 seconds' wait of a failed download.
        self.assertLessEqual(counts["status"], 4, "%s\n%s" % (dict(counts), log_tail))
        self.assertGreaterEqual(counts["info"], 1, log_tail)
        self.assertLessEqual(counts["info"], 3, "%s\n%s" % (dict(counts), log_tail))
        infos = [r["time"] for r in requests if kind_of(r["path"]) == "info"]
        for earlier, later in zip(infos, infos[1:]):
            self.assertGreaterEqual(later - earlier, 29.9, infos)
        self.assertEqual(0, counts["download"])
        self.assertIn('Cannot make a directory to download version %s into: ' % VERSION, log)
        self.assertIn('Not a directory: "%s"' % self.tmpdir, log)
        self.assertIn("The download of version %s failed; it is tried again after 30 seconds." % VERSION, log)
        self.assertNotIn("unexpected exception", log)

        # Lines went on arriving meanwhile.
        total = self.writer.count
        delivered = collections.Counter()

        def all_delivered():
            delivered.clear()
            for _, body, _ in self.server.ingests():
                delivered.update(int(m.group(2)) for m in h.NUMBER.finditer(body.encode()))
            return all(delivered[n] for n in range(1, total + 1))

        self.assertTrue(h.wait_until(all_delivered, timeout=60, interval=0.5),
                        "%d of %d lines delivered\n%s" % (len(delivered), total, log_tail))
        self.assertEqual(0, self.agent.stop())

        # A download that failed so is no reason to refuse the version later.
        store = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "storage", "norvane.db"), uri=True)
        try:
            rows = store.execute("SELECT value FROM properties WHERE id = 'BadPackages'").fetchall()
        finally:
            store.close()
        self.assertIn(rows, ([], [("",)]))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
