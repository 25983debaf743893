#!/usr/bin/env python3
"""A stand-in for the push gateway on 127.0.0.1, and a phone's side of push registration,
written from the message layouts alone with Python's `cryptography` package.

push_gateway.py serve DIR
    HTTPS with DIR/cert.pem and DIR/key.pem (tls_ca.py DIR makes them); the port is printed on
    the first line; it ends when its standard input closes. Every request's signature is
    checked and every seal it carries is opened with the phone's content key from
    DIR/_keys.json ({"handle": "content key in base64"}). Each request is appended to
    DIR/_requests.jsonl as one JSON object:
        {"method", "path", "conn" (the client's port), "signed" (true or the reason),
         "body" (parsed, or null), "opened" (the plaintexts of its seals, parsed),
         "seal_errors" (why a seal did not open), "phone_sig" (registrations: true or why),
         "live_opened" (a live activity's sealed content state, opened), "at" (Unix seconds)}
    DIR/_behaviour.json, read on every request, changes the answer of "METHOD PATH":
        {"status": N, "body": TEXT}   that status and body (default: the protocol's answer)
        {"delay_ms": N}                answer late
        {"cut": true}                  declare a longer body than is sent, then close
        {"huge": N}                    a body of N bytes
        {"close": "always"}            close the connection without an answer
        {"close": "reused"}            the same on a kept connection (not its first request)
        {"close": "unread"}            on a kept connection, close before reading the body (the
                                       request is neither logged nor taken)
        {"close": "after"}             answer, then close the connection without saying so
    The protocol's answers: register {"handle": "h-" + the token's first 12 digits};
    push {"outcome": "sent"}; heartbeat and deletes 204; GET /healthz (unsigned: "signed"
    says why) {"ok": true, "seal_v2": true}, the gateway carrying the second sealing form.
    A signed request whose signature does not hold (a repeated nonce included) is answered
    401 {"error": why}, as the gateway does.

push_gateway.py sign-register SENDER_KEY_B64 TOKEN ENV TOPIC TS
    A fresh phone key signs the registration: {"phone_key": b64, "sig": b64, "content_key": b64}.
"""
import base64
import hashlib
import json
import os
import ssl
import struct
import sys
import threading
import time
import http.server

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

V1_AAD = b"mxxkeqbosx-hrka-u6"


def register_message(sender_key, token, env, topic, ts):
    return (b"yarrowells-push-register-v1\n" + sender_key + hashlib.sha256(token.lower().encode()).digest()
            + bytes([1 if env == "production" else 0]) + topic.encode() + b"\n" + struct.pack(">Q", ts))


def signing_text(method, path, ts, nonce, body):
    return "\n".join(["yarrowells-push-req-v1", method, path, ts, nonce, hashlib.sha256(body).hexdigest()]).encode()


