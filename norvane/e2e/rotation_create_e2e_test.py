"""End-to-end test of `create` rotation by the real logrotate with the globbing file collector (the default)
when the agent falls behind it: the creation of the log is handled only after logrotate renamed it out of the
section's filter, and its rename more than a second after that, once the next rotation moved the file on. The
file is read once. The descriptor fault library, preloaded, holds the agent's handler of each of the two at
the log line it begins with, while the test rotates.

Usage: rotation_create_e2e_test.py <path of the norvane program> [unittest arguments]
The descriptor fault library is taken from the program's directory."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
from rotation_harness import LOGROTATE, RotationTestCase, line  # noqa: E402

# How long a file out of view stays quiet before its reader may go (kOutOfViewQuiet).
OUT_OF_VIEW_QUIET = 1.0


class CreateRotationBehindTest(RotationTestCase):
    prefix = "norvane-create-"

    def start_held(self):
        """Starts the agent (globbing collector, *.log) with the fault library preloaded; at debug level 1 no
        line that a hold waits for is left out by the rate limit, and the log tells what the handlers did."""
        self.stall = os.path.join(self.dir, "stall")
        env = h.preloaded_environment(self.program, NORVANE_STALL_WRITE=self.stall, OSTREL_AGENT_GLOBBING="1")
        h.write_config(self.data, self.receiver.port, self.watched, extra="\n[logging]\ndebug_level = 1\n")
        self.agent = h.Agent(self.program, self.data, self.logs, env=env)
        self.agent.start()
        self.agent.wait_ready()

    def hold_at(self, text):
        """The agent's thread that next logs a line ending in `text` waits there until `release`."""
        with open(self.stall + ".tmp", "w") as f:
            f.write(text + "\n")
        os.rename(self.stall + ".tmp", self.stall)

    def wait_held(self, what):
        self.assertTrue(h.wait_until(lambda: os.path.exists(self.stall + ".held"), timeout=120),
                        "the agent never began on %s; agent log tail:\n%s" % (what, self.agent.log_text()[-3000:]))
        return time.monotonic()

    def release(self):
        os.unlink(self.stall + ".held")

    def append(self, path, first, last):
        with open(path, "a") as f:
            f.write("".join(line(1, n) for n in range(first, last + 1)))

    @unittest.skipIf(LOGROTATE is None, "logrotate is not installed")
    def test_a_file_renamed_before_its_creation_is_handled_is_read_once_when_its_rename_comes_late(self):
        # 1,000 lines in create.log (F1); its creation reaches the handler 400 ms later (the copy-and-truncate
        # stage holds it), and the handler is held as it begins. logrotate renames F1 to create.log.1, out of
        # *.log, and creates the next create.log (F2, 500 lines). The creation's handler, let go, finds F1 by
        # its inode under create.log.1 and reads it from its start; its reader stays while the file may grow.
        # The rename's handler is held as it begins, while the next rotation moves F1 on to create.log.2 and
        # F1 stays quiet for longer than its reader is kept; let go, the handler finds F1's reader quiet
        # under a name that holds another file. F1 is read once, and its reader goes in the end.
        live = os.path.join(self.watched, "create.log")
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 100\n  create\n  missingok\n  nocompress\n}\n" % live)
        state = os.path.join(self.dir, "logrotate.state")
        self.start_held()

        self.hold_at("A new log file came into vision: " + live)
        self.append(live, 1, 1000)
        f1 = os.stat(live).st_ino
        self.wait_held("the creation of create.log")
        subprocess.run([LOGROTATE, "-f", "-s", state, conf], check=True)
        self.append(live, 1001, 1500)
        self.hold_at("A log file went out of vision: " + live)
        self.release()

        held = self.wait_held("the rename of create.log")
        subprocess.run([LOGROTATE, "-f", "-s", state, conf], check=True)
        self.append(live, 1501, 1800)
        self.assertEqual(f1, os.stat(live + ".2").st_ino)
        # F1's reader was made before the handler was held: the agent's own quiet time from then is a minimum,
        # not a limit.
        time.sleep(max(0.0, held + OUT_OF_VIEW_QUIET + 0.2 - time.monotonic()))
        self.release()

        self.wait_for_lines(1800)
        self.assert_each_once({1: 1800})
        def rotated(target):
            return target.startswith(live + ".")
        self.assertTrue(h.wait_until(lambda: not self.agent.files_held(rotated), timeout=60),
                        "still held: %s; agent log tail:\n%s"
                        % (self.agent.files_held(rotated), self.agent.log_text()[-3000:]))
        self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
