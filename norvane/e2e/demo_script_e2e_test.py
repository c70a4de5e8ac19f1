"""End-to-end test of the README's demo (scripts/run-agent.sh) started without a terminal, as a container or a
service manager starts it: the receiver shows every line from 1, and SIGTERM or SIGINT to the script alone stops
the agent in order and leaves nothing of the demo running.

Usage: demo_script_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECEIVED = re.compile(r"^receiver got: <14>1 \S+ \S+ - - - \[norvane@5287 filepath=\"[^\"]*/demo\.log\"\] "
                      "\ufeff\\S+ demo-app\\[\\d+\\]: demo line number (\\d+)$")


def session_members(sid):
    """The processes of a session, by pid."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            members.append(int(name))
    return members


class DemoScriptTest(unittest.TestCase):
    program = None

    def setUp(self):
        # A build directory of its own: the script takes the agent from it and keeps its demo there.
        self.build = tempfile.mkdtemp(prefix="norvane-demo-")
        self.addCleanup(shutil.rmtree, self.build, ignore_errors=True)
        self.addCleanup(h.remove_channel_semaphores, self.build)
        os.makedirs(os.path.join(self.build, "norvane", "daemon"))
        os.symlink(self.program, os.path.join(self.build, "norvane", "daemon", "norvane"))

    def run_demo(self):
        """Starts the demo in a session of its own with /dev/null as its input and SIGINT and SIGTERM at their
        defaults, as a service manager would; returns the script's process and the path of its output."""
        output_path = os.path.join(self.build, "demo.out")
        env = dict(os.environ, BUILD_DIR=self.build, NORVANE_DEMO_PORT=str(h.free_port()))
        with open(output_path, "wb") as output:
            script = subprocess.Popen(["env", "--default-signal=INT,TERM", "bash", "scripts/run-agent.sh"],
                                      cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.end_session, script.pid)
        return script, output_path

    def end_session(self, sid):
        for pid in session_members(sid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def test_signal_to_the_script_stops_the_agent_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                script, output_path = self.run_demo()

                def received():
                    with open(output_path, "rb") as f:
                        return [RECEIVED.match(line) for line in f.read().decode("utf-8", "replace").splitlines()
                                if line.startswith("receiver got: ")]
                # Its input ended before it started: it still follows the file and sends each line.
                if not h.wait_until(lambda: len(received()) >= 3 or script.poll() is not None, timeout=300):
                    self.fail("no third line arrived")
                self.assertIsNone(script.poll(), "the demo ended by itself")
                script.send_signal(sig)
                self.assertEqual(0, script.wait(timeout=300))

                lines = received()
                self.assertTrue(all(lines), lines)
                numbers = [int(m.group(1)) for m in lines]
                self.assertEqual(list(range(1, len(numbers) + 1)), numbers)
                log = h.log_text(os.path.join(self.build, "demo", "log"))
                self.assertEqual(1, log.count("AgentDaemon stopped successfully"), log[-2000:])
                self.assertEqual([], session_members(script.pid))
                shutil.rmtree(os.path.join(self.build, "demo"))


if __name__ == "__main__":
    DemoScriptTest.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
