"""End-to-end tests of how the built agent takes in files that appear in a followed directory: a line written
in two parts to a new, empty file, and many new files at once. Both file collectors (feature "Globbing" on
and off), at their production timings.

Usage: file_intake_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import re
import resource
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
COLLECTORS = (("globbing", "1"), ("one-directory", "0"))
HALVES = re.compile(rb"line seq=(\d+) first-half second-half end=(\d+)")
PART = re.compile(rb"line seq=\d+ first-half|second-half end=\d+")


class FileIntakeTest(h.AgentTestCase):
    prefix = "norvane-intake-"

    def tearDown(self):
        super().tearDown()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def start_agent(self, globbing):
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.agent.start()
        self.agent.wait_ready()

    def restart_clean(self):
        """A fresh agent, store and receiver for the next collector."""
        if self.agent.running():
            self.assertEqual(0, self.agent.stop())
        self.tearDown()
        self.setUp()

    def frames_of(self, path):
        marker = b'filepath="%s"' % path.encode()
        with self.receiver._lock:
            return [f for f in self.receiver.messages if marker in f]

    def write_in_halves(self, path, lines):
        """An empty file appears at path; once the agent knows it, lines are appended, each in two write()
        calls 20 ms apart, 400 ms between lines, as a logger without line buffering writes them. The numbers
        of the lines whose halves could not be written within 150 ms of each other, which the agent may
        rightly take for two entries."""
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        # Past the hold of new files (400 ms): the agent has taken the empty file in.
        time.sleep(1.0)
        slow = set()
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            for seq in range(lines):
                began = time.monotonic()
                os.write(fd, b"line seq=%d first-half " % seq)
                time.sleep(0.02)
                os.write(fd, b"second-half end=%d\n" % seq)
                if time.monotonic() - began >= 0.15:
                    slow.add(seq)
                time.sleep(0.4)
        finally:
            os.close(fd)
        return slow

    def test_first_line_written_in_two_parts_to_an_empty_file_arrives_whole(self):
        # The first read of the file, from its start, must give the writer the same time for the rest of a
        # line as every later read.
        for name, globbing in COLLECTORS:
            with self.subTest(collector=name):
                self.restart_clean()
                self.start_agent(globbing)
                # A first line whose halves came too far apart proves nothing: another file is tried.
                for attempt in range(3):
                    path = os.path.join(self.watched, "a%s.log" % ("" if attempt == 0 else attempt))
                    slow = self.write_in_halves(path, 40)
                    if 0 not in slow:
                        break
                self.assertNotIn(0, slow, "the test could not write a first line in two quick halves")

                def whole():
                    return collections.Counter(int(m.group(1)) for f in self.frames_of(path)
                                               for m in [HALVES.search(f)] if m and m.group(1) == m.group(2))
                # The last line follows every piece of a line cut before it.
                h.wait_until(lambda: set(whole()) >= set(range(40)) - slow
                             or any(b"end=39" in f for f in self.frames_of(path)), timeout=60)
                pieces = [f for f in self.frames_of(path) if PART.search(f) and not HALVES.search(f)]
                counts = whole()
                self.assertEqual({n: 1 for n in range(40) if n not in slow},
                                 {n: c for n, c in counts.items() if n not in slow},
                                 "lines cut in two: %r\nagent log tail:\n%s"
                                 % (pieces[:4], self.agent.log_text()[-3000:]))
                self.assertEqual(0, self.agent.stop())

    # How fast files are taken in bounds how long the tests below wait, not what they check (speed is the
    # benchmarks' business). The ASan build pinned to two cores took in about 90 files a second with two busy
    # loops beside it, 36 a second (3,000 files in 83 s) with four, and fell behind 60 s in a CI run on two
    # busy cores while every file still arrived. The deadline allows 10 files a second; a file that is lost
    # rather than late shows as a stop: no file arriving for STALL seconds ends the wait at once.
    FILES_PER_SECOND = 10
    STALL = 60

    def files_at_once(self, globbing, count):
        """count one-line files appear at once; every line arrives once."""
        self.start_agent(globbing)
        staging = os.path.join(self.dir, "staging")
        os.makedirs(staging)
        for i in range(count):
            with open(os.path.join(staging, "f%05d.log" % i), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-1 one line\n" % (i + 1))
        # Renamed into the followed directory, one after another as fast as the file system allows.
        started = time.monotonic()
        for name in os.listdir(staging):
            os.rename(os.path.join(staging, name), os.path.join(self.watched, name))

        progress = {"files": 0, "at": time.monotonic()}

        def complete_or_stalled():
            files = len({f for f, _ in self.receiver.numbers()})
            if files > progress["files"]:
                progress.update(files=files, at=time.monotonic())
            return files >= count or time.monotonic() - progress["at"] > self.STALL
        h.wait_until(complete_or_stalled, timeout=count / self.FILES_PER_SECOND, interval=0.5)
        took = time.monotonic() - started
        counts = collections.Counter(self.receiver.numbers())
        missing = [i for i in range(1, count + 1) if counts[(i, 1)] == 0]
        self.assertEqual([], missing[:10], "%d of %d files not delivered after %.1f s, the last arrival %.1f s "
                         "before; agent log tail:\n%s" % (len(missing), count, took, time.monotonic()
                                                          - progress["at"], self.agent.log_text()[-3000:]))
        self.assertEqual([], [k for k, c in counts.items() if c > 1])
        self.assertEqual(count, len(counts))
        print("%d new files (Globbing %s) delivered in %.1f s" % (count, globbing, took), file=sys.stderr)
        self.assertEqual(0, self.agent.stop())

    def test_three_hundred_new_files_with_globbing_off(self):
        # Each file is held back for 400 ms as a possible rotated copy; the holds run side by side. Taken in
        # one after another, they took about a minute.
        self.files_at_once("0", 300)

    def test_three_thousand_new_files_with_globbing_off(self):
        # Room for a descriptor per file, as the agent asks for at start when its hard limit allows.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
        if wanted < 4096:
            self.skipTest("the hard descriptor limit (%d) leaves no room for 3,000 files" % hard)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.files_at_once("0", 3000)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    h.AgentTestCase.program = PROGRAM
    unittest.main()
