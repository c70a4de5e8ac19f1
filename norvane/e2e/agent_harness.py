"""Runs the built agent as a process against a local syslog receiver, for the end-to-end tests, the
benchmark and the demo."""

import atexit
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

NUMBER = re.compile(rb"seq-(\d+)-(\d+)")
BOM = b"\xef\xbb\xbf"  # the start of each message's text in the RFC 5424 frame
SOURCE = re.compile(rb'filepath="((?:[^"\\]|\\.)*)"')


def message_text(frame):
    """The text of an RFC 5424 message as the agent sends it: what follows the byte-order mark (a message
    with an empty text has none, and gives b"")."""
    return frame.partition(BOM)[2]


def message_source(frame):
    """The path of the file that a message was read from (the "filepath" parameter), or None."""
    match = SOURCE.search(frame.partition(BOM)[0])
    return match.group(1).decode("utf-8", "replace") if match else None


class SyslogReceiver:
    """A TCP syslog receiver on 127.0.0.1: reads octet-counted or line-framed messages and keeps them."""

    def __init__(self, port=0, echo=None):
        self.messages = []
        self._lock = threading.Lock()
        self._echo = echo
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        self._connections = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stopped:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            if self._stopped:
                conn.close()
                return
            with self._lock:
                self._connections.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buffer = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            while buffer:
                match = re.match(rb"(\d+) ", buffer)
                if match:
                    length = int(match.group(1))
                    start = match.end()
                    if len(buffer) < start + length:
                        break
                    frame, buffer = buffer[start:start + length], buffer[start + length:]
                else:
                    end = buffer.find(b"\n")
                    if end < 0:
                        break
                    frame, buffer = buffer[:end], buffer[end + 1:]
                with self._lock:
                    self.messages.append(frame)
                if self._echo:
                    self._echo(frame)

    def numbers(self):
        """(file, number) pairs of every received message that carries one, in arrival order."""
        with self._lock:
            frames = list(self.messages)
        found = []
        for frame in frames:
            match = NUMBER.search(frame)
            if match:
                found.append((int(match.group(1)), int(match.group(2))))
        return found

    def close(self):
        self._stopped = True
        try:
            # Wakes the accepting thread; closing alone would leave the socket listening while it waits.
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self._listener.close()
        except OSError:
            pass
        self._thread.join(timeout=5)
        with self._lock:
            for conn in self._connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                    conn.close()
                except OSError:
                    pass


API_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "cfapi", "testing",
                          "api_test_server.py")


class ApiServer:
    """api_test_server.py as a child process, driven over its standard input and output."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, API_SERVER, "0"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.records = []

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def requests(self):
        """Every request so far, as the server records them (method, path, headers, body, time, reply_body)."""
        self.records += self.command(cmd="records")["records"]
        return list(self.records)

    def ingests(self):
        """Every ingestion request so far: (arrival time, body, the start of the reply's body)."""
        return [(r["time"], r["body"], r["reply_body"]) for r in self.requests()
                if r["path"].startswith("/api/v1/messages/ingest/")]

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def write_config(data_dir, port, log_dir_to_watch, include="*.log", extra=""):
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "norvane.ini"), "w") as f:
        f.write("[server]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\n\n"
                "[filelog|e2e]\ndirectory = %s\ninclude = %s\n%s" % (port, log_dir_to_watch, include, extra))


# Every Agent made in this process. The console runs on after its input ends, so an agent that a test left
# running is stopped in order when the test's interpreter exits.
_agents = []


@atexit.register
def _stop_agents_left_running():
    for agent in _agents:
        if agent.running():
            try:
                agent.stop()
            except subprocess.TimeoutExpired:
                agent.kill()


