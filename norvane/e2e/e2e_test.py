"""End-to-end tests of the built agent: numbered lines appended to log files must reach a syslog receiver
exactly once, across rotation, restarts, kill -9, a receiver outage and bad input.

Usage: e2e_test.py <path of the norvane program> [unittest arguments]
Environment: NORVANE_E2E_ROTATIONS (default 5 per mode), NORVANE_E2E_KILLS (default 5)."""

import collections
import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
ROTATIONS = int(os.environ.get("NORVANE_E2E_ROTATIONS", "5"))
KILLS = int(os.environ.get("NORVANE_E2E_KILLS", "5"))
# The largest batch one kill may cause to be sent again: events taken from the store but not yet
# acknowledged when the agent died.
DUPLICATES_PER_KILL = 2000


class AgentTestCase(h.AgentTestCase):
    def assertAllOnce(self, expected, file_id=1, allowed_duplicates=0, timeout=120):
        def complete():
            return {n for f, n in self.receiver.numbers() if f == file_id} >= set(range(1, expected + 1))
        ok = h.wait_until(complete, timeout=timeout)
        counts = collections.Counter(n for f, n in self.receiver.numbers() if f == file_id)
        missing = [n for n in range(1, expected + 1) if counts[n] == 0]
        duplicates = sum(c - 1 for c in counts.values() if c > 1)
        self.assertTrue(ok, "missing %d numbers, first %s; %d messages received, first %r; agent log tail:\n%s\n"
                        "console:\n%s" % (len(missing), missing[:10], len(self.receiver.messages),
                                          self.receiver.messages[:1], self.agent.log_text()[-3000:],
                         self.agent.console_text()[-3000:]))
        self.assertLessEqual(duplicates, allowed_duplicates)
        return duplicates

    def logrotate(self, path, mode, state):
        conf = os.path.join(self.dir, "logrotate-%s.conf" % mode)
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 100\n  %s\n  missingok\n  nocompress\n}\n" % (path, mode))
        run = subprocess.run(["logrotate", "-f", "-s", state, conf], capture_output=True, text=True)
        # The writer opens its file with O_CREAT at each burst, as a program that appends by name does: when it
        # makes the file again twice between logrotate's rename and its create, logrotate ends with "File
        # exists" once every file is in place. Every line is still on disk, and the test counts them.
        if run.returncode != 0 and not (mode == "create" and "File exists" in run.stderr):
            self.fail("logrotate failed (%d): %s" % (run.returncode, run.stderr))

    def rotate_while_writing(self, path, mode, file_id):
        """Writes numbered lines to path continuously while logrotate rotates it ROTATIONS times."""
        writer = h.NumberedWriter(path, file_id=file_id)
        self.agent.start()
        self.agent.wait_ready()
        writer.write(10)
        writer.start()
        state = os.path.join(self.dir, "state-%s" % mode)
        for _ in range(ROTATIONS):
            time.sleep(0.3)
            self.logrotate(path, mode, state)
        time.sleep(0.3)
        writer.stop()
        return writer

    def check_copytruncate_while_writing(self, globbing):
        """With the file collector chosen by OSTREL_AGENT_GLOBBING."""
        os.environ["OSTREL_AGENT_GLOBBING"] = globbing
        self.addCleanup(os.environ.pop, "OSTREL_AGENT_GLOBBING", None)
        # copytruncate itself loses what is written between its copy and its truncation, and what the agent
        # had not read when the live file was truncated is only in the copy: the copies are in the section,
        # and every line that reached the disk arrives once.
        h.write_config(self.data, self.receiver.port, self.watched, include="*.log*")
        path = os.path.join(self.watched, "copytruncate.log")
        writer = self.rotate_while_writing(path, "copytruncate", 2)
        on_disk, torn = writer.on_disk(os.path.join(self.watched, name) for name in os.listdir(self.watched)
                                       if name.startswith("copytruncate.log"))
        # Each message must be one whole line: a line cut in two at a rotation arrives as two messages (one
        # from the live file, one from the copy), and a cut inside its number also counts it as lost and
        # another line as received twice. A copy that copytruncate cut inside a line is no fault of the agent.
        counts = collections.Counter()
        split = []
        taken = 0

        def done():
            nonlocal taken
            frames = self.receiver.messages[taken:]
            taken += len(frames)
            counts.update(writer.numbers(frames, torn))
            split.extend(writer.not_whole(frames, torn))
            return bool(split) or set(counts) >= set(on_disk)
        # Six of these on one busy core take minutes to catch up with the rotations' backlog; a line cut in
        # two fails the test at once, since a line cut inside its number never arrives.
        h.wait_until(done, timeout=300)
        done()
        complete = set(counts) >= set(on_disk)
        self.assertEqual(0, len(split), "%d messages are not whole lines written (%d numbers on disk not received "
                         "yet)%s\nagent log tail:\n%s" % (len(split), len(set(on_disk) - set(counts)), "".join(
                             "\n  %r from %s" % (h.message_text(f), os.path.basename(h.message_source(f) or "?"))
                             for f in split[:6]), self.agent.log_text()[-3000:]))
        missing = sorted(set(on_disk) - set(counts))
        # Lines lost show as gaps below the highest number received; an agent still behind misses a tail.
        gaps = []
        for n in missing:
            if gaps and gaps[-1][1] == n - 1:
                gaps[-1][1] = n
            else:
                gaps.append([n, n])
        self.assertTrue(complete, "missing %d of the %d numbers on disk, in ranges %s; highest received %s; "
                        "agent log tail:\n%s" % (len(missing), len(on_disk), gaps[:10], max(counts, default=None),
                                                 self.agent.log_text()[-3000:]))
        self.assertEqual([], [n for n, c in on_disk.items() if c > 1], "a line written twice to disk")
        self.assertEqual([], sorted(n for n, c in counts.items() if c > 1)[:10], "lines received twice")
        # Lines written between the copy and the truncation may have been read before they were lost.
        self.assertEqual([], sorted(n for n in counts if not 1 <= n <= writer.count)[:10], "unknown lines")
        print("copytruncate x%d, OSTREL_AGENT_GLOBBING=%s: %d lines written, %d lost by copytruncate itself, %d "
              "copies cut inside a line" % (ROTATIONS, globbing, writer.count, writer.count - len(on_disk), len(torn)),
              file=sys.stderr)
        self.assertEqual(0, self.agent.stop())


