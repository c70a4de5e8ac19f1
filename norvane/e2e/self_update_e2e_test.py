"""End-to-end tests of the agent's package and of self-update, as on a host: the package kelvane-agent built
by scripts/build-package.sh and signed by scripts/sign-package.sh (with a throw-away key), installed with
dpkg into a private root (dpkg --root, its scripts outside a chroot, as the updater runs them), both
daemons started by the package's own init scripts, and a test server of the agent's HTTP API that offers
newer packages. Every line written to a followed file meanwhile must arrive once.

Usage: self_update_e2e_test.py BUILD_DIR NEXT_BUILD NEXT_NEXT_BUILD [unittest arguments]
       self_update_e2e_test.py BUILD_DIR NEXT_BUILD NEXT_NEXT_BUILD --build-packages DIRECTORY
  BUILD_DIR is the CMake build directory; NEXT_BUILD and NEXT_NEXT_BUILD hold the programs of the next two
  build numbers (packaging/build-<n> in it). The packages are built for each run, or taken from the
  directory named by NORVANE_E2E_PACKAGES, where --build-packages has built them. CTest builds them once for
  every test of the package (the self-update files, package_user_e2e_test.py and
  package_real_root_e2e_test.py) and runs each test class on its own (its name as the unittest argument),
  beside the other tests. Other self-update test files import their helpers from this module and call its
  main() (a test class imported by name would run there too).

Runs as root. The agent writes its pid file under /var/run/norvane, where the updater working under the
root looks for it under the root: the tests run in a mount namespace of their own in which the root's
var/run and var/lock are mounted over the system's, so that nothing of the host is touched."""

import collections
import concurrent.futures
import contextlib
import glob
import gzip
import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_PACKAGE = os.path.join(SOURCE, "scripts", "build-package.sh")
SIGN_PACKAGE = os.path.join(SOURCE, "scripts", "sign-package.sh")
NAMESPACE_MARK = "NORVANE_SELF_UPDATE_NAMESPACE"
PACKAGES_VARIABLE = "NORVANE_E2E_PACKAGES"
BUILDS = []  # the program directories, oldest build first
OK = '{"status":"ok"}'


def run(argv, env=None, check=True, timeout=300):
    result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s" % (" ".join(argv), result.returncode, result.stdout))
    return result


def run_set_up(argv, env=None):
    """A command that builds the packages: without a time limit of its own, as load may slow it down without
    bound. A hang is ended by the limit of the whole set-up (CTest's), and the last step logged names it."""
    return run(argv, env=env, timeout=None)


@contextlib.contextmanager
def step(what):
    """Logs the start and the end of a step that builds the packages, with its length."""
    started = time.monotonic()
    print("%s..." % what, file=sys.stderr, flush=True)
    yield
    print("%s: done in %.1f s" % (what, time.monotonic() - started), file=sys.stderr, flush=True)


# How long after its start the agent of the package "dying" ends: past the start-up that the updater once
# waited for, well within the minute that it now watches an upgraded agent.
DYING_AFTER = 15