class Agent:
    """The agent in console mode with private data and log directories. Its standard input is a pipe that
    nothing is written to; it stops on SIGTERM (stop) or by kill."""

    def __init__(self, program, data_dir, log_dir, env=None, wrapper=()):
        self.program = program
        self.data_dir = data_dir
        self.log_dir = log_dir
        self.env = env  # the agent's environment; None for the test's own
        self.wrapper = list(wrapper)  # a command that execs the agent, as "taskset -c 6"
        self.process = None
        _agents.append(self)

    def start(self):
        self._ready_before = self.log_text().count("Subscribed to channel")
        os.makedirs(self.data_dir, exist_ok=True)
        output = open(os.path.join(self.data_dir, "console.out"), "ab")
        self.process = subprocess.Popen(
            self.wrapper + [self.program, "--console", "--datadir", self.data_dir, "--logdir", self.log_dir],
            stdin=subprocess.PIPE, stdout=output, stderr=output, env=self.env)
        output.close()

    def wait_ready(self, timeout=300):
        """Waits until the file section has started (files present before a first start are read from their
        end, so tests write only after this). The limit is far above a start on two busy cores."""
        if not wait_until(lambda: self.log_text().count("Subscribed to channel") > self._ready_before,
                          timeout=timeout):
            raise AssertionError("the agent did not start its file collection:\n" + self.log_text()[-3000:])

    def stop(self, timeout=60):
        """Ordered stop (SIGTERM acts like Q); returns the exit code."""
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=timeout)
        self._close_input()
        return status

    def kill(self):
        self.process.kill()
        self.process.wait()
        self._close_input()

    def _close_input(self):
        if self.process.stdin is not None:
            self.process.stdin.close()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def files_held(self, predicate):
        """The targets of the agent's descriptors that the predicate accepts."""
        fd_dir = "/proc/%d/fd" % self.process.pid
        held = []
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if predicate(target):
                held.append(target)
        return held

    def holds(self, path):
        """Whether the agent holds a descriptor of the file at path."""
        return bool(self.files_held(lambda target: target == path))

    def console_text(self):
        path = os.path.join(self.data_dir, "console.out")
        return open(path, "rb").read().decode("utf-8", "replace") if os.path.exists(path) else ""

    def log_text(self):
        return log_text(self.log_dir)


def log_file_bytes(path):
    """The content of one of a program's log files: a plain "*.log" file, or the archive "*.log.zip" that the
    agent made of it at a rotation or a later start. A file zipped or removed since it was listed gives its
    archive's content, or nothing."""
    suffix = b".zip" if isinstance(path, bytes) else ".zip"
    if not path.endswith(suffix):
        content = _read_plain(path)
        if content is not None:
            return content
        path += suffix
    return b"".join(data for _, data in _read_archive(path) or ())


def _listing(top, prefix, recursive):
    """The paths (bytes) of the log files and archives under top whose names begin with prefix, oldest run
    first: an archive sorts as the file it holds, before a plain file of that name (one whose counter started
    again)."""
    found = []
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names, key=lambda n: (n[:-4], 0) if n.endswith(b".log.zip") else (n, 1)):
            if name.startswith(prefix) and name.endswith((b".log", b".log.zip")):
                found.append(os.path.join(root, name))
        if not recursive:
            break
    return found


