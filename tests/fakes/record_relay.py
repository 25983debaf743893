#!/usr/bin/env python3
"""A record relay on 127.0.0.1: stores signed address records and serves them back.

record_relay.py LOG [STATUS,...]: prints its port on the first line and serves until its
standard input closes. PUT /records/<z32> first answers the listed statuses in turn (without
storing); after them it verifies the body with signed_record.py, answers 400 when it does not
verify, else stores it and answers 200. GET /records/<z32> gives the stored body or 404.
Each request is appended to LOG: "PUT /records/<z32> <status>", after a stored record
" ts=<ts>" and its TXT strings joined by " | "; "GET /records/<z32> <status>".
"""
import http.server
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signed_record  # noqa: E402

log_path = sys.argv[1]
statuses = [int(s) for s in sys.argv[2].split(",")] if len(sys.argv) > 2 and sys.argv[2] else []
records, lock = {}, threading.Lock()


def log(line):
    with lock, open(log_path, "a") as out:
        out.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def key(self):
        parts = self.path.split("/")
        return parts[2] if len(parts) == 3 and parts[1] == "records" else None

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        key = self.key()
        with lock:
            scripted = statuses.pop(0) if statuses else None
        if scripted is not None:
            log(f"PUT {self.path} {scripted}")
            return self.reply(scripted)
        try:
            ts, txt = signed_record.verify(key, body)
        except Exception as e:  # anything that does not verify is the sender's fault
            log(f"PUT {self.path} 400 {e}")
            return self.reply(400)
        with lock:
            records[key] = body
        log(f"PUT {self.path} 200 ts={ts} " + " | ".join(txt))
        self.reply(200)

    def do_GET(self):
        with lock:
            body = records.get(self.key())
        log(f"GET {self.path} {200 if body is not None else 404}")
        self.reply(200, body) if body is not None else self.reply(404)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
