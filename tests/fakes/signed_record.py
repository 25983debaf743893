#!/usr/bin/env python3
"""A second implementation of the signed address record, to check ours against.

The relay form is signature (64) | time stamp (8, microseconds, big-endian) | DNS packet; the
Ed25519 signature covers b"3:seqi<ts>e1:v<len>:" + packet. The packet holds TXT records under
"_dare.<z-base-32 id>", each one "name=value" (its character-strings joined).

  signed_record.py sign SEED_HEX TTL TS [TXT ...]   prints the relay form in hex
  signed_record.py verify Z32_ID HEX                prints "ts=<ts>", then one TXT per line,
                                                    or "error: <why>" with exit status 1
"""
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"


def z32_encode(data):
    bits = "".join(f"{b:08b}" for b in data)
    bits += "0" * (-len(bits) % 5)
    return "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def z32_decode(text):
    bits = "".join(f"{ALPHABET.index(c):05b}" for c in text)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - len(bits) % 8, 8))


def signable(ts, packet):
    return b"3:seqi%de1:v%d:" % (ts, len(packet)) + packet


def encode_name(labels):
    out = b""
    for label in labels:
        out += bytes([len(label)]) + label
    return out + b"\0"


def encode_packet(z32_id, txt, ttl):
    name = encode_name([b"_dare", z32_id.encode()])
    out = struct.pack(">HHHHHH", 0, 0x8400, 0, len(txt), 0, 0)
    for text in txt:
        data = text.encode()
        chunks = [data[i:i + 255] for i in range(0, len(data), 255)] or [b""]
        rdata = b"".join(bytes([len(c)]) + c for c in chunks)
        out += name + struct.pack(">HHIH", 16, 1, ttl, len(rdata)) + rdata
    return out


def read_name(packet, at):
    labels, end = [], None
    while True:
        n = packet[at]
        if n & 0xC0 == 0xC0:
            target = ((n & 0x3F) << 8) | packet[at + 1]
            if end is None:
                end = at + 2
            if target >= at:
                raise ValueError("forward compression pointer")
            at = target
            continue
        if n == 0:
            return [l.lower() for l in labels], (end if end is not None else at + 1)
        labels.append(packet[at + 1:at + 1 + n])
        at += 1 + n


def decode_packet(packet, z32_id):
    _, _, qd, an, ns, ar = struct.unpack(">HHHHHH", packet[:12])
    at, txt = 12, []
    for _ in range(qd):
        _, at = read_name(packet, at)
        at += 4
    for _ in range(an + ns + ar):
        labels, at = read_name(packet, at)
        rtype, rclass, _ttl, length = struct.unpack(">HHIH", packet[at:at + 10])
        at += 10
        rdata = packet[at:at + length]
        at += length
        if rtype != 16 or rclass != 1 or labels != [b"_dare", z32_id.encode()]:
            continue
        text, i = b"", 0
        while i < len(rdata):
            text += rdata[i + 1:i + 1 + rdata[i]]
            i += 1 + rdata[i]
        txt.append(text.decode())
    if at != len(packet):
        raise ValueError("bytes after the last record")
    return txt


def sign(seed, txt, ttl, ts):
    key = Ed25519PrivateKey.from_private_bytes(seed)
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    packet = encode_packet(z32_encode(public), txt, ttl)
    return key.sign(signable(ts, packet)) + struct.pack(">Q", ts) + packet


def verify(z32_id, payload):
    """(time stamp, TXT strings) of a relay form signed by the id; ValueError otherwise."""
    if len(payload) < 72 or len(payload) > 1072:
        raise ValueError(f"relay form of {len(payload)} bytes")
    signature, (ts,), packet = payload[:64], struct.unpack(">Q", payload[64:72]), payload[72:]
    try:
        Ed25519PublicKey.from_public_bytes(z32_decode(z32_id)).verify(signature, signable(ts, packet))
    except InvalidSignature:
        raise ValueError("bad signature")
    return ts, decode_packet(packet, z32_id)


if __name__ == "__main__":
    if sys.argv[1] == "sign":
        print(sign(bytes.fromhex(sys.argv[2]), sys.argv[5:], int(sys.argv[3]), int(sys.argv[4])).hex())
    else:
        try:
            ts, txt = verify(sys.argv[2], bytes.fromhex(sys.argv[3]))
        except (ValueError, IndexError, struct.error) as e:
            print(f"error: {e}")
            sys.exit(1)
        print(f"ts={ts}")
        for t in txt:
            print(t)
