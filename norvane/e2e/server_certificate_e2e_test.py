"""End-to-end test of the built agent's trust in the server's certificate over HTTPS: a directory in the pin
file's place, certificates of two CAs and a self-signed one, and the way back after a refusal.

Usage: server_certificate_e2e_test.py <path of the norvane program> [unittest arguments]"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "cfapi", "testing",
                      "api_test_server.py")
POSTPONED = re.compile(r"Postponing connection to 127\.0\.0\.1:\d+ by (\d+) sec\.")


def read(path):
    with open(path) as f:
        return f.read()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Certificates:
    """Two CAs, a server certificate of each for 127.0.0.1, and a self-signed certificate with the name the
    agent takes without a host-name check."""

    def __init__(self, directory):
        self.dir = directory
        config = self.path("req.cnf")
        with open(config, "w") as f:
            f.write("[req]\ndistinguished_name=dn\n[dn]\n")
        self.config = config
        for ca in ("ca_a", "ca_b"):
            self._make(ca, "/CN=Test %s" % ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign")
        for server, ca in (("server_a", "ca_a"), ("server_b", "ca_b")):
            self._make(server, "/CN=127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                       "subjectAltName=IP:127.0.0.1", "-CA", self.path(ca + ".crt"), "-CAkey", self.path(ca + ".key"))
        self._make("self_signed", "/CN=Dravik Halvex Kelvane")
        self.bundle = self.path("bundle.pem")
        with open(self.bundle, "w") as f:
            for ca in ("ca_a", "ca_b"):
                f.write(read(self.path(ca + ".crt")))

    def path(self, name):
        return os.path.join(self.dir, name)

    def pair(self, name):
        return self.path(name + ".crt"), self.path(name + ".key")

    def _make(self, name, subject, *extra):
        openssl("req", "-config", self.config, "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-days", "30", "-subj", subject, "-keyout", self.path(name + ".key"), "-out",
                self.path(name + ".crt"), *extra)


class HttpsApiServer:
    """api_test_server.py over HTTPS as a child process; restarted on the same port with another certificate."""

    def __init__(self, cert, key, port=0):
        # Its threads print every refused handshake: not kept.
        self.process = subprocess.Popen([sys.executable, SERVER, str(port), cert, key], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.process.stdout.readline())

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def ingested(self):
        """The line numbers of every ingestion request so far (forgotten by the server once asked)."""
        numbers = []
        for record in self.command(cmd="records")["records"]:
            if record["path"].startswith("/api/v1/messages/ingest/"):
                numbers += [int(m.group(2)) for m in h.NUMBER.finditer(record["body"].encode())]
        return numbers

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class ServerCertificateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-cert-")
        self.addCleanup(h.remove_test_directory, self.dir)
        self.data = os.path.join(self.dir, "data")
        self.watched = os.path.join(self.dir, "logs")
        self.pin = os.path.join(self.data, "cert", "127.0.0.1.crt")
        os.makedirs(self.watched)
        self.certs = Certificates(self.dir)
        self.server = None
        self.port = 0
        self.agent = h.Agent(PROGRAM, self.data, os.path.join(self.dir, "agent-log"))
        self.ingested = set()

    def tearDown(self):
        if self.agent.running():
            self.agent.kill()
        if self.server:
            self.server.close()

    def serve(self, name):
        """(Re)starts the server with the certificate name, on the port of the first one."""
        self.stop_server()
        self.server = HttpsApiServer(*self.certs.pair(name), port=self.port)
        self.port = self.server.port

    def stop_server(self):
        if self.server:
            self.collect()
            self.server.close()
            self.server = None

    def collect(self):
        self.ingested.update(self.server.ingested())
        return self.ingested

    def wait_for_log(self, text, timeout=60):
        self.assertTrue(h.wait_until(lambda: text in self.agent.log_text(), timeout=timeout, interval=0.05),
                        "no %r; agent log tail:\n%s" % (text, self.agent.log_text()[-4000:]))

    def wait_delivered(self, numbers, timeout=60):
        self.assertTrue(h.wait_until(lambda: set(numbers) <= self.collect(), timeout=timeout, interval=0.1),
                        "missing %s; agent log tail:\n%s" % (sorted(set(numbers) - self.ingested)[:10],
                                                             self.agent.log_text()[-4000:]))

    def test_directory_in_place_of_the_pin_then_issuer_change_and_the_way_back(self):
        self.serve("server_a")
        os.makedirs(self.pin)  # a directory where the pin file should be
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = yes\nssl_ca_path = %s\n\n"
                    "[filelog|e2e]\ndirectory = %s\ninclude = *.log\n"
                    % (self.server.port, self.certs.bundle, self.watched))
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        self.agent.start()
        self.agent.wait_ready()
        unreadable = "Cannot open certificate file %s for read: Is a directory" % self.pin

        # The directory is a pin that cannot be read: the certificate of a trusted CA is taken, without a try
        # to save it over the directory at each request.
        for _ in range(5):
            writer.write(4)
            self.wait_delivered(range(1, writer.count + 1))
        log = self.agent.log_text()
        attempts = log.count("onnecting to server 127.0.0.1")
        self.assertGreaterEqual(log.count(unreadable), 1)
        self.assertLessEqual(log.count(unreadable), attempts)
        self.assertIn("is a directory and cannot be replaced by the certificate received from '127.0.0.1'", log)
        self.assertNotIn("Cannot replace file", log)
        self.assertTrue(os.path.isdir(self.pin))

        # Nor does it make a self-signed certificate a first use, after a restart as well: it is refused, and the
        # lines wait.
        self.assertEqual(0, self.agent.stop())
        self.serve("self_signed")
        writer.write(10)
        self.agent.start()
        self.wait_for_log("Rejecting peer self signed certificate received from '127.0.0.1'. The stored certificate "
                          "%s cannot be read; remove it to accept a new self signed certificate." % self.pin)
        # The transport's error follows the refusal once the handshake has ended.
        self_signed_error = re.compile(r"Transport error while trying to connect to '127\.0\.0\.1': SSL peer "
                                       r"certificate or SSH remote key was not OK: SSL certificate problem: "
                                       r"self-signed certificate")
        self.assertTrue(h.wait_until(lambda: self_signed_error.search(self.agent.log_text()), timeout=60),
                        self.agent.log_text()[-4000:])
        log = self.agent.log_text()
        self.assertLessEqual(log.count(unreadable), log.count("onnecting to server 127.0.0.1"))
        self.assertNotIn("Cannot replace file", log)

        # The way back: the directory removed (while no server answers), the CA's certificate is pinned.
        self.stop_server()
        os.rmdir(self.pin)
        self.serve("server_a")
        self.wait_delivered(range(1, writer.count + 1))
        self.assertEqual(read(self.certs.path("server_a.crt")), read(self.pin))

        # A certificate of the other CA is an issuer change: refused, and the error names the way back.
        self.serve("server_b")
        writer.write(10)
        issuer_changed = ("Issuer changed for certificate received from '127.0.0.1', rejecting connection. To accept "
                          "the new issuer, remove %s or set ssl_accept_any_trusted = yes in the destination's section."
                          % self.pin)
        self.wait_for_log(issuer_changed)
        verification_error = re.compile(r"Transport error while trying to \w+ to '127\.0\.0\.1': SSL peer "
                                        r"certificate or SSH remote key was not OK: SSL certificate problem: "
                                        r"application verification failure")
        self.assertTrue(h.wait_until(lambda: verification_error.search(self.agent.log_text()), timeout=60),
                        self.agent.log_text()[-4000:])
        # The wait after the refusal (a failed batch makes it 5 seconds or more) has begun.
        after_refusal = lambda: self.agent.log_text().split(issuer_changed, 1)[1]  # noqa: E731
        self.assertTrue(h.wait_until(lambda: POSTPONED.search(after_refusal()), timeout=60),
                        self.agent.log_text()[-4000:])
        self.assertGreaterEqual(int(POSTPONED.search(after_refusal()).group(1)), 5)
        self.assertLess(max(self.collect()), writer.count - 9)
        # Removing the pin file ends that wait.
        removed = time.monotonic()
        os.unlink(self.pin)
        self.wait_delivered(range(1, writer.count + 1))
        if os.environ.get("NORVANE_E2E_KEEP"):
            print("delivered %.1f s after the removal" % (time.monotonic() - removed), file=sys.stderr)
        self.assertIn("The stored certificate %s has changed: connecting to 127.0.0.1:%d now."
                      % (self.pin, self.server.port), self.agent.log_text())
        self.assertEqual(read(self.certs.path("server_b.crt")), read(self.pin))
        self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
