"""End-to-end tests of a restart of the system during the minute the updater watches a newly installed agent:
the package of this build installed into a private dpkg root as in self_update_e2e_test.py (whose harness
this uses), the next build's package offered and installed, and while the updater watches the new agent
both daemons are killed (-9) and what a boot empties is removed: the temporary directory with the agent's
download, the pid files and the update channel's semaphore. The boot then starts the agent's init script
before the updater's, as the init order does.

The updater resumes the upgrade from the package it installed from, kept in its own directory: the new
agent that the boot started is watched anew and the upgrade completes. When that package is gone too, the
upgrade is rolled back: the new agent is stopped before the files are restored, the restored agent runs from
its own program file, reads the failure and marks the version, and the updater's log says what dpkg still
lists.

A restart between the agent's hand-over and the updater's answer (the updater stopped with SIGSTOP, as a
slow one on a busy host, so that the hand-over waits) leaves a record whose package the boot removed: the
updater drops it without an answer, and the version, offered again after the boot, is downloaded anew,
installed and completed, never marked bad.

Usage: self_update_restart_e2e_test.py BUILD_DIR NEXT_BUILD NEXT_NEXT_BUILD [unittest arguments]
Runs as root, in a mount namespace of its own (see self_update_e2e_test.py)."""

import glob
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import self_update_e2e_test as su  # noqa: E402


class RestartTestCase(su.SelfUpdateTestCase):
    # The updater watches the new agent for its own minute, within which the system restarts.
    agent_watch = None

    def upgrade_and_restart(self, keep_held_package):
        """Installs package "2" over "1", restarts the system while the updater watches the new agent and
        boots it; returns the log of the updater before the restart and the pid of the agent the boot
        started."""
        self.install_first()
        version = self.packages.version["2"]
        self.server.set_offer(version, self.packages.path["2"], keep_offering=True)
        self.wait(lambda: self.installed() == "install ok installed " + version and
                  "Watching the upgraded agent" in self.log("tembrel"), 180, "the new agent is not watched")
        self.assertTrue(self.server.reported(version))
        self.assertTrue(os.path.isfile(self.state("installing.deb")))
        self.assertNotIn("Upgrade completed successfully", self.log("tembrel"))

        self.power_cut()
        before = self.log("tembrel")
        self.assertTrue(glob.glob(os.path.join(self.root, "tmp", "norvane_updates_*")))
        self.empty_what_a_boot_empties()
        if not keep_held_package:
            os.remove(self.state("installing.deb"))

        # The boot: the agent first, then the updater, which watches the new agent for a shorter time here.
        self.assertEqual(0, self.init("norvaned", "start")[0])
        agent = self.pid("norvane")
        self.env["TEMBREL_AGENT_WATCH"] = "5"
        self.assertEqual(0, self.init("tembrel", "start")[0])
        self.agent_log_at_boot = len(self.log("norvane"))
        return before, agent

    def power_cut(self):
        """Kills both daemons (-9), stopped ones included."""
        for pid in self._daemons():
            os.kill(pid, signal.SIGKILL)
        self.wait(lambda: not self._daemons(), 30, "the daemons do not end")

    def empty_what_a_boot_empties(self):
        """Removes the temporary directory's entries, the pid files and the update channel's semaphore."""
        tmp = os.path.join(self.root, "tmp")
        for entry in os.listdir(tmp):
            path = os.path.join(tmp, entry)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
        for path in glob.glob(os.path.join(self.root, "var/run/norvane/*.pid")):
            os.remove(path)
        channel = os.path.join(os.path.realpath(self.root), "var/lib/kelvane-agent/update.dat")
        for path in glob.glob("/dev/shm/sem.*" + channel.replace("/", "|")):
            os.remove(path)

    def after(self, before):
        """What the updater logged since the boot."""
        return self.log("tembrel")[len(before):]

    def assert_runs_from_its_file(self, pid):
        exe = os.readlink("/proc/%d/exe" % pid)
        self.assertEqual(os.path.realpath(os.path.join(self.root, "usr/lib/kelvane-agent/norvane")), exe)

    def assert_no_line_lost(self):
        self.writer.stop()
        total = self.writer.count
        self.wait(lambda: all(self.server.delivered_counts()[n] for n in range(1, total + 1)), 120,
                  "not every one of %d lines delivered" % total)


