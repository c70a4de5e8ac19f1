"""End-to-end test of the agent's init script and its settings file: which feature switches
(OSTREL_AGENT_<FEATURE>) and which time limit of a hand-over (NORVANE_HANDOVER_LIMIT) reach the agent's
environment. The package's own init script runs from a private
root (as under dpkg --root, every path is taken under it), with the package's settings file edited as an
operator would, and a stand-in program in place of the agent that records the environment it is started
with.

Usage: init_switches_e2e_test.py <path of the norvane program, unused> [unittest arguments]

Runs as root (the script gives the agent's files to its user); skips otherwise."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INIT_SCRIPT = os.path.join(SOURCE, "packaging", "init.d", "norvaned")
SETTINGS = os.path.join(SOURCE, "packaging", "default-norvaned")

# Writes the environment it was started with, one entry a line, and ends as a started daemon does.
STAND_IN = """#!/bin/sh
env > "$(dirname "$0")/environment"
"""


@unittest.skipUnless(os.geteuid() == 0, "the init script gives the agent's files to its user: needs root")
class InitScriptSwitchesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="norvane-init-switches-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        for directory in ("etc/init.d", "etc/default", "usr/lib/kelvane-agent", "var/run/norvane",
                          "var/lib/kelvane-agent", "var/log/kelvane-agent"):
            os.makedirs(os.path.join(self.root, directory))
        shutil.copy(INIT_SCRIPT, os.path.join(self.root, "etc/init.d/norvaned"))
        program = os.path.join(self.root, "usr/lib/kelvane-agent/norvane")
        with open(program, "w") as f:
            f.write(STAND_IN)
        os.chmod(program, 0o755)

    def start(self, settings_lines, caller_env):
        with open(SETTINGS) as f:
            settings = f.read()
        with open(os.path.join(self.root, "etc/default/norvaned"), "w") as f:
            f.write(settings + "".join(line + "\n" for line in settings_lines))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(caller_env)
        result = subprocess.run([os.path.join(self.root, "etc/init.d/norvaned"), "start"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=60)
        self.assertEqual(0, result.returncode, result.stdout)
        with open(os.path.join(self.root, "usr/lib/kelvane-agent/environment")) as f:
            entries = f.read().splitlines()
        return sorted(entry for entry in entries if entry.startswith(("OSTREL_AGENT_", "NORVANE_HANDOVER_LIMIT=")))

    def test_the_switches_of_the_settings_file_reach_the_agent_exported_or_not(self):
        cases = [
            ("the package's file as it is", [], {}, []),
            ("set without export", ["OSTREL_AGENT_SCRIPTEDINPUT=1"], {}, ["OSTREL_AGENT_SCRIPTEDINPUT=1"]),
            ("exported", ["export OSTREL_AGENT_GLOBBING=0"], {}, ["OSTREL_AGENT_GLOBBING=0"]),
            ("all three", ["OSTREL_AGENT_ALL_FEATURES_ENABLED=on", "OSTREL_AGENT_GLOBBING=off",
                           "OSTREL_AGENT_SCRIPTEDINPUT=1"],
             {}, ["OSTREL_AGENT_ALL_FEATURES_ENABLED=on", "OSTREL_AGENT_GLOBBING=off",
                  "OSTREL_AGENT_SCRIPTEDINPUT=1"]),
            ("the caller's environment does not reach it", [], {"OSTREL_AGENT_SCRIPTEDINPUT": "1"}, []),
            ("the settings file wins over the caller", ["OSTREL_AGENT_GLOBBING=1"],
             {"OSTREL_AGENT_GLOBBING": "0"}, ["OSTREL_AGENT_GLOBBING=1"]),
            # The time limit of a hand-over, which the updater and the tests pass in the environment.
            ("hand-over limit set without export", ["NORVANE_HANDOVER_LIMIT=60"], {},
             ["NORVANE_HANDOVER_LIMIT=60"]),
            ("hand-over limit exported", ["export NORVANE_HANDOVER_LIMIT=60"], {}, ["NORVANE_HANDOVER_LIMIT=60"]),
            ("hand-over limit of the caller", [], {"NORVANE_HANDOVER_LIMIT": "30"}, ["NORVANE_HANDOVER_LIMIT=30"]),
        ]
        for label, settings_lines, caller_env, expected in cases:
            with self.subTest(label):
                self.assertEqual(expected, self.start(settings_lines, caller_env))


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
