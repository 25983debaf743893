#!/usr/bin/env python3
"""An HTTP(S) server on 127.0.0.1 for the HTTP client's tests.

http_test_server.py [--routes ROUTES_JSON LOG] [CERT KEY]: prints its port on the first line
and serves until its standard input closes; with CERT and KEY it speaks TLS. Every reply
carries "X-Connection", the number of the connection it came on (counted from 1), so a test
can tell a reused connection from a new one.

With --routes, ROUTES_JSON maps a request path to [status, body in hex], answered before the
paths below, and each GET is appended to LOG as "GET <path>".

  GET  /hello          200 "hello"
  GET  /bytes/N        200, N bytes of "a"
  GET  /status/S/N     status S with N bytes of "e"
  GET  /trickle/N      200 with Content-Length N, one byte every 0.2 s
  GET  /short/N        Content-Length N, half of it, then the connection closes
  GET  /close          200 "bye" with "Connection: close"
  GET  /silent         reads the request and never answers
  *    /echo           200, the method, each header as "name: value" and the body, one a line
  GET  /hang-up        200 "hello", then the connection closes without saying so
  *    /drop           as /echo on a connection's first request; on a kept one, the
                       connection closes without an answer
  *    /unread         as /echo on a connection's first request; on a kept one, the
                       connection closes before the body is read
"""
import http.server
import json
import ssl
import sys
import threading
import time

counter_lock = threading.Lock()
connections = 0
routes, log_path = {}, None
args = sys.argv[1:]
if args[:1] == ["--routes"]:
    routes, log_path = json.load(open(args[1])), args[2]
    args = args[3:]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global connections
        super().setup()
        with counter_lock:
            connections += 1
            self.number = connections

    def reply(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Connection", str(self.number))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def parse_request(self):
        self.served = getattr(self, "served", 0) + 1  # requests on this connection
        return super().parse_request()

    def echo(self):
        if self.path == "/unread" and self.served > 1:
            self.close_connection = True
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if self.path == "/drop" and self.served > 1:
            self.close_connection = True
            return
        lines = [self.command] + [f"{k.lower()}: {v}" for k, v in self.headers.items()]
        self.reply(200, ("\n".join(lines) + "\n").encode() + body)

    def do_GET(self):
        if log_path:
            with open(log_path, "a") as log:
                log.write(f"GET {self.path}\n")
        if self.path in routes:
            status, body = routes[self.path]
            return self.reply(status, bytes.fromhex(body))
        parts = self.path.strip("/").split("/")
        if parts[0] == "echo":
            return self.echo()
        if parts[0] == "hello":
            return self.reply(200, b"hello")
        if parts[0] == "hang-up":
            self.close_connection = True
            return self.reply(200, b"hello")
        if parts[0] == "bytes":
            return self.reply(200, b"a" * int(parts[1]))
        if parts[0] == "status":
            return self.reply(int(parts[1]), b"e" * int(parts[2]))
        if parts[0] == "close":
            self.close_connection = True
            return self.reply(200, b"bye", [("Connection", "close")])
        if parts[0] == "trickle":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("X-Connection", str(self.number))
            self.end_headers()
            try:
                for _ in range(n):
                    self.wfile.write(b"t")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        if parts[0] == "short":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"s" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
            return
        if parts[0] == "silent":
            time.sleep(30)
            self.close_connection = True
            return
        self.reply(404, b"")

    do_POST = echo
    do_DELETE = echo
    do_PUT = echo

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(args) >= 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args[0], args[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
