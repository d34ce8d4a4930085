"""Package files and manifests from Python: the module functions against
independent implementations (json, zipfile, cryptography, PyNaCl)."""

from __future__ import annotations

import base64
import hashlib
import io
import json
import os
import struct
import zipfile

import nacl.signing
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from qz._native import core
from conftest import ZERO_SEED_DID, did_of

SEED1 = b"\x01" * 32
DID1 = did_of(SEED1)


def vector_manifest() -> dict:
    return {
        "kind": "kit_bundle", "version": 1, "publisher_identity": DID1, "ceremony_id": "c1",
        "as_of": "2026-03-04T05:06:07.890+00:00", "scope": "team",
        "clock": {DID1: {"qz.group.added": 2, "qz.ceremony.init": 1}}, "event_count": 3,
        "recipient_identity": ZERO_SEED_DID, "head_row_hash": "sha256:" + "ab" * 32,
        "state": {"z": [1, 2.5, "é"], "a": {"y": None, "b": True}},
    }


def signed(doc: dict, seed: bytes = SEED1) -> dict:
    out = dict(doc)
    out["manifest_signature_b64"] = base64.b64encode(
        Ed25519PrivateKey.from_private_bytes(seed).sign(core.manifest_signing_bytes(doc))).decode()
    return out


def test_signing_bytes_signature_and_manifest_text_match_independent_encoders(tmp_path):
    doc = vector_manifest()
    sb = core.manifest_signing_bytes(doc)
    assert sb == json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    assert hashlib.sha256(sb).hexdigest() == "e6dea64d3818563d6e8db7dbb71a05f7b3cfe71d6c03a698e0ae439be0449b4e"
    m = signed(doc)
    assert m["manifest_signature_b64"] == ("HX+dMlHbIxrFoXW3t8aJ3+pAok+oSZaeOn+Vv4r5s0oGXRSeCMMjMv99XfU4+rvLXOU0K0Vf"
                                           "MeA7/HevsPY7Dg==")
    # PyNaCl agrees on the signature over the engine's bytes.
    nacl.signing.SigningKey(SEED1).verify_key.verify(sb, base64.b64decode(m["manifest_signature_b64"]))
    assert core.manifest_signing_bytes(m) == sb
    assert core.manifest_verify_signature(m) is True

    out = str(tmp_path / "v.qzpkg")
    assert core.qzpkg_write(out, m, {}) == out
    text = zipfile.ZipFile(out).read("manifest.json")
    assert text == (json.dumps(m, sort_keys=True, indent=2, ensure_ascii=False) + "\n").encode()
    assert len(text) == 793
    assert hashlib.sha256(text).hexdigest() == "d0ae920e6dd6f886a46446ef6d68dc79ce40c7fe1884ac8bcb80e969aad4f3d2"


def test_written_archive_layout_and_byte_exact_round_trip(tmp_path):
    m = signed(vector_manifest())
    body = {"body/a": b"lower", "body/B": b"upper", "body/d\u00e9j\u00e0": b"", "body/k/x.bin": bytes(range(256))}
    p = tmp_path / "sub" / "dir" / "p.qzpkg"  # missing parents are made
    core.qzpkg_write(str(p), m, body)
    z = zipfile.ZipFile(p)
    infos = z.infolist()
    assert [i.filename for i in infos] == ["manifest.json", "body/B", "body/a", "body/d\u00e9j\u00e0", "body/k/x.bin"]
    for i in infos:
        assert i.compress_type == zipfile.ZIP_STORED and i.date_time == (1980, 1, 1, 0, 0, 0)
        assert i.external_attr >> 16 == 0o100644
        assert bool(i.flag_bits & 0x800) == (not i.filename.isascii())
    assert all(z.read(k) == v for k, v in body.items())
    assert os.stat(p).st_mode & 0o777 == 0o600  # a kit bundle carries key material

    raw = p.read_bytes()
    manifest, read_body = core.qzpkg_read(raw)
    assert manifest == core.manifest_to_dict(m) and read_body == body
    assert list(read_body) == sorted(body, key=lambda n: n.encode())
    assert core.qzpkg_read(str(p)) == (manifest, read_body)
    again = tmp_path / "again.qzpkg"
    core.qzpkg_write(str(again), manifest, read_body)
    assert again.read_bytes() == raw

    plain = dict(m, kind="admin_log_snapshot")
    core.qzpkg_write(str(tmp_path / "s.qzpkg"), plain, {"body/x": [1, 2, 3]})
    assert core.qzpkg_read(str(tmp_path / "s.qzpkg"))[1] == {"body/x": b"\x01\x02\x03"}
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp_path / "s.qzpkg").st_mode & 0o777 == 0o666 & ~umask  # not forced private


