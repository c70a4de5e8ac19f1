"""End-to-end tests of the built agent under a limit of open file descriptors: more followed files than
descriptors, with both file collectors (feature "Globbing" on and off).

Usage: descriptor_limit_e2e_test.py <path of the norvane program> <path of the descriptor fault library>
       [unittest arguments]"""

import collections
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
FAULT_LIBRARY = None
SHORTAGE = re.compile(r"<error>.*Too many open files: the limit of open file descriptors is (\d+) .*"
                      r"and (\d+) log files wait for a descriptor")


class LimitedAgent(h.Agent):
    """The agent in console mode, started under the given descriptor limits as `ulimit` sets them."""

    def __init__(self, program, data_dir, log_dir, soft, hard):
        super().__init__(program, data_dir, log_dir)
        self.soft = soft
        self.hard = hard

    def start(self):
        self._ready_before = self.log_text().count("Subscribed to channel")
        os.makedirs(self.data_dir, exist_ok=True)
        output = open(os.path.join(self.data_dir, "console.out"), "ab")
        self.process = subprocess.Popen(
            ["bash", "-c", 'ulimit -Sn %d && ulimit -Hn %d && exec "$@"' % (self.soft, self.hard), "agent",
             self.program, "--console", "--datadir", self.data_dir, "--logdir", self.log_dir],
            stdin=subprocess.PIPE, stdout=output, stderr=output)
        output.close()

    def set_limit(self, soft, hard):
        """Changes the limits of the running agent, as `prlimit --pid` does."""
        resource.prlimit(self.process.pid, resource.RLIMIT_NOFILE, (soft, hard))

    def quit(self, timeout=120):
        """Q on the console; returns the exit status."""
        self.process.stdin.write(b"Q")
        self.process.stdin.flush()
        status = self.process.wait(timeout=timeout)
        self.process.stdin.close()
        return status


class Receiver(h.SyslogReceiver):
    def drop_connections(self):
        """Ends the connections made so far, as a receiver that restarts does; new ones are accepted."""
        with self._lock:
            connections, self._connections = self._connections, []
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
                connection.close()
            except OSError:
                pass


class DescriptorTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-fd-")
        self.addCleanup(h.remove_test_directory, self.dir)
        self.data = os.path.join(self.dir, "data")
        self.logs = os.path.join(self.dir, "agent-log")
        self.watched = os.path.join(self.dir, "logs")
        os.makedirs(self.watched)
        self.receiver = Receiver()
        h.write_config(self.data, self.receiver.port, self.watched)
        self.agent = None
        self.renamed = set()

    def tearDown(self):
        if self.agent is not None and self.agent.running():
            self.agent.kill()
        self.receiver.close()
        os.environ.pop("OSTREL_AGENT_GLOBBING", None)

    def start(self, globbing, soft, hard, files_before=0):
        """Starts the agent with the collector chosen. Files written before the start are read whole: a
        first start, ended at once, stores the section's settings, so the files are known at the next."""
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < hard:
            self.skipTest("the hard limit of open files here is below %d" % hard)
        os.environ["OSTREL_AGENT_GLOBBING"] = "1" if globbing else "0"
        self.agent = LimitedAgent(PROGRAM, self.data, self.logs, soft, hard)
        if files_before:
            self.agent.start()
            self.agent.wait_ready()
            self.assertEqual(0, self.agent.quit())
            self.write_files(range(1, files_before + 1))
        self.agent.start()
        self.agent.wait_ready()

    def start_preloaded(self, variables, globbing, soft, hard):
        """Starts the agent as `start` does with the descriptor fault library (beside the program) preloaded
        and the environment variables that drive it."""
        library = FAULT_LIBRARY or os.path.join(os.path.dirname(PROGRAM), "libnorvane_descriptor_fault.so")
        variables = dict(variables, LD_PRELOAD=library)
        # The sanitizers' runtime comes second in the list of libraries then.
        asan = os.environ.get("ASAN_OPTIONS")
        variables["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        saved = {key: os.environ.get(key) for key in variables}
        os.environ.update(variables)
        try:
            self.start(globbing=globbing, soft=soft, hard=hard)
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value

    def write_files(self, numbers):
        for n in numbers:
            with open(self.path_of(n), "w") as f:
                f.write("2026-12-13T10:00:00Z host app: seq-%d-1 file %d\n" % (n, n))

    def write_line(self, path, n, line):
        with open(path, "a") as f:
            f.write("2026-12-13T10:00:00Z host app: seq-%d-%d file %d\n" % (n, line, n))

    def wait_for_lines(self, files, lines, timeout=120):
        """Waits until the given lines of files 1 to `files` have all arrived."""
        expected = {(n, line) for n in range(1, files + 1) for line in lines}
        complete = h.wait_until(lambda: set(self.receiver.numbers()) >= expected, timeout=timeout, interval=0.5)
        missing = sorted(expected - set(self.receiver.numbers()))
        self.assertTrue(complete, "%d lines missing, first %s; agent log tail:\n%s"
                        % (len(missing), missing[:10], self.agent.log_text()[-3000:]))

    def send_ten_lines_each(self, files, globbing):
        """Ten lines in each of files 1 to `files`, all sent under a limit that leaves room for every file, then
        a clean quit."""
        self.start(globbing=globbing, soft=1024, hard=1024)
        for n in range(1, files + 1):
            for line in range(1, 11):
                self.write_line(self.path_of(n), n, line)
        self.wait_for_lines(files, range(1, 11))
        self.assertQuitsCleanly()

    def rotate(self, n):
        """Rotates file n to its name with ".1" added: by rename and a new empty file for odd n, by copy and
        truncation for even n. Returns the rotated file's path."""
        live = self.path_of(n)
        rotated = live + ".1"
        if n % 2:
            os.rename(live, rotated)
            open(live, "w").close()
        else:
            shutil.copyfile(live, rotated)
            os.truncate(live, 0)
        return rotated

    def path_of(self, n):
        if n in self.renamed:
            return os.path.join(self.watched, "f%05d.log.old" % n)
        return os.path.join(self.watched, "f%05d.log" % n)

    def rename_out_of_view(self, numbers):
        for n in numbers:
            path = self.path_of(n)
            self.renamed.add(n)
            os.rename(path, self.path_of(n))

    def received(self):
        return collections.Counter(f for f, line in self.receiver.numbers() if line == 1)

    def write_without_pause(self, numbers, period, duration):
        """Appends a line to one file after another, so that each gets one every `period` seconds, for
        `duration` seconds, on a thread of its own (lines from 2 on). Returns the thread and a list of
        ((file, line), time written) that it fills."""
        numbers = list(numbers)
        written = []

        def run():
            start = time.monotonic()
            line = 2
            while time.monotonic() - start < duration:
                for i, n in enumerate(numbers):
                    due = start + (line - 2) * period + i * period / len(numbers)
                    time.sleep(max(0.0, due - time.monotonic()))
                    with open(self.path_of(n), "a") as f:
                        f.write("2026-12-13T10:00:00Z host app: seq-%d-%d file %d\n" % (n, line, n))
                    written.append(((n, line), time.monotonic()))
                line += 1
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, written

    def check_files_written_without_pause_take_turns(self, globbing, limit, files, period, bound):
        # Every file is followed, more of them than there are descriptors, and each is written every period:
        # none is ever idle, yet the files that wait are read in turn while the writing goes on.
        self.start(globbing, soft=limit, hard=limit)
        numbers = range(1, files + 1)
        self.write_files(numbers)
        self.wait_for_shortage()
        duration = 3 * bound
        thread, written = self.write_without_pause(numbers, period, duration)
        first_seen = {}

        def note_arrivals():
            now = time.monotonic()
            for key in self.receiver.numbers():
                first_seen.setdefault(key, now)
            return not thread.is_alive()
        h.wait_until(note_arrivals, timeout=duration + 60, interval=0.2)
        thread.join()
        # While the writing went on, every line arrived within the bound.
        late = sorted((round(first_seen.get(key, float("inf")) - at, 1), key) for key, at in written
                      if at < time.monotonic() - bound and first_seen.get(key, float("inf")) - at > bound)
        self.assertEqual([], late[-10:], "lines that took longer than %d s; agent log tail:\n%s"
                         % (bound, self.agent.log_text()[-3000:]))
        expected = {key for key, _ in written} | {(n, 1) for n in numbers}
        complete = h.wait_until(lambda: set(self.receiver.numbers()) >= expected, timeout=90)
        counts = collections.Counter(self.receiver.numbers())
        self.assertTrue(complete, "%d lines missing" % len(expected - set(counts)))
        self.assertEqual([], sorted(k for k, c in counts.items() if c > 1)[:10], "lines received twice")
        self.assertQuitsCleanly()

    def assertAllOnce(self, count, timeout=120):
        expected = set(range(1, count + 1))
        complete = h.wait_until(lambda: set(self.received()) >= expected, timeout=timeout)
        counts = self.received()
        missing = sorted(expected - set(counts))
        self.assertTrue(complete, "%d of %d files missing, first %s; agent log tail:\n%s\nconsole:\n%s"
                        % (len(missing), count, missing[:10], self.agent.log_text()[-3000:],
                           self.agent.console_text()[-2000:]))
        self.assertEqual([], sorted(n for n, c in counts.items() if c > 1)[:10], "lines received twice")
        self.assertEqual([], sorted(set(counts) - expected)[:10], "unknown lines")

    def shortage_errors(self):
        return [(int(m.group(1)), int(m.group(2)))
                for m in (SHORTAGE.search(line) for line in self.agent.log_text().splitlines()) if m]

    def wait_for_shortage(self):
        if not h.wait_until(lambda: self.shortage_errors(), timeout=60):
            self.fail("no error about the descriptor shortage; agent log tail:\n" + self.agent.log_text()[-3000:])
        return self.shortage_errors()[0]

    def assertNothingTwice(self):
        counts = collections.Counter(self.receiver.numbers())
        twice = sorted(key for key, count in counts.items() if count > 1)
        self.assertEqual([], twice[:10], "%d lines received twice; agent log tail:\n%s"
                         % (len(twice), self.agent.log_text()[-3000:]))

    def assertQuitsCleanly(self):
        self.assertEqual(0, self.agent.quit(), self.agent.console_text()[-2000:])
        self.assertNotIn("terminate called", self.agent.console_text())

    def error_logged(self, text):
        return any("<error>" in line and text in line for line in self.agent.log_text().splitlines())


class DescriptorLimitTest(DescriptorTestCase):
    def check_limit_raised_at_start(self, globbing, soft, hard, files, files_before):
        self.start(globbing, soft, hard, files_before=files_before)
        raised = "Limit of open file descriptors: soft %d (raised from %d), hard %d." % (hard, soft, hard)
        self.assertTrue(raised in self.agent.log_text(), "no line '%s'; agent log tail:\n%s"
                        % (raised, self.agent.log_text()[-2000:]))
        self.write_files(range(files_before + 1, files + 1))
        self.assertAllOnce(files, timeout=150)
        self.assertEqual([], self.shortage_errors())
        self.assertQuitsCleanly()

    def test_limit_raised_at_start_follows_3000_new_files_globbing(self):
        self.check_limit_raised_at_start(globbing=True, soft=1024, hard=8192, files=3000, files_before=0)

    def test_limit_raised_at_start_follows_more_files_than_the_soft_limit_one_directory(self):
        # The one-directory collector reads a small file in about 200 ms (it waits once for the rest of a
        # line at its end) and one file after another, so it gets fewer files and a lower limit. They are
        # there when it starts: it takes in new files one hold after another.
        self.check_limit_raised_at_start(globbing=False, soft=128, hard=1024, files=300, files_before=300)

    def test_files_wait_for_descriptors_until_the_limit_is_raised(self):
        self.start(globbing=True, soft=1024, hard=8192)
        self.agent.set_limit(512, 8192)
        self.write_files(range(1, 3001))
        limit, waiting = self.wait_for_shortage()
        self.assertEqual(512, limit)
        self.assertTrue(0 < waiting <= 3000, waiting)
        self.assertTrue(self.agent.running())
        self.agent.set_limit(8192, 8192)
        self.assertAllOnce(3000, timeout=90)
        self.assertEqual(1, len(self.shortage_errors()), "one error per shortage")
        self.assertQuitsCleanly()

    def check_files_wait_until_followed_files_go(self, globbing, limit, files):
        # Files at start, and 5 new ones while the share of the descriptors is taken: whatever has been read
        # is deleted, round after round, and its descriptors go to the files that wait.
        self.start(globbing, soft=limit, hard=limit, files_before=files)
        reported_limit, waiting = self.wait_for_shortage()
        self.assertEqual(limit, reported_limit)
        self.assertTrue(0 < waiting <= files, waiting)
        self.write_files(range(files + 1, files + 6))
        # Renamed out of the section's filter while they wait, files are still read to their end.
        self.rename_out_of_view(range(files - 2, files + 1))
        total = files + 5
        deleted = set()

        def delete_what_arrived():
            for n in set(self.received()) - deleted:
                os.unlink(self.path_of(n))
                deleted.add(n)
            return len(deleted) == total
        if not h.wait_until(delete_what_arrived, timeout=150, interval=0.5):
            self.fail("%d of %d files arrived; agent log tail:\n%s"
                      % (len(deleted), total, self.agent.log_text()[-3000:]))
        self.assertAllOnce(total)
        self.assertEqual(1, len(self.shortage_errors()), "one error per shortage")
        self.assertQuitsCleanly()

    def test_files_wait_for_descriptors_until_followed_files_go_globbing(self):
        self.check_files_wait_until_followed_files_go(globbing=True, limit=256, files=600)

    def test_files_wait_for_descriptors_until_followed_files_go_one_directory(self):
        # Fewer files for the one-directory collector, which reads about five small files a second.
        self.check_files_wait_until_followed_files_go(globbing=False, limit=128, files=150)

class DescriptorCreationFailureTest(DescriptorTestCase):
    """Event loops, pipes, sockets and inotify instances that cannot be made, as in a process out of
    descriptors: the descriptor fault library, preloaded, makes their creation fail while a file exists."""

    def test_failed_creations_are_errors_and_q_still_ends_the_agent_with_0(self):
        trigger = os.path.join(self.dir, "out-of-descriptors")
        os.environ["NORVANE_DESCRIPTOR_FAULT"] = trigger
        os.environ["LD_PRELOAD"] = FAULT_LIBRARY
        # The sanitizers' runtime comes second in the list of libraries then.
        asan_options = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (asan_options + ":" if asan_options else "") + "verify_asan_link_order=0"
        try:
            self.start(globbing=True, soft=1024, hard=8192)
        finally:
            os.environ.pop("LD_PRELOAD")
            os.environ.pop("NORVANE_DESCRIPTOR_FAULT")
            if asan_options is None:
                os.environ.pop("ASAN_OPTIONS")
            else:
                os.environ["ASAN_OPTIONS"] = asan_options
        self.write_files([1])
        self.assertAllOnce(1)
        open(trigger, "w").close()
        # The receiver drops the connection: the next one cannot be made.
        self.receiver.drop_connections()
        self.assertTrue(h.wait_until(lambda: self.error_logged("Cannot create the syslog connection"), timeout=60),
                        self.agent.log_text()[-3000:])
        # A configuration pass restarts the file collector: its directory monitor gets no inotify instance
        # and no pipe.
        with open(os.path.join(self.data, "norvane.ini"), "a") as f:
            f.write("\n# changed\n")
        self.assertTrue(h.wait_until(lambda: self.error_logged("inotify_init()' failed"), timeout=60),
                        self.agent.log_text()[-3000:])
        self.assertTrue(self.agent.running(), self.agent.console_text()[-2000:])
        self.assertQuitsCleanly()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    FAULT_LIBRARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
