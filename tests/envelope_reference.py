"""A small, independent reference of the envelope fast path's line.

It follows the line's own rules written out plainly, so that tests can
compare `ryx.build_envelope_line` against it field by field and byte by byte.
The ciphertext and the signature come from outside (the ciphertext is
randomized; the signature is Ed25519 over the row hash text, made by
whatever signer the caller has at hand).
"""

import base64
import hashlib
import hmac
import json
import math
from decimal import Decimal

GROUP = "default"
TOKEN_PREFIX = "hmac-sha256:v1:"
GENESIS = "sha256:" + "0" * 64


def _float_text(x: float) -> str:
    """The system's number form: the shortest round-trip digits, fixed
    notation for decimal exponents -5 to 15 (1e-5 <= |x| < 1e16), else
    d.ddde+X / d.ddde-X (no padding of the exponent); zero as 0.0 or -0.0."""
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    t = Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, t.digits))
    k = len(digits)
    n = k + t.exponent  # position of the decimal point within the digits
    e = n - 1  # the decimal exponent of the first digit
    if -5 <= e <= 15:
        if n >= k:
            return sign + digits + "0" * (n - k) + ".0"
        if n > 0:
            return sign + digits[:n] + "." + digits[n:]
        return sign + "0." + "0" * -n + digits
    head = digits if k == 1 else digits[0] + "." + digits[1:]
    return sign + head + "e" + ("-" if e < 0 else "+") + str(abs(e))


def compact(value) -> str:
    """Compact JSON: no whitespace, object keys in their order, only the
    quotation mark, the reverse solidus and U+0000..U+001F escaped."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if -(2**63) <= value < 2**64:
            return str(value)
        return _float_text(float(value))
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(compact(k) + ":" + compact(v) for k, v in value.items()) + "}"
    raise TypeError(type(value))


def _key_order(key: str) -> bytes:
    return key.encode("utf-8")


def sorted_fields(fields):
    """(key, value) pairs in ascending byte order of the key; equal keys keep
    their input order (a stable sort)."""
    return sorted(fields, key=lambda kv: _key_order(kv[0]))


def canonical_body(fields) -> bytes:
    last = {}
    for key, value in fields:
        last[key] = value
    keys = sorted(last, key=_key_order)
    return ("{" + ",".join(compact(k) + ":" + compact(last[k]) for k in keys) + "}").encode("utf-8")


def token(index_key: bytes, key: str, value) -> str:
    msg = key.encode("utf-8") + b"\x00" + compact(value).encode("utf-8")
    return TOKEN_PREFIX + hmac.new(index_key, msg, hashlib.sha256).hexdigest()


def token_list(index_key: bytes, fields):
    return [(k, token(index_key, k, v)) for k, v in sorted_fields(fields)]


def field_hashes(index_key: bytes, fields) -> dict:
    out = {}
    for key, tok in token_list(index_key, fields):
        out[key] = tok  # first place, last token
    return out


def row_hash(did, timestamp, event_id, event_type, level, prev_hash, ciphertext: bytes, tokens) -> str:
    stream = b"".join(s.encode("utf-8") + b"\n" for s in (did, timestamp, event_id, event_type, level, prev_hash))
    stream += ciphertext + b"\n"
    stream += b"".join(k.encode("utf-8") + b"=" + t.encode("utf-8") + b"\n" for k, t in tokens)
    return "sha256:" + hashlib.sha256(stream).hexdigest()


def line(*, did, index_key, event_type, timestamp, event_id, sequence, prev_hash, level, fields, ciphertext, sign):
    """The expected (line bytes, row hash) for a given ciphertext; `sign`
    maps the row hash bytes to the 64-byte Ed25519 signature."""
    tokens = token_list(index_key, fields)
    rh = row_hash(did, timestamp, event_id, event_type, level, prev_hash, ciphertext, tokens)
    sig = base64.urlsafe_b64encode(sign(rh.encode("ascii"))).rstrip(b"=").decode("ascii")
    hashes = field_hashes(index_key, fields)
    s = compact
    text = (
        "{" + f'"did":{s(did)},"timestamp":{s(timestamp)},"event_id":{s(event_id)},'
        f'"event_type":{s(event_type)},"level":{s(level)},"sequence":{sequence},'
        f'"prev_hash":{s(prev_hash)},"row_hash":{s(rh)},"signature":{s(sig)},'
        f'"{GROUP}":{{"ciphertext":{s(base64.b64encode(ciphertext).decode("ascii"))},'
        '"field_hashes":{' + ",".join(s(k) + ":" + s(v) for k, v in hashes.items()) + "}}}\n"
    )
    return text.encode("utf-8"), rh


def did_key(public_key: bytes) -> str:
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    raw = b"\xed\x01" + public_key
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = alphabet[r] + out
    return "did:key:z" + "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out
