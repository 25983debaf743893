#!/usr/bin/python3
# The consent route as the computer tools' tests need it: POST /internal/computer-consent on
# 127.0.0.1, answering 204, or 403 for the app names given after the log file. Prints its port,
# then logs one JSON line per request: the authorization header, the body and, when
# YW_TEST_INPUT_LOCK names the input-lock file, whether that lock was free while it asked.
import fcntl
import http.server
import json
import os
import sys

log_path, refused = sys.argv[1], set(sys.argv[2:])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record = {"path": self.path, "authorization": self.headers.get("Authorization"), "body": body.decode()}
        lock_path = os.environ.get("YW_TEST_INPUT_LOCK")
        if lock_path and os.path.exists(lock_path):
            with open(lock_path, "a") as f:
                try:
                    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.lockf(f, fcntl.LOCK_UN)
                    record["lock_free"] = True
                except OSError:
                    record["lock_free"] = False
        with open(log_path, "a") as log:
            log.write(json.dumps(record) + "\n")
        name = json.loads(body).get("name")
        self.send_response(403 if name in refused else 204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