class Packages:
    """The packages of the tests, built and signed once: "1", "2" and "3" of the three builds, and packages
    of the second build's programs as newer versions: "bad" (its postinst fails), "journal" (its postinst
    leaves an SQLite journal, WAL and shared-memory file beside the agent's store and fails), "unsigned",
    "stranger" (signed by another key), "truncated" (half of a signed package) and "other" (a signed package
    named other-tool), and "dying", a package of the third build's programs and version whose agent starts
    as the daemon does and ends with status 1 DYING_AFTER seconds later."""

    def __init__(self, directory):
        self._start(directory)
        self.stranger = self._make_key("Stranger <stranger@example.org>")
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            list(pool.map(self._build, ("1", "2", "3"), BUILDS))
        version = self.version["3"]
        for name in ("bad", "journal", "unsigned", "stranger", "truncated", "other"):
            version = self._next(version)
            self.version[name] = version
        fail = "echo postinst fails >&2\nexit 1\n"
        self._derive("bad", postinst="#!/bin/sh\n" + fail)
        storage = '"${NORVANE_DATADIR:-$DPKG_ROOT/var/lib/kelvane-agent}/storage"'
        self._derive("journal", postinst="#!/bin/sh\nfor suffix in -journal -wal -shm; do\n"
                     "  echo dead agent > %s/norvane.db$suffix\ndone\n%s" % (storage, fail))
        self._derive("unsigned", key=None)
        self._derive("stranger", key=self.stranger)
        self._derive("truncated")
        with open(self.path["truncated"], "r+b") as f:
            f.truncate(os.path.getsize(self.path["truncated"]) // 2)
        self._derive("other", package_name="other-tool")
        # Its updater, of its own version, finds the upgrade in progress and judges it.
        self.version["dying"] = self.version["3"]
        self._derive("dying", base="3", agent=(
            "#!/bin/sh\n"
            "[ \"${1:-}\" = --version ] && echo 'Dravik Ossaric Varnoth Agent %s' && exit 0\n"
            "ROOT=${0%%/usr/lib/kelvane-agent/norvane}\n"
            "setsid sh -c 'sleep %d; exit 1' </dev/null >/dev/null 2>&1 &\n"
            "echo $! > \"$ROOT/var/run/norvane/norvane.pid\"\n" % (self.version["dying"], DYING_AFTER)))

    def save(self):
        """Writes the packages' paths and versions into the directory (packages.json), for load."""
        manifest = os.path.join(self.dir, "packages.json")
        with open(manifest + ".new", "w") as f:
            json.dump({"path": self.path, "version": self.version}, f)
        os.rename(manifest + ".new", manifest)

    @classmethod
    def load(cls, directory):
        """The packages that were built and saved in `directory`."""
        with open(os.path.join(directory, "packages.json")) as f:
            saved = json.load(f)
        packages = cls.__new__(cls)
        packages.dir = directory
        packages.path = saved["path"]
        packages.version = saved["version"]
        return packages

    @staticmethod
    def _next(version):
        parts = version.split(".")
        return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])

    def _start(self, directory):
        """The signer's key in a gpg home of the directory, its public key exported beside it."""
        self.dir = directory
        self.home = os.path.join(directory, "gnupg")
        os.makedirs(self.home, mode=0o700)
        self.signer = self._make_key("Package Signer <signer@example.org>")
        self.key_file = os.path.join(directory, "signer.asc")
        with open(self.key_file, "w") as f:
            f.write(run_set_up(["gpg", "--batch", "--homedir", self.home, "--armor", "--export",
                                self.signer]).stdout)
        self.path = {}
        self.version = {}

    def _make_key(self, uid):
        with step("making the key of " + uid):
            run_set_up(["gpg", "--batch", "--homedir", self.home, "--passphrase", "", "--quick-gen-key", uid,
                        "rsa2048", "sign", "never"])
            listing = run_set_up(["gpg", "--batch", "--homedir", self.home, "--with-colons", "--list-keys",
                                  uid]).stdout
        return [line.split(":")[4] for line in listing.splitlines() if line.startswith("pub:")][0]

    def _build(self, name, build):
        # Compressed at gzip's quickest level: what the tests check does not depend on it.
        env = dict(os.environ, NORVANE_PACKAGE_COMPRESSION="1")
        with step("building the package %s from the programs in %s" % (name, build)):
            package = run_set_up([BUILD_PACKAGE, "--signer-key", self.key_file, build,
                                  os.path.join(self.dir, name)], env=env).stdout.strip().splitlines()[-1]
        with step("signing the package " + name):
            run_set_up([SIGN_PACKAGE, "--key", self.signer, "--homedir", self.home, package])
        self.path[name] = package
        self.version[name] = run_set_up(["dpkg-deb", "-f", package, "Version"]).stdout.strip()

    def _derive(self, name, postinst=None, key="", package_name=None, agent=None, base="2"):
        """A package of the programs of build `base` at version[name]: only its control member is made anew
        (packing the programs again would take most of the tests' time). `agent`: the text of a program that
        its postinst puts in the place of the agent before it starts it."""
        work = os.path.join(self.dir, name)
        control = os.path.join(work, "control")
        os.makedirs(control)
        subprocess.run(["ar", "x", self.path[base], "debian-binary", "control.tar.gz", "data.tar.gz"], cwd=work,
                       check=True)
        run_set_up(["tar", "-xzf", os.path.join(work, "control.tar.gz"), "-C", control])
        with open(os.path.join(control, "control")) as f:
            text = f.read()
        text = re.sub(r"(?m)^Version: .*$", "Version: " + self.version[name], text)
        if package_name:
            text = text.replace("Package: kelvane-agent\n", "Package: %s\n" % package_name)
        with open(os.path.join(control, "control"), "w") as f:
            f.write(text)
        if agent:
            with open(os.path.join(control, "postinst")) as f:
                postinst = f.read().replace(
                    "\nset -eu\n", "\nset -eu\nagent=\"${DPKG_ROOT:-}/usr/lib/kelvane-agent/norvane\"\n"
                    "cat > \"$agent\" <<'AGENT'\n%sAGENT\nchmod 0755 \"$agent\"\n" % agent, 1)
        if postinst:
            with open(os.path.join(control, "postinst"), "w") as f:
                f.write(postinst)
        run_set_up(["tar", "--owner=root", "--group=root", "-czf", os.path.join(work, "control.tar.gz"), "-C",
                    control, "."])
        package = os.path.join(work, "%s_%s_amd64.deb" % (package_name or "kelvane-agent", self.version[name]))
        subprocess.run(["ar", "rc", package, "debian-binary", "control.tar.gz", "data.tar.gz"], cwd=work,
                       check=True)
        for member in ("debian-binary", "control.tar.gz", "data.tar.gz"):
            os.remove(os.path.join(work, member))
        if key is not None:
            with step("signing the package " + name):
                run_set_up([SIGN_PACKAGE, "--key", key or self.signer, "--homedir", self.home, package])
        self.path[name] = package

    def depends(self):
        """The names of the packages that the agent's package depends on."""
        text = run(["dpkg-deb", "-f", self.path["1"], "Depends"]).stdout
        return sorted({re.split(r"[\s(:]", item.split("|")[0].strip())[0] for item in text.split(",")})


