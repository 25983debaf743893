#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 for the peer tests.

Usage: http_server.py ROUTES_JSON LOG [CERT KEY]
ROUTES_JSON maps a request path to [status, body in hex]; other paths get 404. Each request
line is appended to LOG as "<method> <path>". With CERT and KEY it speaks TLS. The port is
printed on the first line; the server ends when its standard input closes.
"""
import http.server
import json
import ssl
import sys
import threading

routes = json.load(open(sys.argv[1]))
log_path = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(f"GET {self.path}\n")
        status, body = routes.get(self.path, [404, ""])
        data = bytes.fromhex(body)
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
