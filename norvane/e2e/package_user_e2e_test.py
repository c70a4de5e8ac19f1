"""End-to-end tests of the package kelvane-agent and the agent's user: the package built by
scripts/build-package.sh, installed with dpkg into a private root (dpkg --root, its scripts outside a
chroot, as self_update_e2e_test.py does), both daemons started by the package's own init scripts, and the
agent's user made by useradd with a primary group whose id differs from the user's id.

Usage: package_user_e2e_test.py BUILD_DIR [unittest arguments]
  BUILD_DIR is the CMake build directory that holds the three programs. The package is built for the run, or
  taken from the directory named by NORVANE_E2E_PACKAGES (see self_update_e2e_test.py).

Runs as root, in a mount namespace of its own in which the root's var/run and var/lock are mounted over
the system's and /etc is an overlay whose changes go to the test's directory (the users it makes there are
dropped with it), so that nothing of the host is touched."""

import glob
import grp
import os
import pwd
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import self_update_e2e_test as su  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_PACKAGE = os.path.join(SOURCE, "scripts", "build-package.sh")
SETTINGS = os.path.join(SOURCE, "packaging", "default-norvaned")
NAMESPACE_MARK = "NORVANE_PACKAGE_USER_NAMESPACE"
BUILD_DIR = None
# What the init scripts may hand their daemons; the caller's other entries must not reach them.
FIXED_ENVIRONMENT = {"PATH", "TMPDIR", "TEMBREL_ROOT", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                     "TSAN_OPTIONS"}


def run(argv, env=None, check=True):
    result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=300)
    if check and result.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s" % (" ".join(argv), result.returncode, result.stdout))
    return result


