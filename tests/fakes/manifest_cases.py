#!/usr/bin/env python3
"""Prints the table of signed manifests for the service's manifest tests as JSON: a list of
{name, body, sig, key, want}, where want is "ok" or the error text ("prefix:" before a text
that the error must start with)."""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_signing as rs

key = rs.Key()
other = rs.Key()
asset = {"url": "http://127.0.0.1/y.run", "sha256": "00" * 32, "size": 10}
cases = []


def case(name, body, want, sig=None, k=None):
    if isinstance(body, str):
        body = body.encode()
    cases.append({"name": name, "body": body.decode(), "sig": sig if sig is not None else key.detached(body),
                  "key": k if k is not None else key.public, "want": want})


def with_embedded(fields, entries):
    """A body whose signatures are `entries` (key_id, signing key or a raw sig text)."""
    unsigned = json.dumps(fields).encode()
    sigs = []
    for key_id, signer in entries:
        sig = signer.embedded(unsigned) if isinstance(signer, rs.Key) else signer
        sigs.append({"key_id": key_id, "sig": sig})
    return json.dumps(dict(fields, signatures=sigs))


base = {"version": "1.0.1", "released_at": "2026-12-01T00:00:00Z", "linux_x86_64": asset}
case("detached signature alone", json.dumps(base), "ok")
case("signatures null", json.dumps(dict(base, signatures=None)), "ok")
plain = json.dumps(base).encode()
case("one byte changed after signing", plain.replace(b"1.0.1", b"1.0.2"), "signature does not verify",
     sig=key.detached(plain))
case("white space added after signing", plain + b" ", "signature does not verify", sig=key.detached(plain))
case("empty signatures list", json.dumps(dict(base, signatures=[])), "missing release signature")
case("embedded signature by the key", with_embedded(base, [(key.public, key)]), "ok")
case("first matching entry bad, later good",
     with_embedded(base, [(key.public, other), (key.public, key)]), "signature does not verify")
case("key id differs in case", with_embedded(base, [(key.public.lower(), key)]), "missing release signature")
case("key id with a line feed", with_embedded(base, [(key.public + "\n", key)]), "missing release signature")
case("another key's entry first", with_embedded(base, [(other.public, other), (key.public, key)]), "ok")
extra = dict(base, channel="stable")
case("unknown field covered by the embedded signature", with_embedded(extra, [(key.public, key)]), "ok")
signed_without = json.loads(with_embedded(base, [(key.public, key)]))
case("unknown field added after embedded signing", json.dumps(dict(signed_without, channel="beta")),
     "signature does not verify")
# Canonical form: member order, white space, escapes and number forms do not matter.
odd = ('{ "released_at" : "2026-12-01T00:00:00Z",\n "version":"1.0.\\u0031", "extra": {"z": [1.50, 2.0, 1e2, 1e21, '
       '-0.5, 18446744073709551616, -9223372036854775808, 0.00001, 1e-7], "a": "\\/\\u00e9\\u007f\\u0001"},'
       ' "linux_x86_64": {"size": 10, "url": "http://127.0.0.1/y.run", "sha256": "' + "00" * 32 + '"}')
unsigned_odd = (odd + "}").encode()
case("canonical numbers, order, escapes",
     odd + ', "signatures": [{"key_id": "' + key.public + '", "sig": "' + key.embedded(unsigned_odd) + '"}]}', "ok")
case("array form with signatures",
     json.dumps(["1.0.1", "x", None, [{"key_id": key.public, "sig": "AA=="}], "", "", None, None, None, None, None]),
     "expected a manifest object")
case("array form without signatures",
     json.dumps(["1.0.1", "x", None, None, "", "", None, None, None, None, None]), "ok")
case("key not base64", json.dumps(base), "invalid base64 in release public key", k="not*base64")
case("key of 31 bytes", json.dumps(base), "release public key must be 32 bytes",
     k=base64.b64encode(b"k" * 31).decode())
case("signature not base64", json.dumps(base), "invalid base64 in signature", sig="@@@")
case("signature of 63 bytes", json.dumps(base), "signature must be 64 bytes", sig=base64.b64encode(b"s" * 63).decode())
case("signature by another key", json.dumps(base), "signature does not verify", sig=other.detached(plain))
case("expires with a fraction", json.dumps(dict(base, expires=1.5)), "prefix:bad manifest: ")
case("negative size", json.dumps(dict(base, linux_x86_64=dict(asset, size=-1))), "prefix:bad manifest: ")
case("notes null", json.dumps(dict(base, notes=None)), "prefix:bad manifest: ")
case("version twice", '{"version":"1.0.1","version":"1.0.2","released_at":"x"}',
     "prefix:bad manifest: duplicate field `version`")
case("released_at missing", '{"version":"1.0.1"}', "prefix:bad manifest: missing field `released_at`")
case("trailing characters", json.dumps(base) + " x", "prefix:bad manifest: ")
deep = "[" * 200 + "]" * 200
case("unknown member nested too deep", json.dumps(base)[:-1] + ', "junk": ' + deep + "}",
     "prefix:bad manifest: recursion limit exceeded")
case("unknown member nested too deep beside signatures",
     json.dumps(json.loads(with_embedded(base, [(key.public, key)])))[:-1] + ', "junk": ' + deep + "}",
     "prefix:bad manifest: recursion limit exceeded")
case("unknown member nested 126 levels", with_embedded(dict(base, junk=json.loads("[" * 125 + "]" * 125)),
                                                       [(key.public, key)]), "ok")
json.dump(cases, sys.stdout)
