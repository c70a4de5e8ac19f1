"""End-to-end test of a hand-over that no updater answers: the package of this build installed into a private dpkg
root as in self_update_e2e_test.py, its updater stopped, and the next build's package offered in every status reply.
The agent downloads it and hands it over; nothing answers. Within the hand-over's time limit (shortened here with
NORVANE_HANDOVER_LIMIT; the other self-update tests run the agent at its default, which none of their answered
hand-overs reaches) the agent gives the hand-over up with a warning naming the version, takes its record out of the
update channel and removes the download, and hands the version over again after the wait of a failed download.

Usage: self_update_handover_e2e_test.py BUILD_DIR NEXT_BUILD NEXT_NEXT_BUILD [unittest arguments]
Runs as root, in a mount namespace of its own (see self_update_e2e_test.py)."""

import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import self_update_e2e_test as su  # noqa: E402

LIMIT = 10  # seconds


class UnansweredHandOverTest(su.SelfUpdateTestCase):
    own_packages = su.FirstTwoPackages

    def setUp(self):
        super().setUp()
        # Passed on to the agent by dpkg, the package's scripts and the agent's init script.
        self.env["NORVANE_HANDOVER_LIMIT"] = str(LIMIT)

    def hand_overs(self):
        return [payload for kind, payload in self.channel_records()
                if kind == "UpdateMessage" and '"sender":"agent"' in payload]

    def downloads(self):
        return glob.glob(os.path.join(self.root, "tmp", "norvane_updates_*"))

    def test_a_hand_over_that_no_updater_answers_is_given_up_and_tried_again(self):
        self.install_first()
        self.assertEqual(0, self.init("tembrel", "stop")[0])
        version = self.packages.version["2"]
        self.server.set_offer(version, self.packages.path["2"], keep_offering=True)

        self.wait(lambda: self.hand_overs(), 120, "no hand-over")
        first = self.downloads()
        self.assertEqual(1, len(first))
        self.assertEqual(first[0], os.path.dirname(json.loads(self.hand_overs()[0])["path"]))
        warning = ("The updater did not answer the hand-over of version %s within %d seconds: it is given up (its "
                   "record withdrawn from the update channel, the download removed), and the version is tried again "
                   "after 30 seconds." % (version, LIMIT))
        self.wait(lambda: warning in self.log("norvane"), 60, "the hand-over is not given up")
        self.assertEqual([], self.hand_overs())
        self.assertEqual([], self.downloads())

        # Handed over again once the wait is over, from a new download.
        self.wait(lambda: self.hand_overs(), 120, "the version is not handed over again")
        second = self.downloads()
        self.assertEqual(1, len(second))
        self.assertNotEqual(first, second)
        # libcurl repeats a request at once when a kept connection turns out closed: requests within a second
        # of each other are one try.
        tries = []
        for t in self.server.attempts(version):
            if not tries or t - tries[-1] >= 1:
                tries.append(t)
        self.assertEqual(2, len(tries), tries)
        self.assertGreaterEqual(tries[1] - tries[0], LIMIT + 30)
        self.assertNotIn("marked as \"bad\"", self.log("norvane"))
        self.assert_every_line_once()


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    su.BUILDS[:] = [os.path.abspath(p) for p in sys.argv[1:4]]
    del sys.argv[1:4]
    if os.geteuid() == 0 and os.environ.get(su.NAMESPACE_MARK) is None:
        # The whole run moves into a private mount namespace; where none may be made, the test skips.
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.environ[su.NAMESPACE_MARK] = "1"
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__)] + su.BUILDS + sys.argv[1:])
        os.environ[su.NAMESPACE_MARK] = "0"
    try:
        unittest.main()
    finally:
        if su.SelfUpdateTestCase.packages_dir and not os.environ.get("NORVANE_E2E_KEEP"):
            shutil.rmtree(su.SelfUpdateTestCase.packages_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