class FirstTwoPackages(Packages):
    """Only the packages "1" and "2", of the first two builds: for the scenarios that need no other."""

    def __init__(self, directory):
        self._start(directory)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(self._build, ("1", "2"), BUILDS))


class ApiServer:
    """The agent's HTTP API on 127.0.0.1: accepts every batch and counts the numbered lines in it, records the
    version of every status report and offers a package in its replies: as a fleet's server does, in every
    reply (`keep_offering`: the newest version, whatever the agent runs), or to an agent that does not run
    it only until it has been downloaded once. The first `failing_downloads` download requests are reset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.delivered = collections.Counter()
        self.reports = []  # (monotonic time, version) of every status report
        self.downloads = []  # (monotonic time, version) of every download served
        self.offer = None  # (version, package path)
        self.keep_offering = False
        self.failing_downloads = 0
        self.download_attempts = []  # (monotonic time, version) of every download request
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body, headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if (self.headers.get("Content-Encoding") or "").lower() == "gzip" and body:
                    body = gzip.decompress(body)
                if self.path.startswith("/api/v1/messages/ingest/"):
                    with server.lock:
                        server.delivered.update(int(m.group(2)) for m in h.NUMBER.finditer(body))
                    self.reply(200, OK.encode())
                elif self.path.startswith("/api/v1/agent/status/"):
                    version = json.loads(body.decode("utf-8")).get("version", "")
                    answer = {"config_hash": "h0"}
                    with server.lock:
                        server.reports.append((time.monotonic(), version))
                        offered = server.offer
                        if offered and (server.keep_offering or (
                                offered[0] != version and offered[0] not in [v for _, v in server.downloads])):
                            answer["availableVersion"] = offered[0]
                    self.reply(200, json.dumps(answer).encode())
                else:
                    self.reply(404, b"")

            do_PUT = do_POST

            def do_GET(self):
                with server.lock:
                    offered = server.offer
                if self.path.startswith("/api/v1/agent/packages/info/") and offered:
                    numbers = [int(n) for n in offered[0].split(".")]
                    info = {"versionInfo": dict(zip(["verMajor", "verMinor", "verRevision", "verBuildNumber"],
                                                    numbers), fileName=os.path.basename(offered[1])),
                            "downloadPath": "/files/" + offered[0]}
                    self.reply(200, json.dumps(info).encode())
                elif self.path == "/files/%s" % (offered[0] if offered else ""):
                    with server.lock:
                        server.download_attempts.append((time.monotonic(), offered[0]))
                        fail = server.failing_downloads > 0
                        server.failing_downloads -= 1 if fail else 0
                    if fail:
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                    with open(offered[1], "rb") as f:
                        data = f.read()
                    with server.lock:
                        server.downloads.append((time.monotonic(), offered[0]))
                    self.reply(200, data, [("Content-Disposition",
                                            'attachment; filename="%s"' % os.path.basename(offered[1]))])
                else:
                    self.reply(404, b"")

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def set_offer(self, version, package, keep_offering=False, failing_downloads=0):
        with self.lock:
            self.offer = (version, package)
            self.keep_offering = keep_offering
            self.failing_downloads = failing_downloads

    def attempts(self, version):
        with self.lock:
            return [t for t, v in self.download_attempts if v == version]

    def reported(self, version, since=0.0):
        with self.lock:
            return any(v == version and t >= since for t, v in self.reports)

    def downloaded(self, version):
        with self.lock:
            return [t for t, v in self.downloads if v == version]

    def delivered_counts(self):
        with self.lock:
            return collections.Counter(self.delivered)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SelfUpdateTestCase(unittest.TestCase):
    """A private root with the first package installed by dpkg, its daemons started by its postinst, and
    a writer of numbered lines into a followed file."""

    packages = None
    packages_dir = None
    # The packages that a run without NORVANE_E2E_PACKAGES builds for itself.
    own_packages = Packages
    # The seconds an upgraded agent must run before its upgrade counts: shortened from the updater's default
    # (60) but for the test that runs at the production timing.
    agent_watch = 5

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs packages and runs the daemons as root, as on a host")
        if os.environ.get(NAMESPACE_MARK) != "1":
            raise unittest.SkipTest("needs a mount namespace of its own (unshare --mount), which this system "
                                    "refuses")
        if SelfUpdateTestCase.packages is None and os.environ.get(PACKAGES_VARIABLE):
            SelfUpdateTestCase.packages = Packages.load(os.environ[PACKAGES_VARIABLE])
        if SelfUpdateTestCase.packages is None:
            SelfUpdateTestCase.packages_dir = tempfile.mkdtemp(prefix="norvane-e2e-packages-")
            SelfUpdateTestCase.packages = cls.own_packages(SelfUpdateTestCase.packages_dir)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-update-")
        self.addCleanup(self._remove_directory)  # after tearDown, also when setUp or tearDown fails
        self.root = os.path.join(self.dir, "root")
        self.watched = os.path.join(self.dir, "logs")
        os.makedirs(self.watched)
        for sub in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc", "tmp",
                    "var/run/lock", "var/lock/subsys", "var/lib/kelvane-agent"):
            os.makedirs(os.path.join(self.root, sub))
        os.chmod(self.root, 0o755)
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        # The host provides what the package depends on.
        with open(os.path.join(self.root, "var/lib/dpkg/status"), "w") as f:
            for name in self.packages.depends():
                f.write("Package: %s\nStatus: install ok installed\nPriority: optional\nMaintainer: host\n"
                        "Architecture: amd64\nVersion: 99:999\nDescription: provided by the host\n\n" % name)
            for name in self.packages.depends():
                open(os.path.join(self.root, "var/lib/dpkg/info", name + ".list"), "w").close()
        open(os.path.join(self.root, "var/lib/dpkg/available"), "w").close()
        with open(os.path.join(self.root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        self.mounts = []
        self._mount(os.path.join(self.root, "var/run"), "/var/run")
        self._mount(os.path.join(self.root, "var/lock"), "/var/lock")
        self.env = dict(os.environ, TMPDIR=os.path.join(self.root, "tmp"))
        # Passed on to the updater by dpkg, the package's scripts and the updater itself.
        self.env.pop("TEMBREL_AGENT_WATCH", None)
        if self.agent_watch:
            self.env["TEMBREL_AGENT_WATCH"] = str(self.agent_watch)
        self.server = ApiServer()
        with open(os.path.join(self.root, "var/lib/kelvane-agent/norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = 0\n\n[update]\nauto_update = yes\n"
                    "package_type = DEB\n\n[filelog|e2e]\ndirectory = %s\ninclude = *.log\n"
                    % (self.server.port, self.watched))
        self.writer = None

    def _mount(self, source, target):
        run(["mount", "--bind", source, target])
        self.mounts.append(target)

    def tearDown(self):
        if self.writer:
            self.writer.stop()
        for pid in self._daemons():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # A daemon that still runs would make the channel's semaphore again once it is removed.
        h.wait_until(lambda: not self._daemons(), timeout=30)
        self.server.close()
        for target in reversed(self.mounts):
            run(["umount", "-l", target], check=False)
        # The update channel's semaphore is named after the channel file's path.
        channel = os.path.join(os.path.realpath(self.root), "var/lib/kelvane-agent/update.dat")
        for path in glob.glob("/dev/shm/sem.*" + channel.replace("/", "|")):
            os.remove(path)

    def _remove_directory(self):
        if os.environ.get("NORVANE_E2E_KEEP"):
            print("kept", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _daemons(self):
        """Processes whose program lies under the root."""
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

    # The system under the root.

    def dpkg(self, *args, check=True):
        return run(["dpkg", "--root=" + self.root, "--force-script-chrootless", "--force-confold",
                    "--log=" + os.path.join(self.dir, "dpkg.log")] + list(args), env=self.env, check=check)

    def installed(self):
        result = run(["dpkg-query", "--root=" + self.root, "--show", "--showformat=${Status} ${Version}",
                      "kelvane-agent"], check=False)
        return result.stdout.strip()

    def init(self, script, action):
        """Runs an init script of the root as the system runs it; returns (exit code, output)."""
        result = run([os.path.join(self.root, "etc/init.d", script), action], env=self.env, check=False)
        return result.returncode, result.stdout

    def pid(self, program):
        try:
            with open(os.path.join(self.root, "var/run/norvane", program + ".pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def log(self, program):
        log_dir = os.path.join(self.root, "var/log/kelvane-agent")
        return h.log_text(log_dir, program + "_") + h.log_text(os.path.join(log_dir, program), program + "_")

    def logs(self):
        return ("--- agent log (tail):\n" + self.log("norvane")[-6000:] + "\n--- updater log (tail):\n" +
                self.log("tembrel")[-6000:])

    def wait(self, condition, timeout, what):
        if not h.wait_until(condition, timeout=timeout, interval=0.2):
            self.fail("%s within %d seconds\n%s" % (what, timeout, self.logs()))

    # The steps.

    def install_first(self):
        """Installs the first package and waits until its agent follows the files and reports its version."""
        self.dpkg("-i", self.packages.path["1"])
        self.assertEqual("install ok installed " + self.packages.version["1"], self.installed())
        self.assertEqual(0, self.init("tembrel", "status")[0])
        self.assertEqual(0, self.init("norvaned", "status")[0])
        # Limits far above the start of both daemons on two busy cores.
        self.wait(lambda: self.log("norvane").count("Subscribed to channel") > 0, 300, "the agent follows no file")
        self.wait(lambda: self.server.reported(self.packages.version["1"]), 300, "no status report")
        self.writer = h.NumberedWriter(os.path.join(self.watched, "app.log"), burst=5, pause=0.05)
        self.writer.start()

    def upgrade_to(self, name, timeout=180, **offer):
        """Offers a package and waits until its agent runs and reports its version."""
        version = self.packages.version[name]
        since = time.monotonic()
        self.server.set_offer(version, self.packages.path[name], **offer)
        self.wait(lambda: self.server.reported(version, since), timeout, "no status report of " + version)
        # The new agent reports as soon as the postinst has started it, before dpkg has finished.
        self.wait(lambda: self.installed() == "install ok installed " + version, 60, "dpkg did not finish")
        self.assertEqual((0, "root\n"), self.init("norvaned", "user"))
        self.assertEqual(0, self.init("tembrel", "status")[0])
        self.assertEqual(0, self.init("norvaned", "status")[0])

    def state(self, name=""):
        """A path in the updater's own directory."""
        return os.path.join(self.root, "var/lib/tembrel", name)

    def work_directories(self):
        """The updater's work directories, in its own directory and in the temporary directory."""
        found = []
        for directory in (self.state(), os.path.join(self.root, "tmp")):
            if os.path.isdir(directory):
                found += [os.path.join(directory, n) for n in os.listdir(directory)
                          if n.startswith("tembrel-") and n != "tembrel-backups"]
        return found

    def assert_kept(self, name):
        """The updater comes to hold the package `name`, the one it installed last, and no work directory."""
        self.assertEqual([], self.work_directories())
        with open(self.packages.path[name], "rb") as f:
            package = f.read()

        def kept():
            try:
                with open(self.state("installed.deb"), "rb") as f:
                    return f.read() == package
            except OSError:
                return False
        self.wait(kept, 30, "the updater does not keep the package " + name)

    def assert_listed_after_rollback(self, name):
        """dpkg lists the version that runs, installed again from the package the updater kept."""
        self.wait(lambda: self.installed() == "install ok installed " + self.packages.version[name], 120,
                  "dpkg does not list %s after the rollback (%s)" % (self.packages.version[name], self.installed()))
        self.assertIn("Installing the kept package", self.log("tembrel"))
        # dpkg lists the package before the updater that installed it has ended.
        self.wait(lambda: not self.work_directories(), 30, "work directories stay: %s" % self.work_directories())

    def channel_records(self):
        """The records of the update channel: (type name, payload)."""
        try:
            with open(os.path.join(self.root, "var/lib/kelvane-agent/update.dat"), "rb") as f:
                data = f.read().decode("utf-8", "replace")
        except OSError:
            return []
        return [tuple(record.split("|", 1)) for record in data.split("\0") if record]

    def updater_reports(self):
        return [payload for kind, payload in self.channel_records() if '"sender":"updater"' in payload]

    def assert_every_line_once(self):
        self.writer.stop()
        total = self.writer.count
        self.wait(lambda: all(self.server.delivered_counts()[n] for n in range(1, total + 1)), 120,
                  "not every one of %d lines delivered" % total)
        counts = self.server.delivered_counts()
        self.assertEqual([], [n for n in range(1, total + 1) if counts[n] > 1][:10], "lines delivered twice")
        self.assertGreater(total, 100)


