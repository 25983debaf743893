#!/usr/bin/env python3
"""The byte layouts of session sharing, written from their descriptions alone with hashlib and
the cryptography package: the verification number, the acceptance digest, the session-key
certificate, the resume digest and the signed, chained log. Takes one JSON request as its argument and
writes one JSON answer on stdout; the C++ tests compare their own results with it."""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def label(text):
    return text.encode() + b"\0"


def field(data):
    return struct.pack(">I", len(data)) + data


def key_of(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def public_of(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def sas(req):
    h = hashlib.sha256(label("yarrowells-share-sas/1") + field(req["session_id"].encode()))
    for name in ("host_key", "guest_key", "host_session_key", "guest_session_key", "host_nonce", "guest_nonce"):
        h.update(field(bytes.fromhex(req[name])))
    n = int.from_bytes(h.digest()[:8], "big") % 10**12
    return {"digits": "%012d" % n}


LEVELS = {"off": 0, "ask": 1, "allow": 2}
ORDER = ("read", "edit", "command", "git", "delete", "network", "screen")


def capped(grants):
    out = []
    for cap in ORDER:
        level = grants[cap]
        if cap in ("command", "git", "delete", "network") and level != "off":
            level = "ask"
        if cap == "screen":
            level = "off"
        out.append(LEVELS[level])
    return bytes(out)


def accept(req):
    data = label("yarrowells-share-accept/1") + field(req["session_id"].encode())
    for name in ("host_key", "guest_key", "host_session_key", "guest_session_key"):
        data += bytes.fromhex(req[name])
    data += struct.pack(">I", req["rules_version"]) + hashlib.sha256(req["rules_text"].encode()).digest()
    data += capped(req["host_grants"]) + capped(req["guest_grants"]) + struct.pack(">q", req["ends_at"])
    return {"digest": hashlib.sha256(data).hexdigest()}


def certificate(req):
    key = key_of(req["computer_seed"])
    return {"sig": key.sign(label("yarrowells-share-session-key/1") + bytes.fromhex(req["session_key"])).hex()}


def resume(req):
    data = label("yarrowells-share-resume/1") + field(req["session_id"].encode())
    data += struct.pack(">Q", req["at"]) + bytes([req["side"]])
    return {"digest": hashlib.sha256(data).hexdigest()}


def log(req):
    keys = {"host": key_of(req["host_seed"]), "guest": key_of(req["guest_seed"])}
    prev = bytes(32)
    lines = []
    for line in req["lines"]:
        data = label("yarrowells-share-log/1") + field(req["session_id"].encode())
        data += field(line["origin"].encode())
        data += field(struct.pack(">Q", line["origin_seq"]))
        data += field(struct.pack(">q", line["at"]))
        data += field(line["side"].encode()) + field(line["event"].encode()) + field(line["detail"].encode())
        digest = hashlib.sha256(data).digest()
        sig = keys[line["origin"]].sign(digest)
        chained = hashlib.sha256(label("yarrowells-share-chain/1") + prev + digest + sig).digest()
        lines.append({"digest": digest.hex(), "sig": sig.hex(), "hash": chained.hex()})
        prev = chained
    return {"lines": lines, "host_public": public_of(keys["host"]).hex(), "guest_public": public_of(keys["guest"]).hex()}


def main():
    req = json.loads(sys.argv[1])
    answer = {"sas": sas, "accept": accept, "certificate": certificate, "resume": resume, "log": log}[req["op"]](req)
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
