"""Every line `Runtime.emit` writes reads back verified and unchanged; what
it cannot write that way it refuses before using a sequence number; and the
verifying reader flags the lines a writer never makes."""

import base64
import json
import math
import random
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from qz._native import core, ryx

TS = "2026-01-01T00:00:00.000000Z"
OK = {"signature": True, "row_hash": True, "chain": True}
CONFIG = "public_fields: [run_id, a, b, meta, qz_aad, \"a=b\"]\ngroups:\n  default:\n    cipher: ryx\n"
INTEGRITY_NAMES = ["device_identity", "did", "event_type", "event_id", "sequence", "prev_hash", "row_hash",
                   "signature"]


@pytest.fixture
def grouped(ceremony):
    ceremony.add_ryx_group("default")
    return ceremony, ceremony.init(CONFIG)


def lines(ceremony):
    return [json.loads(line) for line in ceremony.main_log.read_text().splitlines()]


def rewrite_line(path, index, edit):
    """Parses line `index`, lets `edit` change the object, writes it back."""
    texts = path.read_text().splitlines()
    obj = json.loads(texts[index])
    edit(obj)
    texts[index] = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    path.write_text("".join(t + "\n" for t in texts))


REFUSED = [
    ({"meta": {"ciphertext": "x", "k": 1}, "secret": 1},
     'public field "meta" is an object holding "ciphertext", which readers take for a group object'),
    ({"meta": {"ciphertext": {"nested": True}}}, 'public field "meta" is an object holding "ciphertext"'),
    *[({"qz_aad": value, "secret": 2}, 'public field "qz_aad" must be a string')
      for value in [{"x": 1}, [1], 1, 1.5, True, None]],
    *[({name: "did:key:z6MkEVIL", "secret": 3},
       f'field "{name}" has the name of an envelope member that verification vouches for')
      for name in INTEGRITY_NAMES],
    ({"a": "x\x00b=y"}, 'public field "a" holds a NUL'),
    ({"a=b": "c"}, 'public field name "a=b" holds "="'),
    # Encrypted names enter the row hash as name "=" index token.
    ({"secret=x": 1}, 'field name "secret=x" holds "="'),
    ({"secret": 1, "x=": 2}, 'field name "x=" holds "="'),
]


def test_refused_values_write_nothing_and_cost_no_sequence(grouped):
    c, rt = grouped
    rt.emit("info", "a.b", {"a": 1})
    before = c.main_log.read_bytes()
    for fields, message in REFUSED:
        with pytest.raises(ValueError, match="^" + message.replace("(", "\\(")):
            rt.emit("info", "a.b", fields)
        assert c.main_log.read_bytes() == before, fields
    # The next accepted event takes the number the refused ones would have;
    # a public object without "ciphertext", a string qz_aad, and "timestamp"
    # and "level" inside a group are all fine and verify.
    accepted = {"meta": {"cipher": "x", "k": [1, {"ciphertext": 1}]}, "qz_aad": "anything", "timestamp": "t",
                "level": "l", "secret": 4}
    line = json.loads(rt.emit("info", "a.b", accepted))
    assert line["sequence"] == 2
    records = rt.read_with_verify()
    assert [r["_valid"] for r in records] == [OK, OK]
    assert records[-1]["meta"] == accepted["meta"] and records[-1]["secret"] == 4


@pytest.mark.parametrize("written, forged", [
    ({"a": "x", "b": "y"}, {"a": "x\x00b=y"}),
    ({"a": "b=c"}, {"a=b": "c"}),
], ids=["nul-in-a-value", "equals-in-a-name"])
def test_a_separator_a_writer_never_puts_fails_the_row_hash(grouped, written, forged):
    # Each forged form feeds the row hash the bytes of the written one: the
    # reader flags it, as no writer makes it.
    c, rt = grouped
    rt.emit("info", "a.b", written, TS, "e-1")
    rt.emit("info", "a.b", {"a": "x"}, TS, "e-2")

    def forge(obj):
        for key in written:
            del obj[key]
        obj.update(forged)

    rewrite_line(c.main_log, 0, forge)
    assert [r["_valid"] for r in rt.read_with_verify()] == [OK | {"row_hash": False}, OK]


# Public values of every JSON shape a reader could mistake if the writer got
# it wrong: nesting, quotes and escapes, non-ASCII, floats of every size,
# 64-bit integer limits. Top-level strings hold no NUL (refused there);
# nested ones may.
TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=8)
TOP_TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=8)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1), st.floats(allow_nan=False, allow_infinity=False),
    TEXT, st.sampled_from(['"', "\\", "\u00e9\U0001f600", "\u2028", "a\"b'c", 2**63 - 1, -(2**63)]),
)
NESTED = st.recursive(
    SCALARS, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(TEXT, inner, max_size=4), max_leaves=10
)
PUBLIC = st.one_of(
    TOP_TEXT, NESTED.filter(lambda v: not isinstance(v, str) and not (isinstance(v, dict) and "ciphertext" in v))
)


def same(a, b, ordered=True):
    """Equality that tells -0.0 from 0.0 and 1 from 1.0 from True, and (when
    `ordered`) keys in another order."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y, ordered) for x, y in zip(a, b))
    if isinstance(a, dict):
        keys_match = list(a) == list(b) if ordered else sorted(a) == sorted(b)
        return keys_match and all(same(a[k], b[k], ordered) for k in a)
    return a == b


@settings(max_examples=80, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(a=PUBLIC, b=PUBLIC, meta=PUBLIC, qz_aad=TOP_TEXT, secret=NESTED)
def test_every_public_value_reads_back_verified(grouped, a, b, meta, qz_aad, secret):
    c, rt = grouped
    fields = {"a": a, "b": b, "meta": meta, "qz_aad": qz_aad, "secret": secret}
    rt.emit("info", "prop.event", fields)
    last = rt.read_with_verify()[-1]
    assert last.pop("_valid") == OK
    for key, value in fields.items():
        # Public values keep their key order; a group's plaintext is canonical.
        assert same(last[key], value, ordered=key != "secret"), (key, value, last[key])


def test_builder_and_engine_write_one_number_form(ceremony):
    # The same doubles through the envelope builder's body and the engine's
    # canonical group plaintext: one text each, and it reads back exactly.
    rng = random.Random(20261214)
    doubles = []
    while len(doubles) < 100_000:
        d = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(d):
            doubles.append(d)
        doubles.append(rng.uniform(-1e6, 1e6))
    doubles = doubles[:100_000]

    kit = ceremony.add_ryx_group("default")
    rt = ceremony.init("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    line = json.loads(rt.emit("info", "n.t", {"x": doubles}))
    engine = ryx.decrypt(kit, base64.b64decode(line["default"]["ciphertext"]))

    state = ryx.PublisherState()
    builder_kit = state.mint()
    seed = bytes(32)
    built, _ = ryx.build_envelope_line(state, seed, ceremony.did, bytes(32), "n.t", TS, "e-1", 1, "sha256:" + "0" * 64,
                                       "info", json.dumps([["x", doubles]]).encode())
    body = ryx.decrypt(builder_kit, base64.b64decode(json.loads(built)["default"]["ciphertext"]))

    def texts(plaintext):
        start = plaintext.index(b'"x":[') + 5
        return plaintext[start:plaintext.index(b"]", start)].decode().split(",")

    engine_texts, builder_texts = texts(engine), texts(body)
    assert len(engine_texts) == 100_000
    assert engine_texts == builder_texts
    assert all(float(t) == d and math.copysign(1, float(t)) == math.copysign(1, d)
               for t, d in zip(engine_texts, doubles))
