"""End-to-end test of the switch OSTREL_AGENT_GLOBBING as the built agent reads it from its environment: with
"0" a section with a wildcard directory is warned about and collects nothing while a plain section is read
by the one-directory collector; by default both are read, without the warning.

Usage: globbing_switch_e2e_test.py <path of the norvane program> [unittest arguments]"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

WARNING = ("Section [filelog|wild] lists several directories or a wildcard in 'directory', which only the "
           "wildcard file collector reads; the agent's environment has switched it off")


class GlobbingSwitchTest(h.AgentTestCase):
    prefix = "norvane-globbing-switch-"

    def tearDown(self):
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def test_switched_off_wildcard_section_is_warned_about_and_collects_nothing(self):
        for name, value, globbing in (("switched off", "0", False), ("default", None, True)):
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                wild = os.path.join(self.dir, "wild-a")
                os.makedirs(wild)
                with open(os.path.join(self.data, "norvane.ini"), "a") as f:
                    f.write("\n[filelog|wild]\ndirectory = %s\ninclude = *.log\n"
                            % os.path.join(self.dir, "wild-*"))
                if value is not None:
                    os.environ["OSTREL_AGENT_GLOBBING"] = value
                self.agent.start()
                # Every section has started (files present before a first start are read from their end).
                self.assertTrue(h.wait_until(lambda: "Started filelog" in self.agent.log_text(), timeout=60),
                                self.agent.log_text()[-3000:])
                # The wildcard section's line is written first: read, it comes about when the other does.
                with open(os.path.join(wild, "a.log"), "w") as f:
                    f.write("2026-12-13T10:00:00Z host app: seq-2-1 wildcard section\n")
                with open(os.path.join(self.watched, "a.log"), "w") as f:
                    f.write("2026-12-13T10:00:00Z host app: seq-1-1 plain section\n")
                expected = {(1, 1), (2, 1)} if globbing else {(1, 1)}
                self.assertTrue(h.wait_until(lambda: set(self.receiver.numbers()) >= expected, timeout=60),
                                self.agent.log_text()[-3000:])
                self.assertEqual(0, self.agent.stop())
                self.assertEqual(sorted(expected), sorted(self.receiver.numbers()))
                log = self.agent.log_text()
                (self.assertNotIn if globbing else self.assertIn)(WARNING, log, log[-3000:])


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