class EndToEndTest(AgentTestCase):
    def test_appended_lines_arrive_once(self):
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        self.agent.start()
        self.agent.wait_ready()
        writer.write(500)
        for _ in range(5):
            writer.write(400)
            time.sleep(0.05)
        self.assertAllOnce(writer.count)
        self.assertEqual(0, self.agent.stop())

    def test_rotation_while_writing_loses_nothing(self):
        # The rotated files leave the section's filter (*.log) while they are still being written, the first
        # one possibly before the agent has read anything of it.
        writer = self.rotate_while_writing(os.path.join(self.watched, "create.log"), "create", 1)
        self.assertAllOnce(writer.count, file_id=1)
        self.assertEqual(0, self.agent.stop())

    def test_copytruncate_while_writing_collects_every_line_on_disk(self):
        self.check_copytruncate_while_writing("1")

    def test_restart_and_kill9_lose_nothing(self):
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        self.agent.start()
        self.agent.wait_ready()
        writer.write(100)
        writer.start()
        rng = random.Random(1234)
        for _ in range(KILLS):
            time.sleep(rng.uniform(0.2, 1.0))
            self.agent.kill()
            self.agent.start()
        # And one ordered restart.
        self.agent.wait_ready()
        self.assertEqual(0, self.agent.stop())
        self.agent.start()
        self.agent.wait_ready()
        writer.stop()
        duplicates = self.assertAllOnce(writer.count, allowed_duplicates=DUPLICATES_PER_KILL * KILLS)
        print("kill -9 x%d: %d lines, %d duplicates" % (KILLS, writer.count, duplicates), file=sys.stderr)

    def test_receiver_outage_then_everything_arrives(self):
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        self.agent.start()
        self.agent.wait_ready()
        writer.write(200)
        self.assertAllOnce(200)
        port = self.receiver.port
        self.receiver.close()
        writer.write(3000)
        time.sleep(1.0)
        earlier = self.receiver.messages
        self.receiver = h.SyslogReceiver(port=port)
        self.receiver.messages.extend(earlier)
        self.assertAllOnce(writer.count, timeout=400)

    def test_bad_input_is_logged_and_skipped(self):
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        self.agent.start()
        self.agent.wait_ready()
        with open(os.path.join(self.watched, "garbage.log"), "wb") as f:
            f.write(os.urandom(100000))
            f.write(b"\xff\xfe\xc3(invalid utf-8\n")
            f.write(b"y" * (10 * 1024 * 1024) + b"\n")
        writer.write(300)
        self.assertAllOnce(300)
        # An invalid configuration file keeps the running configuration.
        with open(os.path.join(self.data, "norvane.ini"), "wb") as f:
            f.write(b"[server\xff\xfe\nhostname = \n")
        time.sleep(1.5)
        writer.write(300)
        self.assertAllOnce(600)
        self.assertTrue(self.agent.running())
        self.assertEqual(0, self.agent.stop())