class PackageTest(SelfUpdateTestCase):
    """At the updater's own timing: an upgraded agent must run for a minute before the upgrade counts."""

    agent_watch = None

    def test_self_update_then_a_failing_postinst_is_rolled_back_and_the_package_removed(self):
        self.install_first()
        old_agent = self.pid("norvane")
        backups = self.state("backups/norvane_backup_*")
        started = time.monotonic()
        self.upgrade_to("2")
        self.assertNotEqual(old_agent, self.pid("norvane"))
        # The new agent runs, but the upgrade is completed only after its minute; the backup stays until then
        # and goes after the completion is logged.
        kept = bool(glob.glob(backups))
        completed = "Upgrade completed successfully" in self.log("tembrel")
        if time.monotonic() - started < 60:
            self.assertTrue(kept)
            self.assertFalse(completed)
        self.wait(lambda: "Upgrade completed successfully" in self.log("tembrel"), 120, "no completion logged")
        self.assertGreaterEqual(time.monotonic() - started, 60)
        self.assertIn("Watching the upgraded agent for 60 seconds before the upgrade counts as completed.",
                      self.log("tembrel"))
        self.wait(lambda: not glob.glob(backups), 30, "the backup stays")
        # The postinst restarted the updater in the middle of the upgrade: no work directory stays behind.
        self.assert_kept("2")

        # The postinst fails: dpkg leaves the package half-configured, the updater restores the backup and
        # starts the agent again through the init script.
        agent = self.pid("norvane")
        since = time.monotonic()
        self.server.set_offer(self.packages.version["bad"], self.packages.path["bad"])
        self.wait(lambda: "Rollback completed successfully" in self.log("tembrel"), 180, "no rollback")
        self.wait(lambda: self.pid("norvane") not in (None, agent) and self.init("norvaned", "status")[0] == 0,
                  60, "the old agent is not running again")
        self.wait(lambda: self.server.reported(self.packages.version["2"], since), 60,
                  "the restored agent does not report")
        self.assertIn("postinst fails", open(os.path.join(self.root, "var/log/kelvane-agent",
                                                          "deb_update.log")).read())
        self.assert_listed_after_rollback("2")
        self.assert_every_line_once()

        # Stopped through its init script, the agent ends and its status says so.
        self.assertEqual(0, self.init("norvaned", "stop")[0])
        self.assertEqual(3, self.init("norvaned", "status")[0])
        self.assertEqual(0, self.init("norvaned", "start")[0])
        self.assertEqual(0, self.init("norvaned", "status")[0])
        # Removal stops both daemons first.
        self.dpkg("--force-remove-reinstreq", "-r", "kelvane-agent")
        self.assertEqual([], self._daemons())
        self.assertFalse(os.path.exists(os.path.join(self.root, "usr/lib/kelvane-agent/norvane")))
        self.assertTrue(os.path.exists(os.path.join(self.root, "var/lib/kelvane-agent/norvane.ini")))
        self.assertTrue(os.path.exists(self.state("installed.deb")))
        # Purge removes the updater's own directory.
        self.dpkg("--purge", "kelvane-agent")
        self.assertFalse(os.path.lexists(self.state()))
        self.assertEqual([], self.work_directories())


