#!/usr/bin/env python3
"""Prints the z-base-32 form of each hexadecimal argument, one per line: a second
implementation the C++ encoder is checked against."""
import sys

ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"

for arg in sys.argv[1:]:
    data = bytes.fromhex(arg)
    number = int.from_bytes(data, "big")
    bits = len(data) * 8
    chars = -(-bits // 5)
    number <<= chars * 5 - bits  # zero padding at the end
    out = []
    for i in range(chars):
        out.append(ALPHABET[(number >> (5 * (chars - 1 - i))) & 31])
    print("".join(out))
