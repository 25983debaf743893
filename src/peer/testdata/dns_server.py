#!/usr/bin/env python3
"""A small authoritative DNS server on 127.0.0.1 for the peer tests.

Usage: dns_server.py ZONE_JSON LOG [DROP]
ZONE_JSON maps a lower-case name with its trailing dot to its answers:
  {"name.": {"txt": [["a=b", "c=d"]], "owner": "other.name.", "a": ["127.0.0.1"]}}
"owner" answers under another name than the one asked. DROP is how many queries to ignore
first (-1: all). Every received query is appended to LOG as "<name> <type>". The port is
printed on the first line; the server ends when its standard input closes.
"""
import json
import os
import socket
import struct
import sys
import threading


def read_name(msg, pos):
    labels = []
    while True:
        n = msg[pos]
        if n == 0:
            return ".".join(labels) + ".", pos + 1
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii"))
        pos += 1 + n


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def main():
    zone = json.load(open(sys.argv[1]))
    log_path = sys.argv[2]
    drop = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    seen = 0
    while True:
        msg, peer = sock.recvfrom(4096)
        if len(msg) < 12:
            continue
        qid, flags, qd = struct.unpack(">HHH", msg[:6])
        name, pos = read_name(msg, 12)
        qtype, qclass = struct.unpack(">HH", msg[pos:pos + 4])
        question = msg[12:pos + 4]
        with open(log_path, "a") as log:
            log.write(f"{name} {qtype}\n")
        seen += 1
        if drop < 0 or seen <= drop:
            continue
        entry = zone.get(name.lower())
        answers = []
        if entry:
            owner = encode_name(entry.get("owner", name))
            if qtype == 16:
                for strings in entry.get("txt", []):
                    rdata = b"".join(bytes([len(s.encode())]) + s.encode() for s in strings)
                    answers.append(owner + struct.pack(">HHIH", 16, 1, 30, len(rdata)) + rdata)
            if qtype == 1:
                for ip in entry.get("a", []):
                    rdata = socket.inet_aton(ip)
                    answers.append(owner + struct.pack(">HHIH", 1, 1, 30, 4) + rdata)
        rcode = 0 if entry else 3
        header = struct.pack(">HHHHHH", qid, 0x8400 | (flags & 0x0100) | rcode, 1, len(answers), 0, 0)
        sock.sendto(header + question + b"".join(answers), peer)


if __name__ == "__main__":
    main()
