"""End-to-end tests of the built agent's syslog over TLS against receivers that refuse it.

Usage: syslog_tls_e2e_test.py <path of the norvane program> [unittest arguments]"""

import collections
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

PROGRAM = None


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TlsSyslogReceiver(h.SyslogReceiver):
    """The syslog receiver over TLS 1.3. While it requires a client certificate, it refuses every client that
    sends none, as OpenSSL does: with the alert "certificate required" once the client's handshake has
    ended. Otherwise it takes the connection and keeps the messages."""

    def __init__(self, cert, key):
        self.require_client_cert = True
        self.refused = 0
        self._requiring = self._context(cert, key)
        self._requiring.verify_mode = ssl.CERT_REQUIRED
        self._requiring.load_verify_locations(cafile=cert)
        # A receiver that sends no session ticket: the agent takes the handshake as confirmed only when no
        # refusal came within its confirmation window.
        self._plain = self._context(cert, key)
        self._plain.num_tickets = 0
        super().__init__()

    @staticmethod
    def _context(cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_cert_chain(cert, key)
        return context

    def _accept(self):
        while not self._stopped:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            if self._stopped:
                conn.close()
                return
            context = self._requiring if self.require_client_cert else self._plain
            threading.Thread(target=self._serve, args=(conn, context), daemon=True).start()

    def _serve(self, conn, context):
        conn.settimeout(30)
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            with self._lock:
                self.refused += 1
            conn.close()
            return
        tls.settimeout(None)
        with self._lock:
            self._connections.append(tls)
        self._read(tls)


class RefusingReceiverTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norvane-e2e-tls-")
        self.addCleanup(h.remove_test_directory, self.dir)
        self.data = os.path.join(self.dir, "data")
        self.watched = os.path.join(self.dir, "logs")
        os.makedirs(self.watched)
        self.agent = h.Agent(PROGRAM, self.data, os.path.join(self.dir, "agent-log"))
        self.receiver = None

    def tearDown(self):
        if self.agent.running():
            self.agent.kill()
        if self.receiver:
            self.receiver.close()

    def test_receiver_requiring_a_client_certificate_then_a_normal_one(self):
        # The receiver's self-signed certificate is trusted on first use. For 20 s it requires a client
        # certificate, which the agent does not have, while lines keep coming; then it takes the agent as it
        # is, on the same port.
        cert, key = os.path.join(self.dir, "receiver.crt"), os.path.join(self.dir, "receiver.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert)
        self.receiver = TlsSyslogReceiver(cert, key)
        os.makedirs(self.data)
        with open(os.path.join(self.data, "norvane.ini"), "w") as f:
            f.write("[server]\nhostname = 127.0.0.1\nport = %d\nproto = syslog\n\n[filelog|app]\ndirectory = %s\n"
                    % (self.receiver.port, self.watched))
        writer = h.NumberedWriter(os.path.join(self.watched, "app.log"))
        self.agent.start()
        self.agent.wait_ready()
        start = time.monotonic()
        for second in range(20):
            writer.write(100)
            time.sleep(max(0.0, start + second + 1 - time.monotonic()))  # paces the writer: 100 lines a second
        self.receiver.require_client_cert = False
        refused = self.receiver.refused

        def complete():
            return {n for _, n in self.receiver.numbers()} >= set(range(1, writer.count + 1))
        self.assertTrue(h.wait_until(complete, timeout=150),
                        "missing; %d refused; agent log tail:\n%s" % (refused, self.agent.log_text()[-3000:]))
        counts = collections.Counter(n for _, n in self.receiver.numbers())
        self.assertEqual(2000, writer.count)
        self.assertEqual(0, sum(c - 1 for c in counts.values() if c > 1))
        # The attempts back off as for a refused connection: 0, 1 to 2, 3 to 6, 7 to 14 s apart, ...
        self.assertGreaterEqual(refused, 2)
        self.assertLessEqual(refused, 8)
        log = self.agent.log_text()
        self.assertIn("Connection error. tlsv13 alert certificate required", log)
        self.assertIn("SSL fatal alert: certificate required", log)
        pin = os.path.join(self.data, "cert", "127.0.0.1.crt")
        self.assertTrue(os.path.exists(pin))
        self.assertEqual(0, self.agent.stop())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
