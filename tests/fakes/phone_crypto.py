#!/usr/bin/python3
"""A phone's side of the link's cryptography, written from the message layouts alone with
Python's `cryptography` package, to check ours against an implementation of its own.

Every command takes its inputs as arguments (hex or base64 texts) and prints one JSON
object, or exits 1 with the reason on standard error.

    sign-proof HELLO_HEX REPLY_HEX COMPUTER_NONCE_HEX COMPUTER_KEY_HEX
        a fresh phone key signs the role-1 proof message: {"phone_key": hex, "payload": hex}
    verify-answer HELLO_HEX REPLY_HEX COMPUTER_NONCE_HEX COMPUTER_KEY_HEX PHONE_KEY_HEX PHONE_NONCE_HEX SIG_HEX
        the computer's answer must verify over the role-2 message and not over role 1
    sign-approval METHOD PARAMS_JSON NONCE_B64
        a fresh P-256 key signs the approval message: {"key": b64, "sig": b64}
    verify-approval KEY_B64 METHOD PARAMS_JSON NONCE_B64 SIG_B64
        the r||s signature must verify over the approval message
"""
import base64
import hashlib
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

PROOF_LABEL = b"yarrowells-p2p-proof-v1"
APPROVAL_LABEL = b"yarrowells-device-approval-v1"


def proof_message(hello, reply, computer_nonce, role, phone_key, computer_key, phone_nonce):
    digest = hashlib.sha256(struct.pack(">I", len(hello)) + hello + struct.pack(">I", len(reply)) + reply).digest()
    return (PROOF_LABEL + struct.pack(">I", 1) + bytes([role]) + phone_key + computer_key + phone_nonce
            + computer_nonce + digest)


def approval_message(method, params_text, nonce):
    compact = json.dumps(json.loads(params_text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    name = method.encode()
    return APPROVAL_LABEL + struct.pack(">Q", len(name)) + name + hashlib.sha256(compact.encode()).digest() + nonce


def raw(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "sign-proof":
        hello, reply, computer_nonce, computer_key = (bytes.fromhex(a) for a in args)
        phone = ed25519.Ed25519PrivateKey.generate()
        phone_nonce = os.urandom(32)
        message = proof_message(hello, reply, computer_nonce, 1, raw(phone.public_key()), computer_key, phone_nonce)
        print(json.dumps({"phone_key": raw(phone.public_key()).hex(), "payload": (phone_nonce + phone.sign(message)).hex()}))
    elif command == "verify-answer":
        hello, reply, computer_nonce, computer_key, phone_key, phone_nonce, sig = (bytes.fromhex(a) for a in args)
        key = ed25519.Ed25519PublicKey.from_public_bytes(computer_key)
        key.verify(sig, proof_message(hello, reply, computer_nonce, 2, phone_key, computer_key, phone_nonce))
        try:
            key.verify(sig, proof_message(hello, reply, computer_nonce, 1, phone_key, computer_key, phone_nonce))
        except InvalidSignature:
            print(json.dumps({"ok": True}))
            return 0
        print("the answer also verifies as the phone's message", file=sys.stderr)
        return 1
    elif command == "sign-approval":
        method, params_text, nonce = args[0], args[1], base64.b64decode(args[2], validate=True)
        key = ec.generate_private_key(ec.SECP256R1())
        r, s = decode_dss_signature(key.sign(approval_message(method, params_text, nonce), ec.ECDSA(hashes.SHA256())))
        point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        print(json.dumps({"key": base64.b64encode(point).decode(), "sig": base64.b64encode(sig).decode()}))
    elif command == "verify-approval":
        point = base64.b64decode(args[0], validate=True)
        method, params_text = args[1], args[2]
        nonce, sig = base64.b64decode(args[3], validate=True), base64.b64decode(args[4], validate=True)
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        key.verify(der, approval_message(method, params_text, nonce), ec.ECDSA(hashes.SHA256()))
        print(json.dumps({"ok": True}))
    else:
        print("unknown command " + command, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except InvalidSignature:
        print("signature does not verify", file=sys.stderr)
        sys.exit(1)
