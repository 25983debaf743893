#!/usr/bin/env python3
"""A stand-in for the update server, on 127.0.0.1.

update_server.py serve DIR [TLS_DIR]
    Serves the files of DIR over HTTP, or over HTTPS with TLS_DIR/cert.pem and TLS_DIR/key.pem
    (tls_ca.py TLS_DIR makes them); the port is printed on the first line; it ends when its
    standard input closes. Each request is appended to DIR/_requests.log as "GET /path".
    DIR/_behaviour.json, read on every request, may change a path's answer:
    {"/path": {"status": 404}}                  that status, empty body
    {"/path": {"extra": N}}                     the file and N more bytes, all declared
    {"/path": {"trickle_ms": N}}                one 64 KiB piece every N ms

update_server.py key SEED_HEX
    Prints the release public key (base64) of that 32-byte seed.

update_server.py publish DIR SEED_HEX VERSION [options]
    Writes DIR/latest.json and DIR/latest.json.sig signed with the seed's key. Options:
    --installer FILE --base URL   the asset for linux_x86_64: FILE's url, digest and size
    --size N --sha256 HEX         replace the asset's size or digest
    --expires MS --notes T --notes-en T
    --embedded                    add an embedded signature as well
    --pad-to N                    grow the manifest with a filler field to exactly N bytes
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_signing as rs


def serve(folder, tls_folder=None):
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with log_lock, open(os.path.join(folder, "_requests.log"), "a") as log:
                log.write(f"GET {self.path}\n")
            try:
                with open(os.path.join(folder, "_behaviour.json")) as f:
                    behaviour = json.load(f).get(self.path, {})
            except (OSError, ValueError):
                behaviour = {}
            path = os.path.join(folder, self.path.lstrip("/").split("?")[0])
            if "status" in behaviour or not os.path.isfile(path) or os.path.basename(path).startswith("_"):
                self.send_response(behaviour.get("status", 404))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                data = f.read()
            data += b"x" * behaviour.get("extra", 0)
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                step = behaviour.get("trickle_ms")
                if step:
                    for i in range(0, len(data), 65536):
                        self.wfile.write(data[i:i + 65536])
                        self.wfile.flush()
                        time.sleep(step / 1000)
                else:
                    self.wfile.write(data)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    if tls_folder:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_folder, "cert.pem"), os.path.join(tls_folder, "key.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


def publish(a):
    key = rs.Key(bytes.fromhex(a.seed))
    manifest = {"version": a.version, "released_at": "2026-12-01T00:00:00Z"}
    if a.expires is not None:
        manifest["expires"] = a.expires
    if a.notes is not None:
        manifest["notes"] = a.notes
    if a.notes_en is not None:
        manifest["notes_en"] = a.notes_en
    if a.installer:
        with open(a.installer, "rb") as f:
            digest = hashlib.sha256()
            size = 0
            for piece in iter(lambda: f.read(1 << 20), b""):
                digest.update(piece)
                size += len(piece)
        manifest["linux_x86_64"] = {"url": a.base.rstrip("/") + "/" + os.path.basename(a.installer),
                                    "sha256": a.sha256 or digest.hexdigest(),
                                    "size": a.size if a.size is not None else size}
    if a.pad_to:
        manifest["filler"] = ""
        grow = a.pad_to - len(json.dumps(manifest).encode())
        if a.embedded:
            grow -= len(json.dumps({"signatures": [{"key_id": key.public, "sig": "A" * 88}]}))
        manifest["filler"] = "f" * grow
    body = json.dumps(manifest).encode()
    if a.embedded:
        manifest["signatures"] = [{"key_id": key.public, "sig": key.embedded(body)}]
        body = json.dumps(manifest).encode()
    if a.pad_to and len(body) != a.pad_to:
        sys.exit(f"manifest is {len(body)} bytes, not {a.pad_to}")
    with open(os.path.join(a.dir, "latest.json"), "wb") as f:
        f.write(body)
    with open(os.path.join(a.dir, "latest.json.sig"), "w") as f:
        f.write(key.detached(body) + "\n")


def main():
    if sys.argv[1] == "serve":
        return serve(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    if sys.argv[1] == "key":
        return print(rs.Key(bytes.fromhex(sys.argv[2])).public)
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("seed")
    p.add_argument("version")
    p.add_argument("--installer")
    p.add_argument("--base")
    p.add_argument("--size", type=int)
    p.add_argument("--sha256")
    p.add_argument("--expires", type=int)
    p.add_argument("--notes")
    p.add_argument("--notes-en")
    p.add_argument("--embedded", action="store_true")
    p.add_argument("--pad-to", type=int)
    publish(p.parse_args(sys.argv[2:]))


if __name__ == "__main__":
    main()
