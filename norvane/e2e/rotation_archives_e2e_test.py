"""End-to-end test of rotations that the real logrotate compresses, with both file collectors (feature
"Globbing" on and off) following the README's include list *.log*: no compressed archive is read as text,
whether its name is one the collectors leave out (.xz, .zst) or not (.zstd, told by its first bytes), and every
line written arrives once.

Usage: rotation_archives_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

COLLECTORS = (("globbing", "1"), ("one-directory", "0"))
# (compressor, its name in logrotate's compressext)
COMPRESSIONS = (("xz", ".xz"), ("zstd", ".zst"), ("zstd", ".zstd"))
ROTATIONS = 6
SIGNATURE_LINE = "begins with the signature of "


class CompressedRotationTest(h.AgentTestCase):
    prefix = "norvane-archives-"

    def tearDown(self):
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def start_afresh(self, globbing):
        """Starts again in a new directory, following *.log* with the collector chosen, at debug level."""
        if self.agent.running():
            self.assertEqual(0, self.agent.stop())
        self.tearDown()
        self.setUp()
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*",
                       extra="\n[logging]\ndebug_level = 1\n")
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.start()
        self.agent.wait_ready()

    def logrotate(self, path, compressor, extension):
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 5\n  create\n  compress\n  compresscmd %s\n  uncompresscmd %s\n"
                    "  compressoptions -1\n  compressext %s\n  missingok\n}\n"
                    % (path, shutil.which(compressor), shutil.which(compressor), extension))
        subprocess.run(["logrotate", "-f", "-s", os.path.join(self.dir, "state"), conf], check=True)

    def wait_for(self, expected):
        arrived = h.wait_until(lambda: set(self.receiver.numbers()) >= expected, timeout=60)
        self.assertTrue(arrived, "%d lines missing; agent log tail:\n%s"
                        % (len(expected - set(self.receiver.numbers())), self.agent.log_text()[-3000:]))

    def test_archives_are_not_read_as_text(self):
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is missing")
        figures = []
        for compressor, extension in COMPRESSIONS:
            if shutil.which(compressor) is None:
                print("%s is missing: skipped" % compressor, file=sys.stderr)
                continue
            for name, globbing in COLLECTORS:
                with self.subTest(collector=name, compressext=extension):
                    self.start_afresh(globbing)
                    live = os.path.join(self.watched, "app.log")
                    writer = h.NumberedWriter(live, padding=40)
                    for _ in range(ROTATIONS):
                        # Rotated once the agent has read what was written: the archive's content has arrived.
                        writer.write(20)
                        self.wait_for({(1, n) for n in range(1, writer.count + 1)})
                        self.logrotate(live, compressor, extension)
                    archives = [f for f in os.listdir(self.watched) if f.endswith(extension)]
                    self.assertEqual(5, len(archives), archives)
                    # A file created after the last archive is handled after it.
                    h.NumberedWriter(os.path.join(self.watched, "marker.log"), file_id=2).write(1)
                    self.wait_for({(2, 1)})

                    texts = [m for m in self.receiver.messages if not h.NUMBER.search(m)]
                    counts = collections.Counter(self.receiver.numbers())
                    figures.append("%s %s, %s: %d messages without a line of the files (%d rotations)"
                                   % (compressor, extension, name, len(texts), ROTATIONS))
                    self.assertEqual([], texts[:3], figures[-1])
                    self.assertEqual({(1, n): 1 for n in range(1, writer.count + 1)},
                                     {k: c for k, c in counts.items() if k[0] == 1})
                    if extension == ".zstd":
                        # Told by its first bytes, each archive once.
                        self.assertEqual(ROTATIONS, self.agent.log_text().count(SIGNATURE_LINE + "zstd"),
                                         self.agent.log_text()[-3000:])
                    self.assertEqual(0, self.agent.stop())
        print("\n".join(figures), file=sys.stderr)


if __name__ == "__main__":
    h.AgentTestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main()
