"""End-to-end tests of the package kelvane-agent installed on the system's own root, as an operator installs
it on a host: `dpkg -i` and `dpkg-reconfigure` without --root, so that the package's scripts look the
agent's user up through the system, make it with useradd on the system's user files and register the init
scripts with update-rc.d.

Usage: package_real_root_e2e_test.py BUILD_DIR [unittest arguments]
  BUILD_DIR is the CMake build directory that holds the three programs. The package is built for the run, or
  taken from the directory named by NORVANE_E2E_PACKAGES (see self_update_e2e_test.py).

Runs as root, in a mount namespace of its own (mounts there do not reach the host). Each test mounts
overlays over /etc, /usr and /var, whose changes go to a directory of the test, and empty file systems
over /run and /dev/shm: the users and groups that useradd makes, the settings file, the init scripts and
their links, dpkg's database and log, the installed programs, the daemons' data, logs, pid files and
semaphores all stay in the namespace. What the host shows of the package (installed there, or left behind)
is removed in the overlays first, so that each test starts from a system without it. The daemons are killed
and the mounts dropped after each test; the host's users, /etc, dpkg database and running services are never
touched. Where the namespace or an overlay cannot be made, the tests skip."""

import glob
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import self_update_e2e_test as su  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_PACKAGE = os.path.join(SOURCE, "scripts", "build-package.sh")
SETTINGS = os.path.join(SOURCE, "packaging", "default-norvaned")
# The mount namespace of the process that started the tests (the host's), handed across the re-execution.
HOST_NAMESPACE = "NORVANE_PACKAGE_REAL_ROOT_HOST_NS"
BUILD_DIR = None
OVERLAID = ("/etc", "/usr", "/var")
PRIVATE_FILE_SYSTEMS = (("/run", "0755"), ("/dev/shm", "1777"))
DATA_DIR = "/var/lib/kelvane-agent"
LOG_DIR = "/var/log/kelvane-agent"
PROGRAM_DIR = "/usr/lib/kelvane-agent/"
# What a host where the package is installed, or was removed without a purge, shows in the overlaid
# directories: the package's files, what its scripts and daemons make, dpkg's record of it, and the users and
# groups that these tests make. Each test's system is made without them (removed in its overlays, which
# leaves the host's own files as they are).
HOST_PATHS = (DATA_DIR, LOG_DIR, PROGRAM_DIR, "/usr/share/kelvane-agent", "/usr/share/doc/kelvane-agent",
              "/var/lib/tembrel", "/var/run/norvane", "/etc/init.d/norvaned", "/etc/init.d/tembrel",
              "/etc/default/norvaned", "/etc/rc[0-6S].d/[SK][0-9][0-9]norvaned",
              "/etc/rc[0-6S].d/[SK][0-9][0-9]tembrel", "/var/lib/dpkg/info/kelvane-agent.*")
DPKG_STATUS = "/var/lib/dpkg/status"
TEST_ACCOUNTS = ("kvagent", "kvother", "kvstaff")
ACCOUNT_FILES = ("/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/subuid", "/etc/subgid")
MISSING_USER = ("kelvane-agent: the agent's user %s does not exist; set CREATE_AGENT_USER=yes in "
                "/etc/default/norvaned to have it created")
ENV = dict(os.environ, PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           DEBIAN_FRONTEND="noninteractive")


def run(argv, env=None):
    result = subprocess.run(argv, env=env or ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=300)
    return result.returncode, result.stdout


def check(argv, env=None):
    code, output = run(argv, env)
    if code != 0:
        raise AssertionError("%s ended with %d:\n%s" % (" ".join(argv), code, output))
    return output


def own_namespace():
    return os.readlink("/proc/self/ns/mnt")


def in_private_namespace():
    host = os.environ.get(HOST_NAMESPACE)
    return bool(host) and own_namespace() != host


