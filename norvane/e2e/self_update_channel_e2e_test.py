"""End-to-end tests of the update channel's file going away under the running agent and updater: the package
of this build installed with dpkg into a private root, both daemons started by its init scripts, as in
self_update_e2e_test.py (whose harness this uses), and the channel file update.dat in the agent's data
directory removed, or replaced by a directory for a while. Both sides must open the channel again at its
path, and the next offer of a newer package must be installed.

Usage: self_update_channel_e2e_test.py BUILD_DIR NEXT_BUILD [unittest arguments]
  BUILD_DIR is the CMake build directory; NEXT_BUILD holds the programs of the next build number.

Runs as root, in a mount namespace of its own (see self_update_e2e_test.py)."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import self_update_e2e_test as su  # noqa: E402

# What each side logs when the file it holds is gone or replaced, and while the path holds no file.
REOPENING = "; opening the channel again."
UNAVAILABLE = "The update channel cannot be opened: "


class ChannelTestCase(su.SelfUpdateTestCase):
    own_packages = su.FirstTwoPackages

    def channel(self):
        return os.path.join(self.root, "var/lib/kelvane-agent/update.dat")

    def assert_upgraded_and_nothing_removed_unanswered(self):
        self.upgrade_to("2", timeout=120)
        self.assertNotIn("Removing the message", self.log("tembrel"))
        self.assertNotIn("Removing the message", self.log("norvane"))
        self.wait(lambda: not self.updater_reports(), 30, "the agent leaves the updater's report unread")


class RemovedChannelTest(ChannelTestCase):
    def test_the_channel_file_removed_is_made_again_and_the_next_offer_installed(self):
        self.install_first()
        os.remove(self.channel())
        # Offered at once: the agent's hand-over may be the first to find the file gone.
        self.assert_upgraded_and_nothing_removed_unanswered()
        self.assertIn(REOPENING, self.log("tembrel"))
        self.assertIn(REOPENING, self.log("norvane"))


class DirectoryInPlaceOfTheChannelTest(ChannelTestCase):
    def test_a_directory_in_place_of_the_channel_file_is_reported_and_the_next_offer_installed(self):
        self.install_first()
        os.remove(self.channel())
        os.mkdir(self.channel())
        self.wait(lambda: UNAVAILABLE in self.log("tembrel") and UNAVAILABLE in self.log("norvane"), 30,
                  "the directory in place of the channel is not reported by both sides")
        os.rmdir(self.channel())
        self.assert_upgraded_and_nothing_removed_unanswered()
        self.assertTrue(os.path.isfile(self.channel()))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    su.BUILDS = [os.path.abspath(p) for p in sys.argv[1:3]]
    del sys.argv[1:3]
    if os.geteuid() == 0 and os.environ.get(su.NAMESPACE_MARK) is None:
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