def _zip(entries, *, method=zipfile.ZIP_STORED) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def _set_central_size(data: bytes, name: bytes, size: int) -> bytes:
    """Rewrites the uncompressed size a central directory record declares."""
    b = bytearray(data)
    i = b.find(b"PK\x01\x02")
    while i >= 0:
        n = struct.unpack_from("<H", b, i + 28)[0]
        if b[i + 46:i + 46 + n] == name:
            struct.pack_into("<I", b, i + 24, size)
        i = b.find(b"PK\x01\x02", i + 4)
    return bytes(b)


MANIFEST_TEXT = json.dumps(signed(vector_manifest())).encode()


def _refusal_cases():
    big = _zip([("manifest.json", MANIFEST_TEXT), ("body/big", b"x" * 1000)], method=zipfile.ZIP_DEFLATED)
    short = _zip([("manifest.json", MANIFEST_TEXT), ("body/d", b"y" * 1000)], method=zipfile.ZIP_DEFLATED)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        twice = _zip([("manifest.json", MANIFEST_TEXT), ("manifest.json", MANIFEST_TEXT)])
    return [
        (twice, "zip contains 2 manifest.json entries; the .qzpkg format requires exactly one"),
        (_zip([("manifest.json", MANIFEST_TEXT)] + [(f"body/{i}", b"") for i in range(2000)]),
         "`.qzpkg` has 2001 entries, exceeding the limit of 2000 (possible zip bomb / malformed archive)"),
        (_zip([("manifest.json", MANIFEST_TEXT), ("body/../x", b"")]),
         'invalid package member "body/../x"; only POSIX relative body paths are allowed'),
        (_zip([("manifest.json", MANIFEST_TEXT), ("readme.txt", b"")]),
         'invalid package member "readme.txt"; expected manifest.json or body/...'),
        (_set_central_size(big, b"body/big", 134217729),
         '`.qzpkg` entry "body/big" declares an uncompressed size of 134217729 bytes, exceeding the per-entry '
         "limit of 134217728 bytes (possible zip bomb)"),
        (_zip([("manifest.json", MANIFEST_TEXT), ("body/z", b"z" * 5000)], method=zipfile.ZIP_BZIP2),
         "Compression method not supported"),
        (_set_central_size(short, b"body/d", 600),
         '`.qzpkg` entry "body/d" does not match its declared uncompressed size of 600 bytes (possible zip bomb)'),
        (_zip([("manifest.json", MANIFEST_TEXT), ("body/r", b"\0" * 20100)], method=zipfile.ZIP_DEFLATED),
         '`.qzpkg` entry "body/r" has a compression ratio of'),
        (_zip([("Manifest.json", MANIFEST_TEXT)]), "missing manifest.json"),
        (_zip([]), "missing manifest.json"),
        (b"", "Not a zip archive"),
        (b"PK\x03\x04 not really a zip archive", "Not a zip archive"),
    ]


@pytest.mark.parametrize("data,reason", _refusal_cases())
def test_refused_packages_name_what_is_wrong(data, reason):
    with pytest.raises(ValueError) as e:
        core.qzpkg_read(data)
    assert str(e.value).startswith("malformed qzpkg zip: " + reason), str(e.value)


def _deflated_with_ratio(ratio: int) -> bytes:
    """A package whose body member's declared sizes give exactly `ratio`
    (uncompressed size over compressed size, rounded down)."""
    import random
    noise = random.Random(7).randbytes(2000)
    for k in range(2000):
        data = noise[:k] + b"\0" * (200 * 1000 - k)
        pkg = _zip([("manifest.json", MANIFEST_TEXT), ("body/r", data)], method=zipfile.ZIP_DEFLATED)
        info = zipfile.ZipFile(io.BytesIO(pkg)).getinfo("body/r")
        if info.file_size // info.compress_size == ratio:
            return pkg
    raise AssertionError(f"no member with ratio {ratio}")


def test_compression_ratio_limit_is_over_200():
    _, body = core.qzpkg_read(_deflated_with_ratio(200))
    assert len(body["body/r"]) == 200 * 1000
    with pytest.raises(ValueError, match=r"has a compression ratio of 201x \(200000 bytes from \d+\), exceeding "
                                         r"the limit of 200x"):
        core.qzpkg_read(_deflated_with_ratio(201))


def test_read_sources_and_errors(tmp_path):
    missing = str(tmp_path / "nope.qzpkg")
    with pytest.raises(OSError, match="absorb: source path does not exist: " + missing):
        core.qzpkg_read(missing)
    for bad in (None, tmp_path, 3.5):
        with pytest.raises(ValueError, match="qzpkg_read: source must be bytes or a path string"):
            core.qzpkg_read(bad)
    # A manifest that is not JSON, and one the parser refuses.
    with pytest.raises(Exception, match="JSON"):
        core.qzpkg_read(_zip([("manifest.json", b"{nope")]))
    with pytest.raises(ValueError, match="malformed qzpkg manifest: missing kind"):
        core.qzpkg_read(_zip([("manifest.json", b"{}")]))