class OneDirectoryCollectorTest(AgentTestCase):
    """The one-directory file collector (feature "Globbing" off) under real logrotate."""

    def test_rotations_in_both_modes_lose_and_repeat_nothing(self):
        # Two sections in two directories: create mode renames the live file out of the filter (*.log), and
        # the next rotation renames it again between two names outside it, possibly before the agent has
        # read it; copytruncate mode keeps the copies in the section (*.log*), where each must be known as
        # a copy, whenever it is noticed. The rotations of both interleave, and the agent is stopped and
        # started again halfway.
        os.environ["OSTREL_AGENT_GLOBBING"] = "0"
        self.addCleanup(os.environ.pop, "OSTREL_AGENT_GLOBBING", None)
        create_dir = os.path.join(self.dir, "create")
        ct_dir = os.path.join(self.dir, "ct")
        os.makedirs(create_dir)
        os.makedirs(ct_dir)
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\nssl = 0\n\n"
                    "[filelog|create]\ndirectory = %s\ninclude = *.log\n\n"
                    "[filelog|ct]\ndirectory = %s\ninclude = *.log*\n" % (self.receiver.port, create_dir, ct_dir))
        create_path = os.path.join(create_dir, "app.log")
        ct_path = os.path.join(ct_dir, "app.log")
        # About 2,000 lines/s each.
        self.writers = [h.NumberedWriter(create_path, file_id=1, burst=20, pause=0.01),
                        h.NumberedWriter(ct_path, file_id=2, burst=20, pause=0.01)]
        self.agent.start()
        self.agent.wait_ready()
        # wait_ready sees the first section start; a file that is there before its section starts is read
        # from its end.
        self.assertTrue(h.wait_until(lambda: all("Subscribed to channel <%s>." % name in self.agent.log_text()
                                                 for name in ("create", "ct")), timeout=60))
        for writer in self.writers:
            writer.write(10)
            writer.start()
        for rotation in range(ROTATIONS):
            time.sleep(0.3)
            self.logrotate(create_path, "create", os.path.join(self.dir, "state-create"))
            time.sleep(0.3)
            self.logrotate(ct_path, "copytruncate", os.path.join(self.dir, "state-ct"))
            if rotation == ROTATIONS // 2:
                # The stop comes once the agent has caught up with these rotations, however slow the machine:
                # a file rotated out of view that it has not yet found is not found after the restart, and a
                # copy made by copytruncate that it first sees after the restart is read again whole (README,
                # Limits).
                self.assertTrue(h.wait_until(lambda: self.caught_up(create_path + ".1", ct_path + ".1"),
                                             timeout=600),
                                "the agent did not catch up with the rotations before the stop")
                self.assertEqual(0, self.agent.stop())
                self.agent.start()
                self.agent.wait_ready()
        time.sleep(0.3)
        for writer in self.writers:
            writer.stop()

        # Create mode: every line written; copytruncate: every line that is on disk (logrotate itself loses
        # what is written between its copy and its truncation), and no line twice.
        on_disk = collections.Counter()
        for name in os.listdir(ct_dir):
            with open(os.path.join(ct_dir, name), "rb") as f:
                on_disk.update(int(m.group(2)) for m in h.NUMBER.finditer(f.read()) if m.group(1) == b"2")
        self.assertEqual([], [n for n, c in on_disk.items() if c > 1], "a line written twice to disk")
        expected = {1: set(range(1, self.writers[0].count + 1)), 2: set(on_disk)}

        def received():
            counts = {1: collections.Counter(), 2: collections.Counter()}
            for f, n in self.receiver.numbers():
                counts[f][n] += 1
            return counts
        h.wait_until(lambda: all(set(received()[f]) >= expected[f] for f in (1, 2)), timeout=120)
        counts = received()
        report = []
        for f, mode in ((1, "create"), (2, "copytruncate")):
            missing = sorted(expected[f] - set(counts[f]))
            repeated = sorted(n for n, c in counts[f].items() if c > 1)
            unknown = sorted(n for n in counts[f] if not 1 <= n <= self.writers[f - 1].count)
            report.append("%s x%d: %d lines written, %d expected, %d missing (first %s), %d repeated (first %s), "
                          "%d unknown" % (mode, ROTATIONS, self.writers[f - 1].count, len(expected[f]), len(missing),
                                          missing[:5], len(repeated), repeated[:5], len(unknown)))
            if missing or repeated or unknown:
                report.append(None)
        print("\n".join(r for r in report if r), file=sys.stderr)
        self.assertNotIn(None, report, "\n".join(r for r in report if r) + "\nagent log tail:\n"
                         + self.agent.log_text()[-3000:])
        self.assertEqual(0, self.agent.stop())

    def test_copytruncate_while_writing_collects_every_line_on_disk(self):
        self.check_copytruncate_while_writing("0")

    def caught_up(self, rotated, copy):
        """Whether every line of the rotated file has arrived and the agent follows the copy (it holds a
        descriptor of it once it has placed it)."""
        with open(rotated, "rb") as f:
            lines = set(int(m.group(2)) for m in h.NUMBER.finditer(f.read()))
        if not lines <= set(n for f, n in self.receiver.numbers() if f == 1):
            return False
        return self.agent.holds(copy)