class FleetTest(SelfUpdateTestCase):
    """A server that offers the newest version in every reply, as a fleet's server does."""

    def test_every_offer_is_installed_once_and_a_rolled_back_version_is_not_taken_again(self):
        self.install_first()
        self.upgrade_to("2", keep_offering=True)
        self.wait(lambda: "Upgrade completed successfully" in self.log("tembrel"), 60, "no completion logged")
        # The new agent is offered the version it runs: it takes nothing, and the next offer is installed.
        self.upgrade_to("3", keep_offering=True)
        self.wait(lambda: not self.updater_reports(), 30, "the agent leaves the updater's report unread")
        self.assertEqual(1, len(self.server.downloaded(self.packages.version["2"])))
        self.assert_kept("3")

        # The package fails after the dead agent's store left a journal, a WAL and a shared-memory file: the
        # rollback restores the data directory as it was, and the version is not fetched again.
        agent = self.pid("norvane")
        since = time.monotonic()
        self.server.set_offer(self.packages.version["journal"], self.packages.path["journal"], keep_offering=True)
        self.wait(lambda: "Rollback completed successfully" in self.log("tembrel"), 180, "no rollback")
        self.wait(lambda: self.pid("norvane") not in (None, agent) and self.init("norvaned", "status")[0] == 0,
                  60, "the old agent is not running again")
        self.wait(lambda: self.server.reported(self.packages.version["3"], since), 60, "no report after the rollback")
        self.assert_listed_after_rollback("3")
        storage = os.path.join(self.root, "var/lib/kelvane-agent/storage")
        self.assertEqual([], [n for n in os.listdir(storage) if n.endswith(("-journal", "-wal", "-shm"))
                              and open(os.path.join(storage, n), "rb").read() == b"dead agent\n"])
        self.wait(lambda: not self.updater_reports(), 30, "the agent leaves the updater's report unread")
        # Offered again at the restarted agent's reports, the version is neither downloaded nor handed over.
        self.assertFalse(h.wait_until(lambda: len(self.server.attempts(self.packages.version["journal"])) > 1,
                                      timeout=10), self.logs())
        self.assert_every_line_once()