def test_write_refusals_create_nothing(tmp_path):
    out = tmp_path / "x" / "p.qzpkg"
    with pytest.raises(ValueError, match="write_qzpkg: manifest is unsigned. Call sign_manifest before writing."):
        core.qzpkg_write(str(out), vector_manifest(), {})
    for name in ("manifest.json", "body/", "body//a", "body/a\\b"):
        with pytest.raises(ValueError, match="invalid package member"):
            core.qzpkg_write(str(out), signed(vector_manifest()), {name: b""})
    assert not out.parent.exists()
    with pytest.raises(TypeError):
        core.qzpkg_write(str(out), signed(vector_manifest()), {"body/a": "text"})
    with pytest.raises(TypeError):
        core.qzpkg_write(str(out), [], {})


def test_manifest_functions_normalise_and_answer():
    doc = {"kind": "offer", "version": 4294967296, "publisher_identity": DID1, "ceremony_id": "c",
           "as_of": "t", "unknown": 1, "event_count": -5, "scope": 7, "recipient_identity": None,
           "clock": {"a": 3, "b": {"x": "1", "y": 2, "z": 1.5}, "c": {}}, "state": None}
    out = core.manifest_to_dict(doc)
    assert list(out) == ["kind", "version", "publisher_identity", "ceremony_id", "as_of", "scope", "clock",
                         "event_count", "state"]
    assert out["version"] == 1 and out["scope"] == "admin" and out["event_count"] == 0 and out["state"] is None
    assert out["clock"] == {"b": {"y": 2}, "c": {}}
    for bad, reason in (({"kind": "OFFER"}, 'unknown kind "OFFER"'), ({"kind": 1}, "missing kind"),
                        (dict(doc, version=1.0), "missing version"), (dict(doc, version="1"), "missing version"),
                        (dict(doc, ceremony_id=None), "missing ceremony_id")):
        with pytest.raises(ValueError, match="malformed qzpkg manifest: " + reason):
            core.manifest_to_dict(bad)
    with pytest.raises(ValueError, match="missing kind"):
        core.manifest_verify_signature({"version": 1})

    m = signed(vector_manifest())
    assert core.manifest_verify_signature(dict(m, extra="ignored")) is True
    for tampered in (dict(m, event_count=4), dict(m, manifest_signature_b64=m["manifest_signature_b64"][:-2]),
                     {k: v for k, v in m.items() if k != "manifest_signature_b64"},
                     dict(m, publisher_identity=ZERO_SEED_DID)):
        assert core.manifest_verify_signature(tampered) is False

    kinds = core.manifest_known_kinds()
    assert kinds == ["admin_log_snapshot", "offer", "enrolment", "recipient_invite", "kit_bundle", "full_keystore",
                     "contact_update", "identity_seed", "project_seed", "group_keys"]
    kinds.clear()
    assert len(core.manifest_known_kinds()) == 10
    assert core.qzpkg_write.__text_signature__ == "(out_path, manifest_doc, body_files)"


def test_wide_objects_read_like_json_loads(tmp_path):
    # Tens of thousands of members with repeated keys, in the manifest's
    # state and in its clock: members, order and values as Python's own
    # reader has them (a repeated key keeps its first place and takes its
    # last value), and the same through signing bytes and a written and
    # re-read package.
    n = 40_000
    members = ",".join(f'"k{i:06d}":{i}' for i in range(n)) + ',"k000007":"last","k039999":null,"k000000":[0]'
    text = ('{"kind":"admin_log_snapshot","version":1,"publisher_identity":"%s","ceremony_id":"c1",'
            '"as_of":"t","state":{"k000001":1},"clock":{"%s":{%s,"k000003":5}},"state":{%s}}'
            % (DID1, DID1, members, members))
    assert len(text) < 2097152
    expected = json.loads(text)
    expected["clock"][DID1] = {k: v for k, v in sorted(expected["clock"][DID1].items()) if isinstance(v, int)}
    manifest, _ = core.qzpkg_read(_zip([("manifest.json", text)], method=zipfile.ZIP_DEFLATED))
    assert list(manifest["state"].items()) == list(expected["state"].items())
    assert list(manifest["clock"][DID1].items()) == list(expected["clock"][DID1].items())
    assert core.manifest_signing_bytes(manifest) == json.dumps(
        manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    out = str(tmp_path / "wide.qzpkg")
    core.qzpkg_write(out, signed(manifest), {})
    again, _ = core.qzpkg_read(out)
    assert list(again["state"].items()) == sorted(expected["state"].items())
    assert again["clock"] == manifest["clock"]