class GoodUpgradeRestartTest(RestartTestCase):
    def test_the_upgrade_is_resumed_from_the_kept_package_and_completes(self):
        before, agent = self.upgrade_and_restart(keep_held_package=True)
        version = self.packages.version["2"]
        self.wait(lambda: "Upgrade completed successfully" in self.after(before), 120, "no completion logged")
        log = self.after(before)
        self.assertIn("is gone; the upgrade is resumed from " + self.state("installing.deb"), log)
        self.assertNotIn("Rolling back", log)
        # The agent that the boot started is the one that was watched.
        self.assertEqual(agent, self.pid("norvane"))
        self.assert_runs_from_its_file(agent)
        self.assertEqual("install ok installed " + version, self.installed())
        self.wait(lambda: not glob.glob(self.state("backups/norvane_backup_*")), 30, "the backup stays")
        self.assert_kept("2")
        self.wait(lambda: not self.updater_reports(), 30, "the agent leaves the updater's report unread")
        self.assertNotIn("to black list", self.log("norvane"))
        self.assert_no_line_lost()


class RollbackUnderTheNewAgentRestartTest(RestartTestCase):
    def test_the_new_agent_is_stopped_before_the_rollback_and_the_version_stays_marked(self):
        before, agent = self.upgrade_and_restart(keep_held_package=False)
        old, new = self.packages.version["1"], self.packages.version["2"]
        agent_log = self.agent_log_at_boot
        self.wait(lambda: "Rollback completed successfully" in self.after(before), 120, "no rollback")
        self.assertIn("The interrupted upgrade did not complete", self.after(before))
        # The new agent was stopped; the restored one runs from its own program file and reports its version.
        self.wait(lambda: self.pid("norvane") not in (None, agent) and self.init("norvaned", "status")[0] == 0,
                  60, "the restored agent does not run")
        self.wait(lambda: not os.path.exists("/proc/%d" % agent), 30, "the new agent still runs")
        since = time.monotonic()
        self.wait(lambda: self.server.reported(old, since), 60, "the restored agent does not report")
        self.assert_runs_from_its_file(self.pid("norvane"))
        # It reads the failure and marks the version in its own store: offered again, it is not downloaded.
        self.wait(lambda: "Adding the package with version [%s] to black list" % new in
                  self.log("norvane")[agent_log:], 60, "the version is not marked bad")
        downloads = len(self.server.attempts(new))
        self.assertFalse(h.wait_until(lambda: len(self.server.attempts(new)) > downloads, timeout=15),
                         self.logs())
        # No kept package of the version that runs: dpkg still lists the failed version, and the log says so.
        self.assertEqual("install ok installed " + new, self.installed())
        self.wait(lambda: ("The package tool still lists kelvane-agent %s (\"install ok installed\"), while the "
                           "files and the agent are those of the version %s." % (new, old)) in self.after(before),
                  30, "what dpkg lists is not logged")
        self.assert_no_line_lost()


class HandOverRestartTest(RestartTestCase):
    # The upgrade after the boot is watched for the shortened time.
    agent_watch = 5

    def test_a_hand_over_left_unanswered_by_a_restart_is_dropped_and_the_version_installed_after_the_boot(self):
        self.install_first()
        version = self.packages.version["2"]
        # The updater, slow to answer on a busy host, has not read the hand-over when the power goes.
        os.kill(self.pid("tembrel"), signal.SIGSTOP)
        self.server.set_offer(version, self.packages.path["2"], keep_offering=True)
        self.wait(lambda: any(kind == "UpdateMessage" and '"status":1' in payload
                              for kind, payload in self.channel_records()), 120, "no hand-over")
        handed_over = glob.glob(os.path.join(self.root, "tmp", "norvane_updates_*", "*.deb"))
        self.assertEqual(1, len(handed_over))
        self.power_cut()
        before = self.log("tembrel")
        self.empty_what_a_boot_empties()

        # The boot, the offer still on: the agent first, then the updater.
        self.assertEqual(0, self.init("norvaned", "start")[0])
        self.assertEqual(0, self.init("tembrel", "start")[0])
        dropped = ("The package %s that the agent handed over for version %s is gone (a restart of the system "
                   "empties the temporary directory): nothing was installed, and the hand-over is dropped."
                   % (handed_over[0], version))
        self.wait(lambda: dropped in self.after(before) or "Upgrade failed" in self.after(before), 120,
                  "the hand-over left by the restart is not handled")
        self.assertNotIn("Upgrade failed", self.after(before))

        # Offered again, the version is downloaded anew, installed and completed, and never marked bad.
        self.wait(lambda: "Upgrade completed successfully" in self.after(before), 300, "no completion logged")
        self.assertEqual("install ok installed " + version, self.installed())
        self.wait(lambda: self.server.reported(version), 60, "the new agent does not report")
        self.wait(lambda: not self.updater_reports(), 30, "the agent leaves the updater's report unread")
        agent = self.log("norvane")
        self.assertNotIn("to black list", agent)
        self.assertNotIn("marked as \"bad\"", agent)
        self.assertNotIn("Upgrade failed", self.after(before))
        self.assertNotIn("Rolling back", self.after(before))


if __name__ == "__main__":
    su.main()
