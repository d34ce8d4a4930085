"""`ryx.build_envelope_line` against the small reference in
envelope_reference.py, over generated field lists.

Runs against the assembled extension module; skipped only while the module
does not offer `build_envelope_line`.
"""

import base64
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import envelope_reference as ref

try:
    from qz._native import ryx
except ImportError:
    ryx = None
if getattr(ryx, "build_envelope_line", None) is None:
    pytest.skip("the extension module has no ryx.build_envelope_line", allow_module_level=True)

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
SIGNER = Ed25519PrivateKey.from_private_bytes(SEED)
DID = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"
INDEX_KEY = bytes(range(32))
STATE = ryx.PublisherState(bytes(32))
KIT = STATE.mint()

# Text without lone surrogates (not encodable as UTF-8).
TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
KEYS = st.one_of(st.sampled_from(["a", "b", "A", "", "\u00e9", "e\u0301", "\U0001f600", 'q"', "\\", "\x00"]), TEXT)
# Any finite double: the writer prints the shortest round-trip digits.
FLOATS = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.integers(-(10**9), 10**9).map(lambda i: i / 1024),
    st.sampled_from([0.0, -0.0, 0.1, 1e15, 1e16, 1e-4, 1e-5, 1e-6, 5e-324, 1.7976931348623157e308, 1e300]),
)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**70), 2**70), FLOATS, TEXT,
    st.sampled_from([2**63 - 1, -(2**63), 2**64 - 1, 2**64, -(2**63) - 1]),
)
VALUES = st.recursive(
    SCALARS, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(KEYS, inner, max_size=4), max_leaves=12
)
FIELDS = st.lists(st.tuples(KEYS, VALUES).map(list), max_size=12)
LAYOUTS = st.sampled_from(
    [dict(), dict(separators=(",", ":")), dict(indent=1), dict(ensure_ascii=False), dict(indent="\t")]
)
# Header texts the builder accepts: no quote, backslash or control character.
HEADER = st.text(st.characters(blacklist_categories=("Cs", "Cc"), blacklist_characters='"\\'), max_size=12)


def check(line: bytes, row_hash: str, args: dict, fields) -> None:
    obj = json.loads(line)
    ct = base64.b64decode(obj["default"]["ciphertext"], validate=True)
    assert ryx.decrypt(KIT, ct) == ref.canonical_body(fields)
    headers = {k: args[k] for k in ("did", "index_key", "event_type", "timestamp", "event_id", "sequence",
                                    "prev_hash", "level")}
    expected, expected_row_hash = ref.line(ciphertext=ct, fields=fields, sign=SIGNER.sign, **headers)
    assert row_hash == expected_row_hash
    assert line == expected
    SIGNER.public_key().verify(base64.urlsafe_b64decode(obj["signature"] + "=="), row_hash.encode())


def build(fields_json: bytes, **over):
    args = dict(publisher_state=STATE, signer_seed=SEED, did=DID, index_key=INDEX_KEY, event_type="bench.event",
                timestamp="2026-01-01T00:00:00.000000Z", event_id="e-1", sequence=7, prev_hash=ref.GENESIS,
                level="info", fields_json=fields_json)
    args.update(over)
    return args, ryx.build_envelope_line(**args)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(fields=FIELDS, layout=LAYOUTS, pad=st.sampled_from(["", " ", "\n\t\r "]),
       sequence=st.integers(0, 2**64 - 1), event_type=HEADER, event_id=HEADER, level=HEADER)
def test_builder_matches_reference(fields, layout, pad, sequence, event_type, event_id, level):
    raw = (pad + json.dumps(fields, **layout) + pad).encode("utf-8")
    args, (line, row_hash) = build(raw, sequence=sequence, event_type=event_type, event_id=event_id, level=level)
    check(line, row_hash, args, fields)


def test_issue_vector():
    args, (line, row_hash) = build(b'[["b",1],["a",2],["a",3]]')
    obj = json.loads(line)
    assert list(obj["default"]["field_hashes"].items()) == [
        ("a", "hmac-sha256:v1:2f7d661fcfd525d68d21dccd4d6c09649cc3bfb243f6052a818a6adea0104835"),
        ("b", "hmac-sha256:v1:7463e2e7d1c4085233bd9cff64e65171fef6675aa05d2086f34d2e75a3eda443"),
    ]
    assert ryx.decrypt(KIT, base64.b64decode(obj["default"]["ciphertext"])) == b'{"a":3,"b":1}'
    check(line, row_hash, args, [["b", 1], ["a", 2], ["a", 3]])


def test_did_must_name_the_signer():
    with pytest.raises(ValueError, match="^did must be the did:key of signer_seed$"):
        build(b"[]", signer_seed=bytes(32))
