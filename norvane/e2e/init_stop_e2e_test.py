"""End-to-end test of "stop" in the init scripts of the agent and the updater: a daemon removes its pid
file a moment before its process ends, and "stop" returns only once the process has ended (a package
removal that follows must find no daemon of its files running), also when the daemon's program file was
replaced under it (an upgrade) and when it takes longer to end than a tenth of the time limit. Each script
runs from a private root (as under dpkg --root, every path is taken under it), with a stand-in daemon at the
program's place: a copy of the system's shell running a script that, on SIGTERM, removes its pid file and
then runs on for its delay and until the test lets it end.

Usage: init_stop_e2e_test.py <path of the norvane program, unused> [unittest arguments]"""

import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import agent_harness as h

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SETTINGS = os.path.join(SOURCE, "packaging", "default-norvaned")

# Arguments: the pid file, a directory for the marks it leaves and the test's release, and the seconds it
# runs on after SIGTERM at least.
STAND_IN = """
pid_file=$1 marks=$2 delay=$3
trap 'rm -f "$pid_file"; : > "$marks/terminated"; sleep "$delay"
      until [ -e "$marks/release" ]; do sleep 0.05; done; exit 0' TERM
echo $$ > "$pid_file"
: > "$marks/ready"
while :; do sleep 1 & wait $!; done
"""


def runs_under(pid, path):
    """Whether the process runs the program file at path, or the one that was there before it was replaced."""
    try:
        return os.readlink("/proc/%d/exe" % pid) in (path, path + " (deleted)")
    except OSError:
        return False


def default_stop_timeout():
    with open(SETTINGS) as f:
        for line in f:
            if line.startswith("STOP_TIMEOUT="):
                return int(line.split("=", 1)[1])
    raise AssertionError("no STOP_TIMEOUT in " + SETTINGS)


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

    def start_stand_in(self, root, program_path, delay=0):
        pid_file = os.path.join(root, "var/run/norvane", os.path.basename(program_path) + ".pid")
        marks = os.path.join(root, "marks")
        daemon = subprocess.Popen([program_path, "-c", STAND_IN, "stand-in", pid_file, marks, str(delay)],
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)  # does nothing once the daemon has ended
        self.wait_for(lambda: os.path.exists(os.path.join(marks, "ready")), "the stand-in does not start")
        self.assertTrue(runs_under(daemon.pid, program_path))
        return daemon, pid_file, marks

    def wait_for(self, condition, message):
        # A guard against a hang, not a measure: each condition comes within moments.
        self.assertTrue(h.wait_until(condition, timeout=120), message)

    def init_script(self, root, script, action):
        return subprocess.Popen([os.path.join(root, "etc/init.d", script), action], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    # (case, whether the program file is replaced under the running daemon, the seconds the daemon runs on
    # after SIGTERM at least). Under the default time limit, which a slow end beyond a tenth of it must not
    # reach.
    STOP_CASES = [
        ("pid file gone first", False, 0),
        ("program file replaced", True, 0),
        ("ends slowly", False, default_stop_timeout() // 10 + 2),
    ]

    def test_stop_returns_once_the_daemon_has_ended_not_when_its_pid_file_is_gone(self):
        for (case, replaced, delay), (script, program) in itertools.product(self.STOP_CASES, self.SCRIPTS):
            with self.subTest(case=case, script=script):
                root, program_path = self.set_up_root(script, program, [])
                daemon, pid_file, marks = self.start_stand_in(root, program_path, delay)
                if replaced:
                    # As an upgrade puts the new program in place: a new file renamed over the old one.
                    shutil.copy("/bin/sh", program_path + ".new")
                    os.rename(program_path + ".new", program_path)
                    self.assertTrue(os.readlink("/proc/%d/exe" % daemon.pid).endswith(" (deleted)"))
                status = self.init_script(root, script, "status")
                output = status.communicate(timeout=120)[0]
                self.assertEqual(0, status.returncode, output)
                self.assertIn("is running (pid %d)." % daemon.pid, output)
                stop = self.init_script(root, script, "stop")
                terminated = os.path.join(marks, "terminated")
                self.wait_for(lambda: os.path.exists(terminated) or stop.poll() is not None, "no SIGTERM")
                if not os.path.exists(terminated):
                    self.fail("stop returned without SIGTERM: " + stop.communicate()[0])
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
                stop = self.init_script(root, script, "stop")
                output = stop.communicate(timeout=120)[0]
                self.assertEqual(1, stop.returncode, output)
                self.assertIn("(pid %d) did not stop within 1 seconds." % daemon.pid, output)
                self.assertTrue(os.path.exists(os.path.join(marks, "terminated")))
                self.assertFalse(os.path.exists(pid_file))
                self.assertTrue(runs_under(daemon.pid, program_path))


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