def derive(content_key, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(content_key)


def open_seal(content_key, ciphertext_b64, seal_v2):
    sealed = base64.b64decode(ciphertext_b64, validate=True)
    nonce, rest = sealed[:12], sealed[12:]
    if seal_v2 is None:
        plain = ChaCha20Poly1305(content_key).decrypt(nonce, rest, V1_AAD)
    else:
        kind, computer = seal_v2["kind"].encode(), seal_v2["computer_id"].encode()
        aad = (b"yarrowells-push-v2" + struct.pack(">Q", len(kind)) + kind + struct.pack(">Q", len(computer))
               + computer + struct.pack(">Q", seal_v2["counter"]))
        plain = ChaCha20Poly1305(derive(content_key, b"yarrowells-push-v2/seal")).decrypt(nonce, rest, aad)
    content = json.loads(plain)
    if seal_v2 is not None and (content.get("v") != 2 or content.get("counter") != seal_v2["counter"]):
        raise ValueError("the clear part does not match the content")
    return content


def serve(folder):
    lock = threading.Lock()
    nonces = set()

    def read_json(name, default):
        try:
            with open(os.path.join(folder, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out in two writes

        def check_signature(self, body):
            try:
                key = base64.b64decode(self.headers["x-yw-key"], validate=True)
                sig = base64.b64decode(self.headers["x-yw-sig"], validate=True)
                ts, nonce = self.headers["x-yw-ts"], self.headers["x-yw-nonce"]
                if self.headers["content-type"] != "application/json":
                    return "content-type"
                if len(nonce) != 32 or nonce != nonce.lower() or int(nonce, 16) < 0:
                    return "nonce form"
                if abs(int(ts) - time.time()) > 300:
                    return "time stamp"
                with lock:
                    if nonce in nonces:
                        return "nonce repeated"
                    nonces.add(nonce)
                ed25519.Ed25519PublicKey.from_public_bytes(key).verify(
                    sig, signing_text(self.command, self.path, ts, nonce, body))
                return True
            except InvalidSignature:
                return "bad signature"
            except (TypeError, ValueError, KeyError) as e:
                return f"malformed: {e}"

        def handle_any(self):
            self.served = getattr(self, "served", 0) + 1
            behaviour = read_json("_behaviour.json", {}).get(f"{self.command} {self.path}", {})
            if behaviour.get("close") == "unread" and self.served > 1:
                self.close_connection = True
                return
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length) if length else b""
            entry = {"method": self.command, "path": self.path, "conn": self.client_address[1],
                     "signed": self.check_signature(raw), "body": None, "opened": [], "seal_errors": [],
                     "at": time.time()}
            try:
                entry["body"] = json.loads(raw) if raw else None
            except ValueError:
                entry["body"] = "not json"
            keys = read_json("_keys.json", {})
            body = entry["body"] if isinstance(entry["body"], dict) else {}
            seals = [body] if "ciphertext_b64" in body else list(body.get("offline") or [])
            for s in seals:
                try:
                    key = base64.b64decode(keys[s["handle"]], validate=True)
                    entry["opened"].append(open_seal(key, s["ciphertext_b64"], s.get("seal_v2")))
                except (KeyError, ValueError, InvalidTag) as e:
                    entry["seal_errors"].append(repr(e))
            live = body.get("live") if isinstance(body.get("live"), dict) else {}
            state = live.get("content_state") if isinstance(live.get("content_state"), dict) else {}
            if "sealed" in state:
                try:
                    key = base64.b64decode(keys[body["handle"]], validate=True)
                    sealed = base64.b64decode(state["sealed"], validate=True)
                    entry["live_opened"] = json.loads(ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], V1_AAD))
                except (KeyError, ValueError, InvalidTag) as e:
                    entry["seal_errors"].append(repr(e))
            answer_status, answer = 204, b""
            if self.command == "POST" and self.path == "/v1/register":
                try:
                    phone = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(body["phone_key"]))
                    phone.verify(base64.b64decode(body["sig"]),
                                 register_message(base64.b64decode(self.headers["x-yw-key"]), body["apns_token"],
                                                  body["env"], body["topic"], body["ts"]))
                    entry["phone_sig"] = True
                except (InvalidSignature, KeyError, TypeError, ValueError) as e:
                    entry["phone_sig"] = repr(e)
                answer_status, answer = 200, json.dumps({"handle": "h-" + str(body.get("apns_token", ""))[:12]}).encode()
            elif self.command == "POST" and self.path == "/v1/push":
                answer_status, answer = 200, b'{"outcome":"sent"}'
            elif self.command == "GET" and self.path == "/healthz":
                answer_status, answer = 200, b'{"ok":true,"seal_v2":true}'
            with lock, open(os.path.join(folder, "_requests.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")

            if entry["signed"] is not True and self.path != "/healthz":
                answer_status, answer = 401, json.dumps({"error": entry["signed"]}).encode()
            if behaviour.get("close") == "always" or (behaviour.get("close") == "reused" and self.served > 1):
                self.close_connection = True
                return
            if "delay_ms" in behaviour:
                time.sleep(behaviour["delay_ms"] / 1000)
            if "status" in behaviour:
                answer_status, answer = behaviour["status"], behaviour.get("body", "").encode()
            if "huge" in behaviour:
                answer = b"x" * behaviour["huge"]
            self.send_response(answer_status)
            self.send_header("Content-Type", "application/json")
            if behaviour.get("cut"):
                self.send_header("Content-Length", str(len(answer) + 100))
                self.end_headers()
                self.wfile.write(answer)
                self.wfile.flush()
                self.close_connection = True
                return
            if answer_status != 204:
                self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            if answer_status != 204:
                try:
                    self.wfile.write(answer)
                except OSError:
                    pass
            if behaviour.get("close") == "after":
                self.close_connection = True

        do_POST = handle_any
        do_DELETE = handle_any
        do_GET = handle_any

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


def sign_register(sender_key_b64, token, env, topic, ts):
    phone = ed25519.Ed25519PrivateKey.generate()
    raw = phone.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    sig = phone.sign(register_message(base64.b64decode(sender_key_b64), token, env, topic, int(ts)))
    print(json.dumps({"phone_key": base64.b64encode(raw).decode(), "sig": base64.b64encode(sig).decode(),
                      "content_key": base64.b64encode(os.urandom(32)).decode()}))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "sign-register":
        sign_register(*sys.argv[2:7])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