def owner(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid


class AgentUser:
    """A user made by useradd whose own primary group has an id other than the user's (and no group has the
    user's id), so that a file given to "uid:uid" shows."""

    def __init__(self):
        self.name = "nvpk" + uuid.uuid4().hex[:8]
        self.uid = self.gid = None

    @staticmethod
    def _taken(number):
        for lookup in (pwd.getpwuid, grp.getgrgid):
            try:
                lookup(number)
                return True
            except KeyError:
                pass
        return False

    def create(self, root):
        """Makes the user on the system, in the test's overlay of /etc (the daemons look it up there), and
        copies its entries into the root's passwd and group (the package's scripts look it up there)."""
        for _ in range(50):
            uid = random.randrange(61000, 65000, 2)
            if self._taken(uid) or self._taken(uid + 1):
                continue
            # Another test may take the ids meanwhile: then the next pair.
            if h.run_retrying(["groupadd", "-g", str(uid + 1), self.name]).returncode != 0:
                continue
            if h.run_retrying(["useradd", "-M", "-N", "-u", str(uid), "-g", self.name, "-s",
                               "/usr/sbin/nologin", self.name]).returncode != 0:
                h.run_retrying(["groupdel", self.name])
                continue
            self.uid, self.gid = uid, uid + 1
            break
        else:
            raise AssertionError("no user %s made with free ids" % self.name)
        for table in ("passwd", "group"):
            with open("/etc/" + table) as f:
                entry = [line for line in f if line.startswith(self.name + ":")]
            with open(os.path.join(root, "etc", table), "a") as f:
                f.writelines(entry)


class PackageUserTest(unittest.TestCase):
    package = None
    package_dir = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs the package and runs the daemons as root, as on a host")
        if os.environ.get(NAMESPACE_MARK) != "1":
            raise unittest.SkipTest("needs a mount namespace of its own (unshare --mount), which this system "
                                    "refuses")
        if cls.package is None and os.environ.get(su.PACKAGES_VARIABLE):
            PackageUserTest.package = su.Packages.load(os.environ[su.PACKAGES_VARIABLE]).path["1"]
        if cls.package is None:
            PackageUserTest.package_dir = tempfile.mkdtemp(prefix="norvane-e2e-package-")
            key = os.path.join(cls.package_dir, "signer.asc")
            open(key, "w").close()  # dpkg checks no signature
            env = dict(os.environ, NORVANE_PACKAGE_COMPRESSION="1")
            PackageUserTest.package = su.run_set_up([BUILD_PACKAGE, "--signer-key", key, BUILD_DIR,
                                                     cls.package_dir], env=env).stdout.strip().splitlines()[-1]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-user-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "root")
        for sub in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc/default",
                    "tmp", "var/run/lock", "var/lock/subsys", "var/lib/kelvane-agent"):
            os.makedirs(os.path.join(self.root, sub))
        os.chmod(self.dir, 0o755)  # the agent's user reaches its directories
        os.chmod(self.root, 0o755)
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        depends = run(["dpkg-deb", "-f", self.package, "Depends"]).stdout
        with open(os.path.join(self.root, "var/lib/dpkg/status"), "w") as f:
            for name in sorted({re.split(r"[\s(:]", d.split("|")[0].strip())[0] for d in depends.split(",")}):
                f.write("Package: %s\nStatus: install ok installed\nPriority: optional\nMaintainer: host\n"
                        "Architecture: amd64\nVersion: 99:999\nDescription: provided by the host\n\n" % name)
        open(os.path.join(self.root, "var/lib/dpkg/available"), "w").close()
        with open(os.path.join(self.root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        with open(os.path.join(self.root, "etc/group"), "w") as f:
            f.write("root:x:0:\n")
        # A syslog destination on a port where nothing listens: the agent starts, and so does its update
        # helper, which opens the update channel and its semaphore.
        with open(os.path.join(self.root, "var/lib/kelvane-agent/norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = 9\nproto = syslog\nssl = 0\n\n"
                    "[update]\nauto_update = yes\npackage_type = DEB\n")
        upper, work = os.path.join(self.dir, "etc-upper"), os.path.join(self.dir, "etc-work")
        os.mkdir(upper)
        os.mkdir(work)
        result = run(["mount", "-t", "overlay", "overlay", "-o",
                      "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, work), "/etc"], check=False)
        if result.returncode != 0:
            self.skipTest("needs an overlay mount over /etc, which this system refuses: " + result.stdout)
        self.addCleanup(run, ["umount", "-l", "/etc"], None, False)  # once the daemons are gone
        self.user = AgentUser()
        for source, target in (("var/run", "/var/run"), ("var/lock", "/var/lock")):
            run(["mount", "--bind", os.path.join(self.root, source), target])
            self.addCleanup(run, ["umount", "-l", target], None, False)
        # Cleanups run last first: the daemons end before their channel's semaphore goes.
        self.addCleanup(self._remove_semaphore)
        self.addCleanup(self._kill_daemons)
        # What an operator's shell may hold; the daemons must not get it.
        self.env = dict(os.environ, TMPDIR=os.path.join(self.root, "tmp"), GNUPGHOME="/nonexistent/gnupg",
                        NORVANE_E2E_CALLER="operator")

    def _daemons(self):
        pids = []
        prefix = os.path.realpath(self.root) + "/"
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry).startswith(prefix):
                        pids.append(int(entry))
                except OSError:
                    pass
        return pids

    def _kill_daemons(self):
        for pid in self._daemons():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # A daemon that still runs would make the channel's semaphore again once it is removed.
        h.wait_until(lambda: not self._daemons(), timeout=30)

    def semaphore(self):
        channel = os.path.join(os.path.realpath(self.root), "var/lib/kelvane-agent/update.dat")
        return "/dev/shm/sem." + channel.replace("/", "|")

    def _remove_semaphore(self):
        if os.path.lexists(self.semaphore()):
            os.remove(self.semaphore())

    # The system under the root.

    def dpkg(self, *args):
        return run(["dpkg", "--root=" + self.root, "--force-script-chrootless", "--force-confold",
                    "--log=" + os.path.join(self.dir, "dpkg.log")] + list(args), env=self.env)

    def reconfigure(self):
        """What dpkg-reconfigure does: the installed postinst run again with "configure"."""
        version = run(["dpkg-query", "--root=" + self.root, "--show", "--showformat=${Version}",
                       "kelvane-agent"]).stdout
        postinst = os.path.join(self.root, "var/lib/dpkg/info/kelvane-agent.postinst")
        return run([postinst, "configure", version], env=dict(self.env, DPKG_ROOT=self.root))

    def init(self, script, action):
        result = run([os.path.join(self.root, "etc/init.d", script), action], env=self.env, check=False)
        return result.returncode, result.stdout

    def set_agent_user(self, name):
        with open(SETTINGS) as f:
            text = f.read()
        text = re.sub(r"(?m)^AGENT_USER=.*$", "AGENT_USER=" + name, text)
        with open(os.path.join(self.root, "etc/default/norvaned"), "w") as f:
            f.write(text)

    def pid_file(self, program):
        return os.path.join(self.root, "var/run/norvane", program + ".pid")

    def pid(self, program):
        try:
            with open(self.pid_file(program)) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def agent_log(self):
        return h.log_text(os.path.join(self.root, "var/log/kelvane-agent"), "norvane_", recursive=True)

    def wait(self, condition, what, timeout=60):
        if not h.wait_until(condition, timeout=timeout, interval=0.1):
            self.fail("%s within %d seconds; agent log tail:\n%s" % (what, timeout, self.agent_log()[-4000:]))

    def wait_for_helper(self, starts):
        """Waits for the agent's update helper to have started `starts` times in all, and for the channel's
        semaphore that it opened."""
        self.wait(lambda: self.agent_log().count("Update helper started successfully") >= starts and
                  os.path.exists(self.semaphore()), "the update helper did not start",
                  timeout=300)  # far above a start on two busy cores

    def process_ids(self, pid):
        """(uid, gid) of a running process."""
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f)
        return int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0])

    def assert_agent_files_belong_to(self, ids):
        """The data directory with everything in it, the log directory and the agent's logs are the user's;
        the updater's logs stay root's."""
        data = os.path.join(self.root, "var/lib/kelvane-agent")
        entries = [data] + [os.path.join(d, n) for d, dirs, files in os.walk(data) for n in dirs + files]
        self.assertIn(os.path.join(data, "storage", "norvane.db"), entries)
        self.assertIn(os.path.join(data, "update.dat"), entries)
        self.assertEqual([], [(p, owner(p)) for p in entries if owner(p) != ids])
        logs = os.path.join(self.root, "var/log/kelvane-agent")
        agent_logs = glob.glob(os.path.join(logs, "norvane*"))
        self.assertTrue(agent_logs)
        self.assertEqual([], [(p, owner(p)) for p in [logs] + agent_logs if owner(p) != ids])
        self.assertEqual([], [p for p in glob.glob(os.path.join(logs, "tembrel*")) if owner(p)[0] != 0])

    def assert_fixed_environment(self, pid):
        with open("/proc/%d/environ" % pid, "rb") as f:
            names = {entry.split(b"=", 1)[0].decode() for entry in f.read().split(b"\0") if entry}
        self.assertEqual(set(), names - FIXED_ENVIRONMENT, "environment of pid %d" % pid)

    # The tests.

    def test_a_user_set_before_the_first_install_gets_its_own_group_and_purge_leaves_nothing(self):
        self.user.create(self.root)
        ids = (self.user.uid, self.user.gid)
        # As the README says: the settings file written first, kept by --force-confold without a prompt.
        self.set_agent_user(self.user.name)
        output = self.dpkg("-i", self.package).stdout
        self.assertNotIn("not running", output)
        self.assertEqual(0, self.init("norvaned", "status")[0])
        self.assertEqual(0, self.init("tembrel", "status")[0])
        agent = self.pid("norvane")
        self.assertEqual(ids, self.process_ids(agent))
        self.wait_for_helper(1)
        self.assert_agent_files_belong_to(ids)
        self.assertEqual(ids, owner(self.semaphore()))
        for pid in (agent, self.pid("tembrel")):
            self.assert_fixed_environment(pid)

        # A start that fails once the daemon has written its pid file (the store's directory cannot be made)
        # leaves no pid file behind: status says the agent is stopped, not dead.
        self.assertEqual(0, self.init("norvaned", "stop")[0])
        storage = os.path.join(self.root, "var/lib/kelvane-agent/storage")
        os.rename(storage, storage + ".kept")
        open(storage, "w").close()
        code, output = self.init("norvaned", "start")
        self.assertEqual(1, code, output)
        self.assertEqual(3, self.init("norvaned", "status")[0])
        self.assertFalse(os.path.exists(self.pid_file("norvane")))
        os.remove(storage)
        os.rename(storage + ".kept", storage)
        self.assertEqual(0, self.init("norvaned", "start")[0])

        self.dpkg("--purge", "kelvane-agent")
        self.assertEqual([], self._daemons())
        for path in ("var/lib/kelvane-agent", "var/log/kelvane-agent", "var/run/norvane",
                     "etc/default/norvaned"):
            self.assertFalse(os.path.lexists(os.path.join(self.root, path)), path)
        self.assertFalse(os.path.lexists(self.semaphore()))

    def test_a_change_of_user_takes_effect_at_a_restart_and_at_a_reconfiguration(self):
        self.dpkg("-i", self.package)
        self.wait_for_helper(1)
        self.assertEqual((0, 0), owner(self.semaphore()))

        # The user does not exist yet: the restart fails and says why, and leaves no pid file behind.
        self.set_agent_user(self.user.name)
        code, output = self.init("norvaned", "restart")
        self.assertEqual(1, code, output)
        self.assertIn("its user %s (AGENT_USER in" % self.user.name, output)
        self.assertEqual(3, self.init("norvaned", "status")[0])
        self.assertFalse(os.path.exists(self.pid_file("norvane")))

        # The restart gives the user the agent's files, those made as root included, and the channel's
        # semaphore, so that the update helper starts.
        self.user.create(self.root)
        ids = (self.user.uid, self.user.gid)
        code, output = self.init("norvaned", "restart")
        self.assertEqual(0, code, output)
        agent = self.pid("norvane")
        self.assertEqual(ids, self.process_ids(agent))
        self.wait_for_helper(2)
        self.assert_agent_files_belong_to(ids)
        self.assertEqual(ids, owner(self.semaphore()))
        self.assertNotIn("The update helper could not start", self.agent_log())

        # Back to root by a reconfiguration of the package, while the agent runs as the user.
        self.set_agent_user("root")
        self.reconfigure()
        self.assertNotEqual(agent, self.pid("norvane"))
        self.assertEqual((0, 0), self.process_ids(self.pid("norvane")))
        self.wait_for_helper(3)
        self.assert_agent_files_belong_to((0, 0))
        self.assertEqual((0, 0), owner(self.semaphore()))
        self.assert_fixed_environment(self.pid("norvane"))


def main():
    global BUILD_DIR
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() == 0 and os.environ.get(NAMESPACE_MARK) is None:
        # The whole run moves into a private mount namespace; where none may be made, the tests skip.
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.environ[NAMESPACE_MARK] = "1"
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__), BUILD_DIR] + sys.argv[1:])
        os.environ[NAMESPACE_MARK] = "0"
    try:
        unittest.main()
    finally:
        if PackageUserTest.package_dir:
            shutil.rmtree(PackageUserTest.package_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