def top_mounts():
    """Mount point -> (file system type, its options) of the topmost mount at each point."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, rest = line.split(" - ", 1)
            kind, _, options = rest.split()[:3]
            mounts[fields.split()[4]] = (kind, options)
    return mounts


def owner(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid


class RealRootTest(unittest.TestCase):
    package = None
    package_dir = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs the package and makes users as root, as on a host")
        if not in_private_namespace():
            raise unittest.SkipTest("needs a mount namespace of its own (unshare --mount), which this system "
                                    "refuses")
        probe = tempfile.mkdtemp(prefix="norvane-e2e-overlay-")
        try:
            for sub in ("lower", "upper", "work", "merged"):
                os.mkdir(os.path.join(probe, sub))
            code, output = run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s/lower,upperdir=%s/upper,"
                                "workdir=%s/work" % (probe, probe, probe), probe + "/merged"])
            if code != 0:
                raise unittest.SkipTest("needs overlay mounts, which this system refuses: " + output.strip())
            check(["umount", probe + "/merged"])
        finally:
            shutil.rmtree(probe, ignore_errors=True)
        if cls.package is None and os.environ.get(su.PACKAGES_VARIABLE):
            RealRootTest.package = su.Packages.load(os.environ[su.PACKAGES_VARIABLE]).path["1"]
        if cls.package is None:
            RealRootTest.package_dir = tempfile.mkdtemp(prefix="norvane-e2e-package-")
            key = os.path.join(cls.package_dir, "signer.asc")
            open(key, "w").close()  # dpkg checks no signature
            env = dict(ENV, NORVANE_PACKAGE_COMPRESSION="1")
            RealRootTest.package = su.run_set_up([BUILD_PACKAGE, "--signer-key", key, BUILD_DIR, cls.package_dir],
                                                 env).stdout.strip().splitlines()[-1]

    def setUp(self):
        if not in_private_namespace():
            raise AssertionError("not in a mount namespace of its own")
        self.make_system()

    def make_system(self, below=None):
        """Mounts the test's overlays and file systems and makes a system without the package there, over the
        host's, or over the changes of a system that the test made before in the directory `below` (they lie
        over the host's)."""
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-real-root-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        if any((self.dir + "/").startswith(top + "/") for top in OVERLAID):
            self.fail("the test's directory %s lies under an overlaid directory" % self.dir)
        self.mounts = []
        self.addCleanup(self.drop_system)
        for top in OVERLAID:
            upper, work = (os.path.join(self.dir, top.strip("/"), sub) for sub in ("upper", "work"))
            os.makedirs(upper)
            os.makedirs(work)
            lower = top if below is None else "%s:%s" % (os.path.join(below, top.strip("/"), "upper"), top)
            check(["mount", "-t", "overlay", "overlay", "-o",
                   "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper, work), top])
            self.mounts.append(top)
        for point, mode in PRIVATE_FILE_SYSTEMS:
            check(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", point])
            self.mounts.append(point)
        self.remove_installation()
        os.mkdir("/run/lock")
        os.chmod("/run/lock", 0o1777)
        # A syslog destination on a port where nothing listens, in place of the package's first norvane.ini
        # (a server to be resolved and the system's log): the agent starts and sends nothing.
        os.makedirs(DATA_DIR)
        with open(os.path.join(DATA_DIR, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = 9\nproto = syslog\nssl = 0\n\n"
                    "[update]\nauto_update = yes\npackage_type = DEB\n")

    def drop_system(self):
        """Kills the daemons of the test's system, then drops its mounts."""
        try:
            self._kill_daemons()
        finally:
            while self.mounts:
                run(["umount", "-l", self.mounts.pop()])

    def remove_installation(self):
        """Removes what the system below the overlays shows of the package (HOST_PATHS): in the overlays only,
        whose own directories take the removal."""
        self.assert_private()
        for pattern in HOST_PATHS:
            for path in glob.glob(pattern):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
        with open(DPKG_STATUS) as f:
            status = f.read()
        kept = re.sub(r"(?ms)^Package: kelvane-agent\n.*?(\n\n|\n?\Z)", "", status)
        if kept != status:
            with open(DPKG_STATUS, "w") as f:
                f.write(kept)
        for path in ACCOUNT_FILES:
            if not os.path.exists(path):
                continue
            with open(path) as f:
                entries = f.readlines()
            kept = [entry for entry in entries if entry.split(":", 1)[0] not in TEST_ACCOUNTS]
            if kept != entries:
                with open(path, "w") as f:
                    f.writelines(kept)

    def assert_private(self):
        """Everything the tests change is in the namespace: called before anything is installed or run."""
        if not in_private_namespace():
            raise AssertionError("not in a mount namespace of its own")
        mounts = top_mounts()
        for top in OVERLAID:
            kind, options = mounts.get(top, ("none", ""))
            if kind != "overlay" or "upperdir=%s/" % self.dir not in options:
                raise AssertionError("%s is not the test's overlay: %s %s" % (top, kind, options))
        for point, _ in PRIVATE_FILE_SYSTEMS:
            if mounts.get(point, ("none",))[0] != "tmpfs":
                raise AssertionError("%s is not a file system of the test's own" % point)

    def daemons(self):
        """The installed programs running in this namespace (processes of another namespace, a parallel run
        of these tests included, are left alone)."""
        pids = []
        mine = own_namespace()
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if (os.readlink("/proc/%s/ns/mnt" % entry) == mine and
                            os.readlink("/proc/%s/exe" % entry).startswith(PROGRAM_DIR)):
                        pids.append(int(entry))
                except OSError:
                    pass
        return pids

    def _kill_daemons(self):
        if not in_private_namespace():
            return
        for pid in self.daemons():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if not h.wait_until(lambda: not self.daemons(), timeout=30):
            raise AssertionError("daemons left running: %s" % self.daemons())

    # The system, as an operator works on it.

    def system(self, *argv, env=None):
        self.assert_private()
        return run(list(argv), env)

    def write_settings(self, user, create):
        """/etc/default/norvaned as the README has it written: the package's file with the user set."""
        with open(SETTINGS) as f:
            text = f.read()
        text = re.sub(r"(?m)^AGENT_USER=.*$", "AGENT_USER=" + user, text)
        text = re.sub(r"(?m)^CREATE_AGENT_USER=.*$", "CREATE_AGENT_USER=" + create, text)
        os.makedirs("/etc/default", exist_ok=True)
        with open("/etc/default/norvaned", "w") as f:
            f.write(text)

    def install(self, env=None):
        return self.system("dpkg", "-i", "--force-confold", self.package, env=env)

    def package_status(self):
        return self.system("dpkg-query", "--show", "--showformat=${Status}", "kelvane-agent")[1]

    def pid(self, program):
        try:
            with open("/var/run/norvane/%s.pid" % program) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    @staticmethod
    def process_ids(pid):
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f)
        return int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0])

    def assert_running_as(self, ids):
        """Both daemons run, the agent as the user and its group, and the agent's directories are theirs."""
        for script in ("norvaned", "tembrel"):
            code, output = self.system("/etc/init.d/" + script, "status")
            self.assertEqual(0, code, output)
        self.assertEqual(ids, self.process_ids(self.pid("norvane")))
        self.assertEqual((0, 0), self.process_ids(self.pid("tembrel")))
        for path in (DATA_DIR, LOG_DIR):
            self.assertEqual(ids, owner(path), path)
            self.assertEqual(0o750, os.stat(path).st_mode & 0o7777, path)

    def assert_made_user(self, name):
        """The user made by the package: a system user with its own group. Returns its ids."""
        with open("/etc/passwd") as f:
            entries = [line for line in f if line.startswith(name + ":")]
        self.assertEqual(1, len(entries), entries)
        user = pwd.getpwnam(name)
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(name, grp.getgrgid(user.pw_gid).gr_name)
        self.assertEqual((DATA_DIR, "/usr/sbin/nologin"), (user.pw_dir, user.pw_shell))
        return user.pw_uid, user.pw_gid

    def assert_no_user(self, name):
        self.assertRaises(KeyError, pwd.getpwnam, name)
        self.assertRaises(KeyError, grp.getgrnam, name)

    # The tests.

    def test_a_host_with_the_package_installed_shows_none_of_it_to_a_test_and_is_left_as_it_was(self):
        # The host: the package installed by the README's recipe, and a file of the operator's in the data
        # directory. Its daemons end, as at a shutdown.
        self.write_settings("kvagent", "yes")
        code, output = self.install()
        self.assertEqual(0, code, output)
        self.assert_made_user("kvagent")
        with open(os.path.join(DATA_DIR, "host-file"), "w") as f:
            f.write("keep\n")
        shipped = [line.split()[-1][1:] for line in check(["dpkg-deb", "-c", self.package]).splitlines()
                   if not line.startswith("d")]
        made = [p for p in (LOG_DIR, "/var/lib/tembrel") if os.path.lexists(p)]
        links, records = glob.glob("/etc/rc?.d/[SK]*norvaned"), glob.glob("/var/lib/dpkg/info/kelvane-agent.*")
        self.assertTrue(links and records)
        host_paths = shipped + made + links + records
        self.assertEqual([], [p for p in host_paths if not os.path.lexists(p)])
        host = self.dir
        self.drop_system()

        # A test's system over it starts without the package, and installs it as on a host without it.
        self.make_system(below=host)
        self.assertEqual([], [p for p in host_paths if os.path.lexists(p)])
        self.assertEqual(["norvane.ini"], os.listdir(DATA_DIR))  # the test's own
        self.assertNotIn("install ok", self.package_status())
        self.assert_no_user("kvagent")
        self.test_the_readme_recipe_makes_the_user_and_a_self_update_keeps_it_quietly()

        # The host's files are as they were.
        with open(os.path.join(host, "var/upper/lib/kelvane-agent/host-file")) as f:
            self.assertEqual("keep\n", f.read())
        with open(os.path.join(host, "var/upper/lib/dpkg/status")) as f:
            self.assertIn("Package: kelvane-agent\nStatus: install ok installed\n", f.read())
        with open(os.path.join(host, "etc/upper/passwd")) as f:
            self.assertEqual(1, f.read().count("\nkvagent:"))

    def test_the_readme_recipe_makes_the_user_and_a_self_update_keeps_it_quietly(self):
        self.write_settings("kvagent", "yes")
        code, output = self.install()
        self.assertEqual(0, code, output)
        self.assertEqual("install ok installed", self.package_status())
        ids = self.assert_made_user("kvagent")
        self.assert_running_as(ids)
        # Registered for the boot, as only a system's own root is.
        for script in ("norvaned", "tembrel"):
            self.assertTrue(glob.glob("/etc/rc2.d/S*" + script), script)

        # A self-update: the updater stops the agent, then runs dpkg with the agent's user in NORVANEUSER.
        agent = self.pid("norvane")
        code, output = self.system("/etc/init.d/norvaned", "stop")
        self.assertEqual(0, code, output)
        code, output = self.install(env=dict(ENV, NORVANEUSER="kvagent"))
        self.assertEqual(0, code, output)
        self.assertNotIn("not running", output)
        self.assertEqual(ids, self.assert_made_user("kvagent"))
        self.assertNotEqual(agent, self.pid("norvane"))
        self.assert_running_as(ids)

    def test_a_reconfiguration_for_a_new_user_makes_it_and_restarts_the_agent_as_it(self):
        code, output = self.install()
        self.assertEqual(0, code, output)
        self.assert_running_as((0, 0))
        agent = self.pid("norvane")

        self.write_settings("kvagent", "yes")
        code, output = self.system("dpkg-reconfigure", "kelvane-agent")
        self.assertEqual(0, code, output)
        self.assertEqual("install ok installed", self.package_status())
        ids = self.assert_made_user("kvagent")
        self.assertNotEqual(agent, self.pid("norvane"))
        self.assert_running_as(ids)

    def test_a_missing_user_is_refused_unless_the_package_may_make_it(self):
        # Refused settings: the install stops with the package's own message, makes no user, starts nothing.
        for user, create, message in (("-kvagent", "yes", "kelvane-agent: invalid agent user: -kvagent"),
                                      ("kvagent", "no", MISSING_USER % "kvagent")):
            self.write_settings(user, create)
            code, output = self.install()
            self.assertEqual(1, code, output)
            self.assertIn(message, output)
            self.assertNotIn("no such user", output)
            self.assertEqual("install ok half-configured", self.package_status())
            self.assert_no_user(user.lstrip("-"))
            self.assertEqual([], self.daemons())

        # Made by the operator, with a primary group whose id differs from the user's, the user is taken.
        self.assertEqual(0, self.system("groupadd", "kvstaff")[0])
        code, output = self.system("useradd", "--system", "--no-create-home", "--no-user-group", "--gid",
                                   "kvstaff", "--shell", "/usr/sbin/nologin", "kvagent")
        self.assertEqual(0, code, output)
        ids = (pwd.getpwnam("kvagent").pw_uid, grp.getgrnam("kvstaff").gr_gid)
        code, output = self.system("dpkg", "--configure", "kelvane-agent")
        self.assertEqual(0, code, output)
        self.assertEqual("install ok installed", self.package_status())
        self.assert_running_as(ids)

        # A reconfiguration for another user that does not exist is refused: nothing was changed, and the
        # agent and the updater run on as they were.
        agent = self.pid("norvane")
        self.write_settings("kvother", "no")
        code, output = self.system("dpkg-reconfigure", "kelvane-agent")
        self.assertEqual(1, code, output)
        self.assertIn(MISSING_USER % "kvother", output)
        self.assert_no_user("kvother")
        self.assertEqual(agent, self.pid("norvane"))
        self.assert_running_as(ids)

    def test_a_user_that_useradd_refuses_is_refused_and_a_prepared_group_of_its_name_is_taken(self):
        # useradd refuses the name (longer than it allows): the package's own message names the user, the
        # setting and what to do.
        name = "kv" + "a" * 40
        self.write_settings(name, "yes")
        code, output = self.install()
        self.assertEqual(1, code, output)
        self.assertIn("kelvane-agent: useradd could not create the agent's user %s (AGENT_USER in "
                      "/etc/default/norvaned; its reason above). Create that user yourself, or set AGENT_USER to "
                      "an existing user or to a name that useradd accepts, then run: dpkg --configure "
                      "kelvane-agent" % name, output)
        self.assertEqual("install ok half-configured", self.package_status())
        self.assert_no_user(name)
        self.assertEqual([], self.daemons())

        # The operator prepared a group of the user's name: the user made by the package takes it.
        self.assertEqual(0, self.system("groupadd", "--system", "kvagent")[0])
        gid = grp.getgrnam("kvagent").gr_gid
        self.write_settings("kvagent", "yes")
        code, output = self.system("dpkg", "--configure", "kelvane-agent")
        self.assertEqual(0, code, output)
        self.assertEqual("install ok installed", self.package_status())
        ids = self.assert_made_user("kvagent")
        self.assertEqual(gid, ids[1])
        self.assert_running_as(ids)

    def test_the_command_printed_after_a_name_useradd_refuses_configures_the_package_again(self):
        code, output = self.install()
        self.assertEqual(0, code, output)
        refused = "kv" + "a" * 40  # longer than useradd allows
        # dpkg -i over the installed package replaces its programs: the agent is stopped for that and the
        # package is left half-configured. dpkg-reconfigure replaces nothing: the package stays configured
        # and the agent runs on as it was.
        for argv, printed, user, agent_runs_on in (
                (["dpkg", "-i", "--force-confold", self.package], "dpkg --configure kelvane-agent", "kvagent",
                 False),
                (["dpkg-reconfigure", "kelvane-agent"], "dpkg-reconfigure kelvane-agent", "kvother", True)):
            agent = self.pid("norvane")
            ids = self.process_ids(agent)
            self.write_settings(refused, "yes")
            code, output = self.system(*argv)
            self.assertEqual(1, code, output)
            self.assert_no_user(refused)
            way_out = re.findall(r"useradd could not create the agent's user %s .*, then run: (.*)$" % refused,
                                 output, re.MULTILINE)
            self.assertEqual([printed], way_out, output)
            if agent_runs_on:
                self.assertEqual("install ok installed", self.package_status())
                self.assertEqual(agent, self.pid("norvane"))
                self.assert_running_as(ids)
            else:
                self.assertEqual("install ok half-configured", self.package_status())
                self.assertEqual(3, self.system("/etc/init.d/norvaned", "status")[0])

            # The operator sets a name that useradd accepts and runs the command the package printed.
            self.write_settings(user, "yes")
            code, output = self.system(*way_out[0].split())
            self.assertEqual(0, code, "%s: %s" % (way_out[0], output))
            self.assertEqual("install ok installed", self.package_status())
            self.assertNotEqual(agent, self.pid("norvane"))
            self.assert_running_as(self.assert_made_user(user))


def main():
    global BUILD_DIR
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() == 0 and HOST_NAMESPACE not in os.environ:
        # The whole run moves into a private mount namespace; where none may be made, the tests skip.
        os.environ[HOST_NAMESPACE] = own_namespace()
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__), BUILD_DIR] + sys.argv[1:])
    try:
        unittest.main()
    finally:
        if RealRootTest.package_dir:
            shutil.rmtree(RealRootTest.package_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
