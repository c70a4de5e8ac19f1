"""End-to-end tests of the agent's start as a daemon, run as root as the service runs: relative data and log
directories, "--user" with directories whose parents do not exist yet, a data directory named with bytes
outside ASCII, and starts that fail.

Usage: startup_paths_e2e_test.py <path of the norvane program> [unittest arguments]

The daemon keeps its pid file in /var/run/norvane and its start-up lock in /var/lock: the tests run in a
mount namespace of their own, in which private directories are mounted over the system's /var/run and
/var/lock, so that a running agent's pid files on the host are never touched."""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
PID_DIR = "/var/run/norvane"
PR_SET_CHILD_SUBREAPER = 36
NAMESPACE_MARK = "NORVANE_STARTUP_NAMESPACE"


def write_config(data_dir, port, watched, section="start", include="*.log"):
    data_dir = os.fsencode(data_dir)
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, b"norvane.ini"), "w") as f:
        f.write("[server]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\n\n"
                "[filelog|%s]\ndirectory = %s\ninclude = %s\n" % (port, section, watched, include))


def log_text(log_dir):
    return h.log_text(os.fsencode(log_dir), recursive=True)


class DaemonAgent:
    """The agent started with --daemon, as a program of its own name (a hard link to the built program beside
    it, else a copy), so that its pid file and start-up lock meet no other run's."""

    def __init__(self, work_dir):
        self.name = "nvstart%s" % uuid.uuid4().hex[:8]
        self.program = os.path.join(os.path.dirname(PROGRAM), self.name)
        try:
            os.link(PROGRAM, self.program)
        except OSError:
            self.program = os.path.join(work_dir, self.name)
            shutil.copy2(PROGRAM, self.program)
        self.pid_file = os.path.join(PID_DIR, self.name + ".pid")
        self.pid = None

    def start(self, args, cwd=None, env=None):
        """Runs the starting process to its end; returns its exit code and what it printed."""
        with tempfile.TemporaryFile() as output:
            code = subprocess.run([self.program, "--daemon"] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=output, stderr=subprocess.STDOUT, timeout=120).returncode
            output.seek(0)
            text = output.read().decode("utf-8", "replace")
        if code == 0:
            with open(self.pid_file) as f:
                self.pid = int(f.read())
        return code, text

    def stop(self):
        """SIGTERM; returns the daemon's exit status. The daemon is reparented to this process (a subreaper)
        when its starting process ends, so its end can be awaited."""
        pid, self.pid = self.pid, None
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    def cleanup(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        for path in (self.pid_file, self.program):
            if os.path.lexists(path):
                os.remove(path)


class DaemonStartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        if os.geteuid() != 0:
            return
        if os.environ.get(NAMESPACE_MARK) != "1":
            raise unittest.SkipTest("needs a mount namespace of its own (unshare --mount), which this system "
                                    "refuses")
        # Only this process and its children see these mounts; they end with it. The class cleanups undo
        # what was done, in reverse order, also when this fails half-way.
        private_run = tempfile.mkdtemp(prefix="norvane-start-run-")
        cls.addClassCleanup(shutil.rmtree, private_run, True)
        for sub in ("run/lock", "lock/subsys"):
            os.makedirs(os.path.join(private_run, sub))
        for source, target in (("run", "/var/run"), ("lock", "/var/lock")):
            subprocess.run(["mount", "--bind", os.path.join(private_run, source), target], check=True)
            cls.addClassCleanup(subprocess.run, ["umount", "-l", target], check=False)

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("starts the daemon as root, as the service does")
        self.dir = tempfile.mkdtemp(prefix="norvane-start-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(h.remove_channel_semaphores, self.dir)
        os.chmod(self.dir, 0o755)  # reachable by the user of "--user"
        self.watched = os.path.join(self.dir, "watched")
        os.makedirs(self.watched)
        os.chmod(self.watched, 0o755)
        self.receiver = h.SyslogReceiver()
        self.addCleanup(self.receiver.close)
        self.agent = DaemonAgent(self.dir)
        self.addCleanup(self.agent.cleanup)

    def start(self, args, cwd=None, env=None):
        code, output = self.agent.start(args, cwd, env)
        self.assertEqual(0, code, "the start failed:\n" + output)
        self.assertEqual("", output)

    def assertCollects(self, log_dir, tag, section="start", file_name="app.log"):
        """The agent has read its configuration: a line appended once it follows the watched directory
        reaches the receiver."""
        if not h.wait_until(lambda: "Subscribed to channel <%s>." % section in log_text(log_dir), timeout=60):
            self.fail("the file section did not start; agent log tail:\n" + log_text(log_dir)[-3000:])
        with open(os.path.join(self.watched, file_name), "a") as f:
            f.write("2026-12-14T10:00:00Z host app: startup check %s\n" % tag)
        self.assertTrue(
            h.wait_until(lambda: any(tag.encode() in m for m in self.receiver.messages), timeout=60),
            "the line did not arrive; agent log tail:\n" + log_text(log_dir)[-3000:])

    def stop(self):
        self.assertEqual(0, self.agent.stop())

    def test_relative_directories_name_places_under_the_start_directory(self):
        start_dir = os.path.join(self.dir, "start")
        os.makedirs(start_dir)
        data, log, scripts = ("nv%s-%s" % (kind, self.agent.name) for kind in ("data", "log", "scripts"))
        for name in (data, log):  # where a daemon that resolves them from "/" would put them
            self.addCleanup(shutil.rmtree, os.path.join("/", name), True)
        write_config(os.path.join(start_dir, data), self.receiver.port, self.watched)
        with open(os.path.join(start_dir, data, "norvane.ini"), "a") as f:
            f.write("\n[scriptlog|scripted]\nscript = tag.sh\nlaunch_interval = 1\n")
        script = os.path.join(start_dir, scripts, "scripts", "tag.sh")  # scripts lie in <scriptdir>/scripts
        os.makedirs(os.path.dirname(script))
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho script run from the relative script directory\n")
        os.chmod(script, 0o755)

        self.start(["--datadir", data, "--logdir", log, "--scriptdir", scripts], cwd=start_dir,
                   env=dict(os.environ, OSTREL_AGENT_SCRIPTEDINPUT="1"))
        self.assertCollects(os.path.join(start_dir, log), "relative")
        self.assertTrue(h.wait_until(lambda: any(b"relative script directory" in m for m in self.receiver.messages),
                                     timeout=60), log_text(os.path.join(start_dir, log))[-3000:])
        self.assertTrue(os.path.isfile(os.path.join(start_dir, data, "storage", "norvane.db")))
        self.assertFalse(os.path.exists(os.path.join("/", data)))
        self.assertFalse(os.path.exists(os.path.join("/", log)))
        self.assertNotIn("Cannot open config file", log_text(os.path.join(start_dir, log)))
        self.stop()

    def test_user_reaches_directories_whose_parents_the_start_made(self):
        user = "nvst" + uuid.uuid4().hex[:8]
        made = h.run_retrying(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", user])
        if made.returncode != 0:
            self.skipTest("useradd failed: %r" % made.stdout)
        self.addCleanup(h.run_retrying, ["userdel", user])
        uid = pwd.getpwnam(user).pw_uid
        data = os.path.join(self.dir, "new-a", "b", "data")
        log = os.path.join(self.dir, "new-c", "log")

        self.start(["--user", user, "--datadir", data, "--logdir", log])
        for parent in ("new-a", "new-a/b", "new-c"):
            path = os.path.join(self.dir, parent)
            self.assertEqual(0o755, os.stat(path).st_mode & 0o7777, path)
        # The data directory belongs to the user now; what root puts there, the agent reads as the user.
        write_config(data, self.receiver.port, self.watched)
        self.assertCollects(log, "user")
        self.assertEqual(uid, os.stat(os.path.join(data, "storage", "norvane.db")).st_uid)
        log_files = h.log_files(log)
        self.assertTrue(log_files)
        self.assertEqual({uid}, {os.stat(p).st_uid for p in log_files})
        self.stop()

    def test_data_directory_named_with_bytes_outside_ascii(self):
        for name in (b"caf\xc3\xa9", b"caf\xe9"):  # UTF-8, and a byte that is not UTF-8
            with self.subTest(name=name):
                data = os.path.join(os.fsencode(self.dir), name)
                log = os.path.join(os.fsencode(self.dir), b"log-" + name)
                write_config(data, self.receiver.port, self.watched)
                self.start([b"--datadir", data, b"--logdir", log])
                self.assertCollects(log, name.hex())
                self.assertTrue(os.path.isfile(os.path.join(data, b"storage", b"norvane.db")))
                # An edit of the configuration is noticed in that directory too.
                write_config(data, self.receiver.port, self.watched, section="edited", include="*.txt")
                self.assertCollects(log, "edited-" + name.hex(), section="edited", file_name="app.txt")
                self.stop()

    def test_a_start_that_fails_says_why(self):
        blocker = os.path.join(self.dir, "a-file")
        with open(blocker, "w"):
            pass
        store_blocked = os.path.join(self.dir, "store-blocked")
        os.makedirs(store_blocked)
        with open(os.path.join(store_blocked, "storage"), "w"):
            pass
        cases = [
            # The data directory cannot be made: found while the daemon is initialised.
            ("data", os.path.join(blocker, "data"), [blocker, "Not a directory"]),
            # The store's directory cannot be made: found once the daemon has left the terminal.
            ("store", store_blocked, [os.path.join(store_blocked, "storage")]),
        ]
        for label, data, reasons in cases:
            with self.subTest(label):
                code, output = self.agent.start(["--datadir", data, "--logdir", os.path.join(self.dir, "log")])
                self.assertEqual(1, code, output)
                for reason in reasons:
                    self.assertIn(reason, output)
                self.assertTrue(output.rstrip().endswith("Error: Initialization of daemon process failed."),
                                output)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() == 0 and os.environ.get(NAMESPACE_MARK) is None:
        # The whole run moves into a private mount namespace; where none may be made, the tests skip.
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.environ[NAMESPACE_MARK] = "1"
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__), PROGRAM] + sys.argv[1:])
        os.environ[NAMESPACE_MARK] = "0"
    unittest.main()