class HttpApiTest(AgentTestCase):
    """The same lines through the HTTP transport to the API test server."""

    def test_appended_lines_reach_the_api_once(self):
        import json
        server = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "cfapi",
                                          "testing", "api_test_server.py"), "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            with open(os.path.join(self.data, "norvane.ini"), "w") as f:
                f.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = 0\n\n"
                        "[filelog|e2e]\ndirectory = %s\ninclude = *.log\n" % (port, self.watched))
            writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
            self.agent.start()
            self.agent.wait_ready()
            writer.write(2000)
            counts = collections.Counter()

            def collect():
                server.stdin.write(json.dumps({"cmd": "records"}) + "\n")
                server.stdin.flush()
                for record in json.loads(server.stdout.readline())["records"]:
                    if "/messages/ingest/" in record["path"]:
                        for match in h.NUMBER.finditer(record["body"].encode()):
                            counts[int(match.group(2))] += 1
                return all(counts[n] for n in range(1, writer.count + 1))

            self.assertTrue(h.wait_until(collect, timeout=120, interval=0.2),
                            "missing; agent log tail:\n" + self.agent.log_text()[-3000:])
            self.assertEqual(0, sum(c - 1 for c in counts.values() if c > 1))
            self.assertEqual(0, self.agent.stop())
        finally:
            server.kill()
            server.wait()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def pem_to_der(path):
    import ssl
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class DefaultConfigurationTest(AgentTestCase):
    """TLS with a norvane.ini that holds only what a user must write: the server's host and port (and the
    protocol for a syslog receiver) and one file section with its directory."""

    def default_config(self, data, port, proto=""):
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\n%s\n[filelog|app]\ndirectory = %s\n"
                    % (port, proto, self.watched))

    def assertPinned(self, data, certificate):
        pin = os.path.join(data, "cert", "127.0.0.1.crt")
        self.assertTrue(h.wait_until(lambda: os.path.exists(pin)), "no pin file " + pin)
        self.assertEqual(pem_to_der(certificate), pem_to_der(pin))

    def test_https_to_the_api_with_a_self_signed_certificate(self):
        import json
        # The server's self-signed certificate carries the common name that the agent expects of it, so
        # the first connection trusts and pins it.
        cert, key = os.path.join(self.dir, "server.crt"), os.path.join(self.dir, "server.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                "-subj", "/CN=Dravik Halvex Kelvane", "-keyout", key, "-out", cert)
        server = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "cfapi",
                                          "testing", "api_test_server.py"), "0", cert, key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.default_config(self.data, int(server.stdout.readline()))
            writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
            self.agent.start()
            self.agent.wait_ready()
            writer.write(2000)
            counts = collections.Counter()

            def collect():
                server.stdin.write(json.dumps({"cmd": "records"}) + "\n")
                server.stdin.flush()
                for record in json.loads(server.stdout.readline())["records"]:
                    if "/messages/ingest/" in record["path"]:
                        for match in h.NUMBER.finditer(record["body"].encode()):
                            counts[int(match.group(2))] += 1
                return all(counts[n] for n in range(1, writer.count + 1))

            self.assertTrue(h.wait_until(collect, timeout=120, interval=0.2),
                            "missing; agent log tail:\n" + self.agent.log_text()[-3000:])
            self.assertEqual(0, sum(c - 1 for c in counts.values() if c > 1))
            self.assertPinned(self.data, cert)
            self.assertEqual(0, self.agent.stop())
        finally:
            server.kill()
            server.wait()

    @unittest.skipUnless(os.access("/usr/sbin/rsyslogd", os.X_OK), "rsyslogd is not installed")
    def test_syslog_over_tls_to_rsyslog(self):
        # The two ways a user has the receiver trusted without a key: a self-signed certificate for the host
        # is trusted on first use; one from a private CA is trusted through NORVANE_SSL_CA_PATH.
        certs = os.path.join(self.dir, "certs")
        os.makedirs(certs)
        ca, ca_key = os.path.join(certs, "ca.crt"), os.path.join(certs, "ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                "-subj", "/CN=Test CA", "-keyout", ca_key, "-out", ca)
        signed, signed_key = os.path.join(certs, "signed.crt"), os.path.join(certs, "signed.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                "-addext", "basicConstraints=critical,CA:FALSE", "-CA", ca, "-CAkey", ca_key,
                "-keyout", signed_key, "-out", signed)
        own, own_key = os.path.join(certs, "own.crt"), os.path.join(certs, "own.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", own_key, "-out", own)
        cases = [("self-signed, trusted on first use", own, own_key, own, None),
                 ("private CA in NORVANE_SSL_CA_PATH", signed, signed_key, ca, ca)]
        for file_id, (name, cert, key, ca_file, ca_path) in enumerate(cases, start=1):
            with self.subTest(name):
                receiver = Rsyslogd(os.path.join(self.dir, "rsyslog-%d" % file_id), ca_file, cert, key)
                data = os.path.join(self.dir, "data-%d" % file_id)
                agent = h.Agent(PROGRAM, data, os.path.join(self.dir, "agent-log-%d" % file_id))
                try:
                    self.default_config(data, receiver.port, "proto = syslog\n")
                    writer = h.NumberedWriter(os.path.join(self.watched, "app-%d.log" % file_id), file_id=file_id)
                    if ca_path:
                        os.environ["NORVANE_SSL_CA_PATH"] = ca_path
                    try:
                        agent.start()
                    finally:
                        os.environ.pop("NORVANE_SSL_CA_PATH", None)
                    agent.wait_ready()
                    writer.write(1000)

                    def complete():
                        return {n for f, n in receiver.numbers() if f == file_id} >= set(range(1, 1001))
                    self.assertTrue(h.wait_until(complete, timeout=120),
                                    "missing; agent log tail:\n%s\nrsyslogd:\n%s"
                                    % (agent.log_text()[-3000:], receiver.output()))
                    counts = collections.Counter(n for f, n in receiver.numbers() if f == file_id)
                    self.assertEqual(0, sum(c - 1 for c in counts.values() if c > 1))
                    self.assertPinned(data, cert)
                    self.assertEqual(0, agent.stop())
                finally:
                    if agent.running():
                        agent.kill()
                    receiver.stop()


class Rsyslogd:
    """A real rsyslogd in the foreground receiving syslog over TLS on a loopback port of its choosing and
    writing each message's text as one line."""

    def __init__(self, directory, ca_file, cert_file, key_file):
        os.makedirs(directory)
        self.dir = directory
        self.out = os.path.join(directory, "out.log")
        config = os.path.join(directory, "rsyslog.conf")
        port_file = os.path.join(directory, "port")
        with open(config, "w") as f:
            f.write('global(workDirectory="%s" defaultNetstreamDriver="ossl" defaultNetstreamDriverCAFile="%s" '
                    'defaultNetstreamDriverCertFile="%s" defaultNetstreamDriverKeyFile="%s")\n'
                    'module(load="imtcp" streamDriver.name="ossl" streamDriver.mode="1" '
                    'streamDriver.authMode="anon")\n'
                    'template(name="text" type="string" string="%%msg%%\\n")\n'
                    'ruleset(name="receive") { action(type="omfile" file="%s" template="text") }\n'
                    'input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName="%s" ruleset="receive")\n'
                    % (directory, ca_file, cert_file, key_file, self.out, port_file))
        self.output_path = os.path.join(directory, "rsyslogd.out")
        with open(self.output_path, "wb") as output:
            self.process = subprocess.Popen(
                ["/usr/sbin/rsyslogd", "-n", "-f", config, "-i", os.path.join(directory, "rsyslogd.pid")],
                stdout=output, stderr=output)

        def port_written():
            return os.path.exists(port_file) and open(port_file).read().strip().isdigit()
        if not h.wait_until(port_written, timeout=300):
            self.stop()
            raise AssertionError("rsyslogd did not listen:\n" + self.output())
        self.port = int(open(port_file).read().strip())

    def numbers(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out, "rb") as f:
            return [(int(m.group(1)), int(m.group(2))) for m in h.NUMBER.finditer(f.read())]

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=60)

if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    h.AgentTestCase.program = PROGRAM
    unittest.main()