class RefusedPackageTest(SelfUpdateTestCase):
    def test_refused_packages_are_read_back_and_a_later_good_one_is_installed(self):
        self.install_first()
        agent = self.pid("norvane")
        for name in ("unsigned", "stranger", "truncated", "other"):
            failures = self.log("tembrel").count("Upgrade failed")
            self.server.set_offer(self.packages.version[name], self.packages.path[name], keep_offering=True)
            self.wait(lambda: self.log("tembrel").count("Upgrade failed") > failures, 60, name + " not refused")
            # The refusal is read by the agent within its poll, and the agent was never stopped.
            self.wait(lambda: not self.updater_reports(), 30, "the refusal of %s is left unread" % name)
            self.assertEqual(agent, self.pid("norvane"), name)
            self.assertEqual(0, self.init("norvaned", "status")[0], name)
        self.assertEqual("install ok installed " + self.packages.version["1"], self.installed())
        self.assertNotIn("install ok", run(["dpkg-query", "--root=" + self.root, "--show", "--showformat=${Status}",
                                            "other-tool"], check=False).stdout)

        # A good package behind two failed downloads: the tries are spaced, and the version is installed.
        self.upgrade_to("3", keep_offering=True, failing_downloads=2)
        # libcurl repeats a request at once when a kept connection turns out closed: requests within a
        # second of each other are one try.
        tries = []
        for t in self.server.attempts(self.packages.version["3"]):
            if not tries or t - tries[-1][-1] >= 1:
                tries.append([])
            tries[-1].append(t)
        self.assertGreaterEqual(len(tries), 2, tries)
        self.assertGreaterEqual(tries[1][0] - tries[0][0], 5, tries)
        self.assert_every_line_once()