def _read_plain(path):
    """The bytes of a plain log file, or None when it is gone."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _read_archive(path):
    """(member name, bytes) of each file an archive holds, or None when it is gone."""
    try:
        with open(path, "rb") as f, zipfile.ZipFile(f) as archive:
            return [(os.fsencode(name), archive.read(name)) for name in archive.namelist()]
    except FileNotFoundError:
        return None


def _log_contents(directory, prefix, recursive):
    """(path, bytes) of each run's log in a directory, each run once, as they stood at one moment.

    The agent zips a closed log file (at a rotation, or the previous run's at its start) into an archive
    under a temporary name, renames it to "<name>.log.zip" ("<name>-<n>.log.zip" when that is taken) and
    then removes "<name>.log": for a moment both are there with the same text. A plain file that an archive
    of its directory holds with the same name and the same bytes is that archive's run and is left out; a
    plain file of the same name but another text (its counter started again) is a run of its own. Files are
    read between two listings until both listings agree and nothing listed vanished meanwhile, so that a
    file zipped while it is read is neither lost nor taken from another run's archive."""
    top = os.fsencode(directory)
    prefix = os.fsencode(prefix)
    while True:
        paths = _listing(top, prefix, recursive)
        contents = [_read_archive(p) if p.endswith(b".zip") else _read_plain(p) for p in paths]
        if any(c is None for c in contents) or _listing(top, prefix, recursive) != paths:
            continue
        plain = {p for p in paths if not p.endswith(b".zip")}
        archived = set()
        for path, content in zip(paths, contents):
            if path.endswith(b".zip"):
                folder = os.path.dirname(path)
                archived.update((folder, name, data) for name, data in content
                                if os.path.join(folder, name) in plain)
        runs = []
        for path, content in zip(paths, contents):
            if path.endswith(b".zip"):
                runs.append((path, b"".join(data for _, data in content)))
            elif (os.path.dirname(path), os.path.basename(path), content) not in archived:
                runs.append((path, content))
        return runs


def log_files(directory, prefix="", recursive=False):
    """The paths of the log files ("*.log") and their archives ("*.log.zip") in a directory (with its
    subdirectories when recursive) whose names begin with prefix, oldest run first, each run once: where a
    log file and its archive are both there, the archive (see _log_contents). The paths are bytes when
    directory is."""
    paths = [p for p, _ in _log_contents(directory, prefix, recursive)]
    return paths if isinstance(directory, bytes) else [os.fsdecode(p) for p in paths]


def log_text(directory, prefix="", recursive=False):
    """The text of a program's log in a directory, earlier zipped runs included, each run once (see
    log_files)."""
    return "".join(content.decode("utf-8", "replace") for _, content in _log_contents(directory, prefix, recursive))


def fault_library(program):
    """The descriptor fault library, built beside the program."""
    return os.path.join(os.path.dirname(program), "libnorvane_descriptor_fault.so")


def preloaded_environment(program, **variables):
    """This environment with the fault library preloaded and the variables that drive it. The sanitizers'
    runtime comes second in the list of libraries then, which it must be told to accept."""
    asan = os.environ.get("ASAN_OPTIONS")
    return dict(os.environ, LD_PRELOAD=fault_library(program),
                ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0", **variables)


def remove_channel_semaphores(directory):
    """Removes the semaphores of the agents' update channels under a directory. Each channel file (update.dat
    in a data directory) has one in /dev/shm, named after the file's canonical path with "|" for "/", and it
    outlives the directory."""
    prefix = b"sem." + os.fsencode(os.path.realpath(directory)).replace(b"/", b"|") + b"|"
    try:
        names = os.listdir(b"/dev/shm")
    except OSError:
        return
    for name in names:
        if name.startswith(prefix):
            try:
                os.unlink(b"/dev/shm/" + name)
            except OSError:
                pass


def remove_test_directory(directory):
    """Removes a test's directory and the channel semaphores of the agents that ran in it; NORVANE_E2E_KEEP
    keeps the directory."""
    remove_channel_semaphores(directory)
    if not os.environ.get("NORVANE_E2E_KEEP"):
        shutil.rmtree(directory, ignore_errors=True)


def run_retrying(command):
    """useradd and userdel refuse while another one holds /etc/passwd: tries again."""
    for _ in range(100):
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode == 0 or b"lock" not in result.stdout:
            return result
        time.sleep(0.1)
    return result


def free_port():
    """A loopback TCP port that was free a moment ago, for a program that takes its port as a setting."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=60.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


class NumberedWriter:
    """Appends numbered lines ("... seq-<file>-<n> ...") to a file, in bursts, on a thread of its own."""

    def __init__(self, path, file_id=1, burst=50, pause=0.005, padding=120):
        self.path = path
        self.file_id = file_id
        self.burst = burst
        self.pause = pause
        self.padding = b"x" * padding
        self.count = 0
        self._stop = threading.Event()
        self._thread = None

    def line(self, n):
        """Line n as this writer writes it, without its line feed: the text of its message."""
        return b"2026-12-13T10:00:00Z host app: seq-%d-%d %s" % (self.file_id, n, self.padding)

    def on_disk(self, paths):
        """What files hold of this writer's lines: a Counter of the numbers of its whole lines, and the set of
        the files' ends that are cut inside a line (copytruncate leaves one when it copies during a write; such
        an end may hold a number cut short)."""
        numbers = collections.Counter()
        torn = set()
        for path in paths:
            with open(path, "rb") as f:
                lines = f.read().split(b"\n")
            if lines[-1]:
                torn.add(lines[-1])
            for line in lines[:-1]:
                if self._is_line(line):
                    numbers[self._number(line)] += 1
        return numbers, torn

    def numbers(self, frames, torn=()):
        """A Counter of the numbers of this writer's file that the messages carry, in whole lines or not, but
        for the messages that are one of the `torn` ends of files (see on_disk)."""
        texts = (message_text(frame) for frame in frames)
        return collections.Counter(n for n in (self._number(text) for text in texts if text not in torn)
                                   if n is not None)

    def not_whole(self, frames, torn=()):
        """The frames whose message is not exactly one line that this writer has written (part of a line, two
        lines run together, another file's line or a line never written), but for the `torn` ends of files."""
        found = []
        for frame in frames:
            text = message_text(frame)
            if not self._is_line(text) and text not in torn:
                found.append(frame)
        return found

    def _number(self, text):
        """The number of this writer's file that text carries, or None."""
        match = NUMBER.search(text)
        return int(match.group(2)) if match and int(match.group(1)) == self.file_id else None

    def _is_line(self, text):
        """Whether text is exactly one line this writer has written, without its line feed."""
        n = self._number(text)
        return n is not None and 1 <= n <= self.count and text == self.line(n)

    def write(self, n):
        # Whole lines in one append, as a logger writes them: a buffered file would cut a line between two
        # writes, and copytruncate would then leave its halves in two files.
        lines = []
        for _ in range(n):
            self.count += 1
            lines.append(self.line(self.count) + b"\n")
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            data = b"".join(lines)
            while data:
                data = data[os.write(fd, data):]
        finally:
            os.close(fd)

    def start(self):
        def run():
            while not self._stop.is_set():
                self.write(self.burst)
                time.sleep(self.pause)
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()


class AgentTestCase(unittest.TestCase):
    """A private directory with the agent's data and log directories, a followed "logs" directory and a
    local syslog receiver that the agent sends to. The test file's main sets `program`. Writers kept in
    self.writers are stopped first. The directory goes after the test's other cleanups, also when setUp or
    tearDown fails; NORVANE_E2E_KEEP keeps it."""

    program = None
    prefix = "norvane-e2e-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(remove_test_directory, self.dir)
        self.data = os.path.join(self.dir, "data")
        self.logs = os.path.join(self.dir, "agent-log")
        self.watched = os.path.join(self.dir, "logs")
        os.makedirs(self.watched)
        self.receiver = SyslogReceiver()
        write_config(self.data, self.receiver.port, self.watched)
        self.agent = Agent(self.program, self.data, self.logs)

    def tearDown(self):
        for writer in getattr(self, "writers", []):
            writer.stop()
        if self.agent.running():
            self.agent.kill()
        self.receiver.close()


class ApiAgentTestCase(unittest.TestCase):
    """A private directory with the agent's data directory and a followed "logs" directory, and the API test
    server, reached over plain HTTP. The test's setUp writes the settings (write_api_config) and makes
    self.agent; start_writing starts self.writer. The directory goes as AgentTestCase's does."""

    prefix = "norvane-e2e-api-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(remove_test_directory, self.dir)
        self.data = os.path.join(self.dir, "data")
        self.logs = os.path.join(self.dir, "agent-log")
        self.watched = os.path.join(self.dir, "logs")
        os.makedirs(self.watched)
        os.makedirs(self.data)
        self.server = ApiServer()
        self.agent = None
        self.writer = None

    def tearDown(self):
        if self.writer:
            self.writer.stop()
        if self.agent is not None and self.agent.running():
            self.agent.kill()
        self.server.close()

    def write_api_config(self, extra=""):
        """norvane.ini: the API server, the `extra` sections, and logs/*.log followed."""
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = 0\n\n%s[filelog|e2e]\ndirectory = %s\n"
                    "include = *.log\n" % (self.server.port, extra, self.watched))

    def start_writing(self):
        """Numbered lines into logs/app.log, about 100 a second."""
        self.writer = NumberedWriter(os.path.join(self.watched, "app.log"), burst=10, pause=0.1)
        self.writer.start()
