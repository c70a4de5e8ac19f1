"""A scriptable stand-in for the server's HTTP/JSON API, for the transport's tests and benchmark.

Usage: api_test_server.py PORT [CERT KEY]
Serves HTTP (or HTTPS with CERT and KEY) on 127.0.0.1:PORT (0 picks a free port) with one thread per
connection, prints the port on the first line of standard output, then answers commands, one JSON object
per line on standard input, with one JSON line on standard output:
  {"cmd": "script", "kind": K, "replies": [R, ...]}  queue replies for requests of kind K
  {"cmd": "default", "kind": K, "reply": R}           the reply of kind K when its queue is empty
  {"cmd": "matching", "kind": K, "text": T, "reply": R}
                                                      the reply, before any queued one, to every request
                                                      of kind K whose (decoded) body contains T
  {"cmd": "records"}                                  {"records": [...]} and forgets them
  {"cmd": "freeze"}                                   as "records"; from then on requests are neither
                                                      recorded nor answered (their connection is closed)
  {"cmd": "stats"}                                    {"requests": n, "events": n} since the start
  {"cmd": "strict"}                                   from then on an ingestion body that is not strict
                                                      UTF-8 JSON gets 400, as a server that checks it
  {"cmd": "reset"}                                    back to the default replies, no records
  {"cmd": "quit"}
K is "ingest", "status", "info" or "download" (by path). A reply R holds "status" (default 200), "body"
(text), "headers" (object), "delay" (seconds before answering), "close" (true: close the connection
without a reply) or "hold" (true: never answer). Requests are recorded with their method, path, headers
(names upper case), body (gzip bodies decoded), arrival time (monotonic seconds) and the first 100 characters
of the body of the reply they were given ("reply_body"); after {"cmd": "count_only"} the ingestion bodies are
only counted (for the benchmark).
"""
import gzip
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

lock = threading.Lock()
queues = {"ingest": [], "status": [], "info": [], "download": []}
INITIAL_DEFAULTS = {
    "ingest": {"status": 200, "body": '{"status":"ok"}'},
    "status": {"status": 200, "body": '{"config_hash":"h0"}'},
    "info": {"status": 404, "body": ""},
    "download": {"status": 404, "body": ""},
}
defaults = dict(INITIAL_DEFAULTS)
matching = []
records = []
totals = {"requests": 0, "events": 0}
count_only = False
frozen = False
strict = False
REFUSED_BODY = {"status": 400, "body": '{"status":"error","message":"The body is not UTF-8 JSON."}',
                "headers": {"Content-Type": "application/json"}}
stop = threading.Event()


def is_utf8_json(body):
    try:
        json.dumps(json.loads(body.decode("utf-8")), ensure_ascii=False).encode("utf-8")
    except ValueError:  # UnicodeError and JSONDecodeError are ValueErrors
        return False
    return True


def kind_of(path):
    if path.startswith("/api/v1/messages/ingest/"):
        return "ingest"
    if path.startswith("/api/v1/agent/status/"):
        return "status"
    if path.startswith("/api/v1/agent/packages/info/"):
        return "info"
    return "download"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip" and body:
            body = gzip.decompress(body)
        kind = kind_of(self.path)
        with lock:
            if frozen:
                self.close_connection = True
                return
            matched = [rule["reply"] for rule in matching
                       if rule["kind"] == kind and rule["text"].encode("utf-8") in body]
            if kind == "ingest" and strict and not is_utf8_json(body):
                reply = REFUSED_BODY
            elif matched:
                reply = matched[0]
            else:
                reply = queues[kind].pop(0) if queues[kind] else defaults[kind]
            totals["requests"] += 1
            if kind == "ingest" and count_only:
                totals["events"] += body.count(b'"id":')
            else:
                records.append({
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.upper(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                    "time": time.monotonic(),
                    "reply_body": reply.get("body", "")[:100],
                })
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("hold"):
            stop.wait(120)
            self.close_connection = True
            return
        if reply.get("close"):
            self.close_connection = True
            return
        data = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global count_only, frozen, strict
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    if len(sys.argv) >= 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        answer = {}
        with lock:
            name = command["cmd"]
            if name == "script":
                queues[command["kind"]].extend(command["replies"])
            elif name == "default":
                defaults[command["kind"]] = command["reply"]
            elif name == "matching":
                matching.append(command)
            elif name in ("records", "freeze"):
                answer["records"] = list(records)
                records.clear()
                frozen = frozen or name == "freeze"
            elif name == "stats":
                answer.update(totals)
            elif name == "reset":
                for queue in queues.values():
                    queue.clear()
                defaults.update(INITIAL_DEFAULTS)
                matching.clear()
                records.clear()
                strict = False
            elif name == "count_only":
                count_only = True
            elif name == "strict":
                strict = True
            elif name == "quit":
                break
        print(json.dumps(answer), flush=True)
    stop.set()


if __name__ == "__main__":
    main()