class DyingAgentTest(SelfUpdateTestCase):
    """At the updater's own timing."""

    agent_watch = None

    def test_an_agent_that_dies_some_seconds_after_its_start_is_rolled_back(self):
        self.install_first()
        old_agent = self.pid("norvane")
        version = self.packages.version["dying"]
        since = time.monotonic()
        self.server.set_offer(version, self.packages.path["dying"])
        self.wait(lambda: "Rollback completed successfully" in self.log("tembrel"), 180, "no rollback")
        log = self.log("tembrel")
        self.assertIn(" seconds into the 60 seconds it must run for the upgrade to count, rolling back...", log)
        self.assertNotIn("Upgrade completed successfully", log)
        # The old agent runs again, reads the failure and marks the version bad.
        self.wait(lambda: self.pid("norvane") not in (None, old_agent) and self.init("norvaned", "status")[0] == 0,
                  60, "the old agent is not running again")
        self.wait(lambda: self.server.reported(self.packages.version["1"], since), 60,
                  "the restored agent does not report")
        self.wait(lambda: not self.updater_reports(), 30, "the agent leaves the updater's report unread")
        # The agent takes the report out of the channel, then marks the version.
        self.wait(lambda: "Adding the package with version [%s] to black list" % version in self.log("norvane"), 30,
                  "the version is not marked bad")

        self.assert_every_line_once()


def main():
    global BUILDS
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    BUILDS = [os.path.abspath(p) for p in sys.argv[1:4]]
    del sys.argv[1:4]
    if len(sys.argv) == 3 and sys.argv[1] == "--build-packages":
        shutil.rmtree(sys.argv[2], ignore_errors=True)
        os.makedirs(sys.argv[2])
        packages = Packages(sys.argv[2])
        packages.save()
        run(["gpgconf", "--homedir", packages.home, "--kill", "all"], check=False)
        return
    if os.geteuid() == 0 and os.environ.get(NAMESPACE_MARK) is None:
        # The whole run moves into a private mount namespace; where none may be made, the tests skip.
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.environ[NAMESPACE_MARK] = "1"
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(sys.argv[0])] + BUILDS + sys.argv[1:])
        os.environ[NAMESPACE_MARK] = "0"
    try:
        unittest.main()
    finally:
        if SelfUpdateTestCase.packages_dir and not os.environ.get("NORVANE_E2E_KEEP"):
            shutil.rmtree(SelfUpdateTestCase.packages_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
