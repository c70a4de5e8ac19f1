#!/usr/bin/env python3
"""Runs kelvane-agent-support on a temporary agent tree and checks the archive with unzip.

Usage: archive_test.py PROGRAM [--elf32]
"""
import calendar
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

PROGRAM = None
ELF32 = "--elf32" in sys.argv[2:]
# Prefix of the command line: qemu's user-mode emulator when the kernel cannot run 32-bit programs.
LAUNCHER = []

BANNER = "\nDravik Ossaric Varnoth Agent Support\n\nCollecting support information."
NAME_RE = re.compile(r"^kelvane-agent-(.*)-(\d{4}-\d\d-\d\d--\d\d\.\d\d\.\d\d)\.zip$")


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def runs_natively(program):
    """False when the kernel refuses to execute the program (no 32-bit support)."""
    with tempfile.TemporaryDirectory(prefix="support-probe-") as probe:
        try:
            subprocess.run([program], cwd=probe, env=dict(os.environ, NORVANE_SUPPORT_ROOT=probe),
                           capture_output=True, timeout=60)
        except OSError:
            return False
    return True


class SupportToolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="support-test-")
        self.root = os.path.join(self.tmp, "root")
        self.data = os.path.join(self.root, "var/lib/kelvane-agent")
        self.logs = os.path.join(self.root, "var/log/kelvane-agent")
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tool(self, cwd=None, shell_prefix=None, tz="UTC"):
        env = dict(os.environ, NORVANE_SUPPORT_ROOT=self.root, TZ=tz)
        command = LAUNCHER + [PROGRAM]
        if shell_prefix:
            command = ["sh", "-c", shell_prefix + ' && exec "$@"', "sh"] + command
        result = subprocess.run(command, cwd=cwd or self.work, env=env, capture_output=True, text=True,
                                timeout=60)
        return result

    def archive_of(self, result, directory):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.startswith(BANNER), result.stdout)
        done = re.search(r"\n\nDone, support data available in '(.*)'\n$", result.stdout)
        self.assertIsNotNone(done, result.stdout)
        path = done.group(1)
        self.assertEqual(os.path.dirname(path), directory)
        self.assertRegex(os.path.basename(path), NAME_RE)
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        test = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        self.assertIn("No errors detected", test.stdout)
        return path

    def entries(self, archive):
        listing = subprocess.run(["unzip", "-l", archive], capture_output=True, text=True, check=True)
        # Rows of length, date, time and name lie between the two dashed lines.
        lines = listing.stdout.splitlines()
        rulers = [i for i, line in enumerate(lines) if line.startswith("---------")]
        rows = lines[rulers[0] + 1:rulers[1]]
        result = {}
        for row in rows:
            length, day, clock, name = row.split(None, 3)
            content = subprocess.run(["unzip", "-p", archive, name], capture_output=True, check=True).stdout
            self.assertEqual(int(length), len(content))
            result[name] = (content, day + " " + clock)
        return result

    def progress(self, result):
        body = result.stdout[len(BANNER):result.stdout.index("\n\nDone,")]
        return body

    def test_packs_configuration_log_files_and_system_logs(self):
        big = bytes(range(256)) * (5 * 4096)  # 5 MiB: 80 chunks, three dots
        write(os.path.join(self.data, "norvane.ini"), b"[server]\nhostname = h\n")
        write(os.path.join(self.data, "norvane-effective.ini"), b"[server]\nhostname = effective\n")
        write(os.path.join(self.logs, "norvane_2024-03-05_00.log"), b"line one\nline two\n")
        write(os.path.join(self.logs, "big.log"), big)
        write(os.path.join(self.logs, "empty.log"), b"")
        write(os.path.join(self.logs, "archive/old.log"), b"not packed: inside a subdirectory\n")
        write(os.path.join(self.logs, "tembrel/tembrel_2024-03-05_00.log"), b"updater\n")
        write(os.path.join(self.root, "var/log/messages"), b"kernel: hello\n")
        noon = calendar.timegm((2024, 3, 5, 12, 0, 0))
        os.utime(os.path.join(self.logs, "norvane_2024-03-05_00.log"), (noon, noon))

        result = self.run_tool()
        archive = self.archive_of(result, self.work)
        entries = self.entries(archive)

        self.assertEqual(
            {name: content for name, (content, _) in entries.items()},
            {
                "config/norvane.ini": b"[server]\nhostname = h\n",
                "config/norvane-effective.ini": b"[server]\nhostname = effective\n",
                "log/norvane_2024-03-05_00.log": b"line one\nline two\n",
                "log/big.log": big,
                "log/empty.log": b"",
                "log/tembrel/tembrel_2024-03-05_00.log": b"updater\n",
                "var/log/messages": b"kernel: hello\n",
            })
        self.assertEqual(entries["log/norvane_2024-03-05_00.log"][1], "2024-03-05 12:00")
        # One dot per file, two more for the two full rounds of 32 chunks of the 5 MiB file.
        self.assertEqual(self.progress(result), "." * 9)
        self.assertNotIn("syslog", result.stdout)

    def test_entry_times_are_utc_whatever_the_local_time_zone(self):
        # Tokyo is 9 hours ahead of UTC all year; the archive's name is in local time, its entries' times not.
        self.assertTrue(os.path.exists("/usr/share/zoneinfo/Asia/Tokyo"), "no time zone data")
        written = {
            "norvane.ini": (2024, 3, 5, 12, 0, 0),
            "norvane-effective.ini": (2024, 3, 5, 23, 30, 10),
            "agent.log": (2024, 7, 1, 0, 0, 2),
        }
        write(os.path.join(self.data, "norvane.ini"), b"x")
        write(os.path.join(self.data, "norvane-effective.ini"), b"x")
        write(os.path.join(self.logs, "agent.log"), b"log")
        for name, when in written.items():
            folder = self.logs if name.endswith(".log") else self.data
            seconds = calendar.timegm(when + (0, 0, 0))
            os.utime(os.path.join(folder, name), (seconds, seconds))

        before = time.time()
        result = self.run_tool(tz="Asia/Tokyo")
        archive = self.archive_of(result, self.work)

        with zipfile.ZipFile(archive) as z:
            stored = {info.filename: info.date_time for info in z.infolist()}
        self.assertEqual(stored, {
            "config/norvane.ini": written["norvane.ini"],
            "config/norvane-effective.ini": written["norvane-effective.ini"],
            "log/agent.log": written["agent.log"],
        })
        stamp = NAME_RE.match(os.path.basename(archive)).group(2)
        named = calendar.timegm(time.strptime(stamp, "%Y-%m-%d--%H.%M.%S")) - 9 * 3600
        self.assertLessEqual(int(before) - 1, named)
        self.assertLessEqual(named, time.time() + 1)

    def test_missing_files_are_reported_and_the_run_goes_on(self):
        write(os.path.join(self.data, "norvane.ini"), b"x")
        write(os.path.join(self.root, "var/log/syslog"), b"syslog line\n")

        result = self.run_tool()
        archive = self.archive_of(result, self.work)

        self.assertEqual(set(self.entries(archive)), {"config/norvane.ini", "var/log/syslog"})
        self.assertIn("\nCannot access file : %s/norvane-effective.ini\n" % self.data, result.stdout)
        self.assertRegex(result.stdout, r"\nCannot open directory '%s'\. .+\n" % re.escape(self.logs))
        self.assertNotIn("messages", result.stdout)

    def test_symbolic_links_are_not_followed(self):
        secret = os.path.join(self.tmp, "secret")
        write(secret, b"SECRET")
        os.makedirs(os.path.join(self.tmp, "secret-dir"))
        write(os.path.join(self.tmp, "secret-dir/inner.log"), b"SECRET")
        os.makedirs(self.logs)
        os.makedirs(self.data)
        write(os.path.join(self.logs, "agent.log"), b"log")
        os.symlink(secret, os.path.join(self.logs, "planted.log"))
        os.symlink(os.path.join(self.tmp, "secret-dir"), os.path.join(self.logs, "planted-dir"))
        os.symlink(os.path.join(self.tmp, "nowhere"), os.path.join(self.logs, "dangling.log"))
        os.symlink(secret, os.path.join(self.data, "norvane.ini"))
        os.symlink(secret, os.path.join(self.data, "norvane-effective.ini"))
        os.makedirs(os.path.join(self.root, "var/log"), exist_ok=True)
        os.symlink(secret, os.path.join(self.root, "var/log/syslog"))

        result = self.run_tool()
        archive = self.archive_of(result, self.work)
        entries = self.entries(archive)

        self.assertEqual(set(entries), {"log/agent.log"})
        self.assertIn("\nCannot access file : %s/norvane.ini\n" % self.data, result.stdout)
        self.assertIn("\nCannot access file : %s/norvane-effective.ini\n" % self.data, result.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd"), "needs root and useradd")
    def test_files_planted_by_the_agents_user_are_refused(self):
        # The agent's directories belong to its user, who can plant files there for this tool, run as root,
        # to pack. The hard links are made by root: this host may forbid a user to link a file it cannot
        # write (fs.protected_hardlinks), which not every host does.
        user = "nvsup%d" % (os.getpid() % 100000)
        subprocess.run(["userdel", user], capture_output=True)
        subprocess.run(["groupdel", user], capture_output=True)
        subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", user], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["groupdel", user], capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", user], capture_output=True)
        uid, gid = pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid
        nobody = pwd.getpwnam("nobody").pw_uid

        secret = os.path.join(self.tmp, "shadow")
        write(secret, b"root:SECRET\n")
        os.chmod(secret, 0o600)
        system_log = os.path.join(self.root, "var/log")
        os.makedirs(self.data)
        os.makedirs(self.logs)
        write(os.path.join(self.logs, "norvane_2024-03-05_00.log"), b"agent's own\n")
        os.chown(os.path.join(self.logs, "norvane_2024-03-05_00.log"), uid, gid)
        write(os.path.join(self.logs, "tembrel_2024-03-05_00.log"), b"root's own\n")
        write(os.path.join(self.logs, "other.log"), b"another user's\n")
        os.chown(os.path.join(self.logs, "other.log"), nobody, -1)
        os.link(secret, os.path.join(self.logs, "planted.log"))
        os.link(secret, os.path.join(self.data, "norvane.ini"))
        # The system's log directory may be writable by a group: its files have several owners.
        write(os.path.join(system_log, "syslog"), b"syslog line\n")
        os.chown(os.path.join(system_log, "syslog"), nobody, -1)
        os.link(secret, os.path.join(system_log, "messages"))
        os.chmod(system_log, 0o775)
        for path in (self.data, self.logs):
            os.chown(path, uid, gid)

        result = self.run_tool()
        entries = self.entries(self.archive_of(result, self.work))

        self.assertEqual({name: content for name, (content, _) in entries.items()}, {
            "log/norvane_2024-03-05_00.log": b"agent's own\n",
            "log/tembrel_2024-03-05_00.log": b"root's own\n",
            "var/log/syslog": b"syslog line\n",
        })
        refusals = [
            (os.path.join(self.logs, "planted.log"), "it has 4 links in a directory that others than root can write"),
            (os.path.join(self.data, "norvane.ini"), "it has 4 links"),
            (os.path.join(system_log, "messages"), "it has 4 links"),
            (os.path.join(self.logs, "other.log"),
             "it belongs to user id %d, neither root nor the owner of its directory" % nobody),
        ]
        for path, reason in refusals:
            self.assertIn("\nRefused file: %s. Not packed: %s" % (path, reason), result.stdout)
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), b"root:SECRET\n")

    def test_archive_in_log_directory_is_private_and_not_packed_into_itself(self):
        write(os.path.join(self.data, "norvane.ini"), b"x")
        write(os.path.join(self.logs, "agent.log"), b"log")

        first = self.run_tool(cwd=self.logs)
        archive = self.archive_of(first, self.logs)
        self.assertEqual(set(self.entries(archive)), {"config/norvane.ini", "log/agent.log"})

        # Symbolic links planted at the names of the next minute are replaced, never written through.
        host = NAME_RE.match(os.path.basename(archive)).group(1)
        victim = os.path.join(self.tmp, "victim")
        write(victim, b"untouched")
        now = int(time.time())
        for second in range(now, now + 60):
            stamp = time.strftime("%Y-%m-%d--%H.%M.%S", time.gmtime(second))
            link = os.path.join(self.work, "kelvane-agent-%s-%s.zip" % (host, stamp))
            os.symlink(victim, link)

        second = self.run_tool()
        planted_over = self.archive_of(second, self.work)
        self.assertFalse(os.path.islink(planted_over))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"untouched")
        # The first run's archive is now an ordinary file of the log directory.
        self.assertEqual(set(self.entries(planted_over)),
                         {"config/norvane.ini", "log/agent.log", "log/" + os.path.basename(archive)})

    def test_failure_ends_with_message_and_nonzero_status(self):
        gone = os.path.join(self.tmp, "gone")
        os.makedirs(gone)
        # The working directory is removed before the tool starts, so no archive can be made in it.
        result = self.run_tool(cwd=gone, shell_prefix='rmdir "$PWD"')
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, r"^Error: .+\n$")
        self.assertNotIn("Done,", result.stdout)

    @unittest.skipUnless(ELF32, "native build")
    def test_program_is_32_bit_x86(self):
        with open(PROGRAM, "rb") as f:
            header = f.read(20)
        self.assertEqual(header[:4], b"\x7fELF")
        self.assertEqual(header[4], 1)  # ELFCLASS32
        self.assertEqual(int.from_bytes(header[18:20], "little"), 3)  # EM_386


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    if ELF32 and not runs_natively(PROGRAM):
        LAUNCHER = ["qemu-i386", "-L", "/"]
    unittest.main(argv=[sys.argv[0], "-v"])
