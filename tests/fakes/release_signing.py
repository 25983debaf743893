"""Release signing as the publisher does it, written apart from the service's own code so the
tests compare two implementations: the detached signature over the manifest's exact bytes and
the embedded signature over its canonical form (keys sorted at every depth, no white space,
numbers in their shortest form)."""
import base64
import decimal
import json

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

DETACHED_LABEL = b"yarrowells-update-v1\n"
EMBEDDED_LABEL = b"yarrowells-update-body-v2\n"


class Key:
    def __init__(self, seed=None):
        self.private = Ed25519PrivateKey.from_private_bytes(seed) if seed else Ed25519PrivateKey.generate()
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public = base64.b64encode(raw).decode()

    def sign(self, message):
        return base64.b64encode(self.private.sign(message)).decode()

    def detached(self, body):
        return self.sign(DETACHED_LABEL + body)

    def embedded(self, body):
        return self.sign(EMBEDDED_LABEL + canonical(body))


def _float_text(x):
    # Shortest round-trip digits, then the layout of the Ryu algorithm's formatter.
    sign, digits, exp = decimal.Decimal(repr(x)).as_tuple()
    digits = "".join(map(str, digits)).lstrip("0") or "0"
    if digits == "0":
        return ("-" if sign else "") + "0.0"
    # repr may carry trailing zeros in its digits ("100.0"): move them into the exponent
    stripped = digits.rstrip("0")
    exp += len(digits) - len(stripped)
    digits = stripped
    n = len(digits)
    kk = n + exp
    out = "-" if sign else ""
    if 0 <= exp and kk <= 16:
        return out + digits + "0" * exp + ".0"
    if 0 < kk <= 16:
        return out + digits[:kk] + "." + digits[kk:]
    if -5 < kk <= 0:
        return out + "0." + "0" * (-kk) + digits
    if n == 1:
        return out + digits + "e" + str(kk - 1)
    return out + digits[0] + "." + digits[1:] + "e" + str(kk - 1)


def _write(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if -(2 ** 63) <= value < 2 ** 64:
            return str(value)
        return _float_text(float(value))
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(_write(v) for v in value) + "]"
    members = sorted(value.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + _write(v) for k, v in members) + "}"


def canonical(body):
    value = json.loads(body)
    value.pop("signatures", None)
    return _write(value).encode()
