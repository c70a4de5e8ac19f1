"""End-to-end test of "stop" in the init scripts of the agent and the updater: a daemon removes its pid
file a moment before its process ends, and "stop" returns only once the process has ended (a package
removal that follows must find no daemon of its files running). Each script runs from a private root (as
under dpkg --root, every path is taken under it), with a stand-in daemon at the program's place: a copy of
the system's shell running a script that, on SIGTERM, removes its pid file and then runs on until the test
lets it end.

Usage: init_stop_e2e_test.py <path of the norvane program, unused> [unittest arguments]"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import agent_harness as h

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SETTINGS = os.path.join(SOURCE, "packaging", "default-norvaned")

# Arguments: the pid file and a directory for the marks it leaves and the test's release.
STAND_IN = """
pid_file=$1 marks=$2
trap 'rm -f "$pid_file"; : > "$marks/terminated"
      until [ -e "$marks/release" ]; do sleep 0.05; done; exit 0' TERM
echo $$ > "$pid_file"
: > "$marks/ready"
while :; do sleep 1 & wait $!; done
"""


def runs_under(pid, path):
    try:
        return os.readlink("/proc/%d/exe" % pid) == path
    except OSError:
        return False


class InitScriptStopTest(unittest.TestCase):
    SCRIPTS = [("norvaned", "norvane"), ("tembrel", "tembrel")]

    def set_up_root(self, script, program, settings_lines):
        root = tempfile.mkdtemp(prefix="norvane-init-stop-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        for directory in ("etc/init.d", "etc/default", "usr/lib/kelvane-agent", "var/run/norvane", "marks"):
            os.makedirs(os.path.join(root, directory))
        shutil.copy(os.path.join(SOURCE, "packaging", "init.d", script), os.path.join(root, "etc/init.d"))
        with open(SETTINGS) as f:
            settings = f.read()
        with open(os.path.join(root, "etc/default/norvaned"), "w") as f:
            f.write(settings + "".join(line + "\n" for line in settings_lines))
        program_path = os.path.join(os.path.realpath(root), "usr/lib/kelvane-agent", program)
        shutil.copy("/bin/sh", program_path)
        return root, program_path

    def start_stand_in(self, root, program_path):
        pid_file = os.path.join(root, "var/run/norvane", os.path.basename(program_path) + ".pid")
        marks = os.path.join(root, "marks")
        daemon = subprocess.Popen([program_path, "-c", STAND_IN, "stand-in", pid_file, marks],
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)  # does nothing once the daemon has ended
        self.wait_for(lambda: os.path.exists(os.path.join(marks, "ready")), "the stand-in does not start")
        self.assertTrue(runs_under(daemon.pid, program_path))
        return daemon, pid_file, marks

    def wait_for(self, condition, message):
        # A guard against a hang, not a measure: each condition comes within moments.
        self.assertTrue(h.wait_until(condition, timeout=120), message)

    def stop(self, root, script):
        return subprocess.Popen([os.path.join(root, "etc/init.d", script), "stop"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_stop_returns_once_the_daemon_has_ended_not_when_its_pid_file_is_gone(self):
        for script, program in self.SCRIPTS:
            with self.subTest(script):
                root, program_path = self.set_up_root(script, program, [])
                daemon, pid_file, marks = self.start_stand_in(root, program_path)
                stop = self.stop(root, script)
                self.wait_for(lambda: os.path.exists(os.path.join(marks, "terminated")), "no SIGTERM")
                self.assertFalse(os.path.exists(pid_file))
                # The pid file is gone, the daemon still runs: the script waits on.
                self.assertIsNone(stop.poll())
                self.assertTrue(runs_under(daemon.pid, program_path))
                open(os.path.join(marks, "release"), "w").close()
                output = stop.communicate(timeout=120)[0]
                self.assertEqual(0, stop.returncode, output)
                self.assertFalse(runs_under(daemon.pid, program_path), "stop returned while the daemon ran")
                self.assertEqual(0, daemon.wait(timeout=120))

    def test_a_daemon_that_runs_on_without_its_pid_file_is_reported_after_the_stop_time_limit(self):
        for script, program in self.SCRIPTS:
            with self.subTest(script):
                root, program_path = self.set_up_root(script, program, ["STOP_TIMEOUT=1"])
                daemon, pid_file, marks = self.start_stand_in(root, program_path)
                stop = self.stop(root, script)
                output = stop.communicate(timeout=120)[0]
                self.assertEqual(1, stop.returncode, output)
                self.assertIn("(pid %d) did not stop within 1 seconds." % daemon.pid, output)
                self.assertTrue(os.path.exists(os.path.join(marks, "terminated")))
                self.assertFalse(os.path.exists(pid_file))
                self.assertTrue(runs_under(daemon.pid, program_path))


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
