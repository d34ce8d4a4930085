"""Runtime.export and Runtime.absorb of the keystore and seed kinds, with
packages also built independently (cryptography, PyNaCl, zipfile)."""

from __future__ import annotations

import base64
import hashlib
import io
import json
import os
import pathlib
import zipfile

import nacl.bindings
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from qz._native import core

A, B, C = b"\x0a" * 32, b"\x0b" * 32, b"\x0c" * 32
RECEIPT_KEYS = ["kind", "accepted_count", "deduped_count", "noop", "derived_state", "conflicts", "legacy_status",
                "legacy_reason"]


def snapshot(folder: pathlib.Path) -> dict:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def rejected(kind: str, reason: str) -> dict:
    return {"kind": kind, "accepted_count": 0, "deduped_count": 0, "noop": False, "derived_state": None,
            "conflicts": [], "legacy_status": "rejected", "legacy_reason": reason}


@pytest.fixture
def trio(make_ceremony):
    a, b, c = make_ceremony(A), make_ceremony(B), make_ceremony(C)
    a.add_ryx_group("default")
    rts = [x.init() for x in (a, b, c)]
    return (a, b, c), rts


def test_kit_bundle_applies_once_and_only_where_addressed(trio, tmp_path):
    (a, b, c), (ra, rb, rc) = trio
    out = str(tmp_path / "k.qzpkg")
    assert ra.export(out, "kit_bundle", to_did=b.did) == out
    manifest, body = core.qzpkg_read(out)
    kit = (a.keys / "default.ryx.mykit").read_bytes()
    assert list(body) == ["body/default.ryx.mykit"]
    assert manifest["state"] == {"kits": [{"name": "default.ryx.mykit",
                                           "sha256": "sha256:" + hashlib.sha256(kit).hexdigest(), "bytes": len(kit)}],
                                 "kind": "readers-only"}
    assert manifest["scope"] == "kit_bundle" and manifest["recipient_identity"] == b.did
    assert os.stat(out).st_mode & 0o777 == 0o600

    first = rb.absorb(out)
    assert list(first) == RECEIPT_KEYS
    assert (first["legacy_status"], first["accepted_count"], first["deduped_count"], first["noop"]) == \
        ("enrolment_applied", 1, 0, False)
    assert (b.keys / "default.ryx.mykit").read_bytes() == kit
    assert os.stat(b.keys / "default.ryx.mykit").st_mode & 0o777 == 0o600
    again = rb.absorb(pathlib.Path(out).read_bytes())
    assert (again["legacy_status"], again["accepted_count"], again["deduped_count"]) == ("no_op", 0, 1)

    before = snapshot(c.root)
    assert rc.absorb(out) == rejected(
        "kit_bundle", f'kit_bundle is addressed to "{b.did}", but this runtime identity is "{c.did}"')
    assert snapshot(c.root) == before


def _resign(manifest: dict, seed: bytes) -> dict:
    m = {k: v for k, v in manifest.items() if k != "manifest_signature_b64"}
    m["manifest_signature_b64"] = base64.b64encode(
        Ed25519PrivateKey.from_private_bytes(seed).sign(core.manifest_signing_bytes(m))).decode()
    return m


def test_kit_bundle_refusals_leave_the_keystore_alone(trio, tmp_path, make_ceremony):
    (a, b, c), (ra, rb, rc) = trio
    out = tmp_path / "k.qzpkg"
    ra.export(str(out), "kit_bundle", to_did=b.did)
    manifest, body = core.qzpkg_read(str(out))
    cases = []
    # The body is not signed: a swapped kit no longer matches the signed list.
    cases.append(({**body, "body/default.ryx.mykit": b"other"},
                  manifest, 'package body does not match the signed manifest: kit "default.ryx.mykit"'))
    cases.append(({**body, "body/extra.ryx.mykit": b"x"},
                  manifest, 'package body does not match the signed manifest: kit "extra.ryx.mykit"'))
    cases.append(({**body, "body/local.private": B},
                  manifest, 'kit_bundle member "body/local.private" is not reader kit material'))
    cases.append((body, _resign({k: v for k, v in manifest.items() if k != "recipient_identity"}, A),
                  f'kit_bundle is addressed to None, but this runtime identity is "{b.did}"'))
    for i, (members, m, reason) in enumerate(cases):
        p = tmp_path / f"bad{i}.qzpkg"
        core.qzpkg_write(str(p), m, members)
        before = snapshot(b.root)
        assert rb.absorb(str(p)) == rejected("kit_bundle", reason)
        assert snapshot(b.root) == before

    # A keystore that publishes the group keeps its own kit.
    d = make_ceremony(B)
    d.add_ryx_group("default")
    rd = d.init()
    before = snapshot(d.root)
    assert rd.absorb(str(out)) == rejected(
        "kit_bundle", 'kit_bundle may not install "default.ryx.mykit": this runtime publishes group "default"')
    assert snapshot(d.root) == before


def _sealed_kit_bundle(path: str, publisher: bytes, recipient: bytes, kit: bytes) -> None:
    """A kit bundle sealed to `recipient`, built without the engine's sealing code."""
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as z:
        z.writestr(zipfile.ZipInfo("body/g.ryx.mykit", date_time=(1980, 1, 1, 0, 0, 0)), kit)
    bek, nonce = os.urandom(32), os.urandom(12)
    blob = nonce + AESGCM(bek).encrypt(nonce, inner.getvalue(), None)
    from conftest import did_of
    m = {"kind": "kit_bundle", "version": 1, "publisher_identity": did_of(publisher), "ceremony_id": "c1",
         "as_of": "2026-03-04T05:06:07.890+00:00", "scope": "kit_bundle", "clock": {}, "event_count": 0,
         "recipient_identity": did_of(recipient),
         "state": {"kits": [{"name": "g.ryx.mykit", "sha256": "sha256:" + hashlib.sha256(kit).hexdigest(),
                             "bytes": len(kit)}], "kind": "readers-only",
                   "body_encryption": {"cipher_suite": "aes-256-gcm", "nonce_bytes": 12,
                                       "frame": "qz-encrypted-body-v2-zip",
                                       "ciphertext_sha256": "sha256:" + hashlib.sha256(blob).hexdigest()}}}
    aad = json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    ed_pub = Ed25519PrivateKey.from_private_bytes(recipient).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    x_pub = nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(ed_pub)
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    key = HKDF(hashes.SHA256(), 32, eph_pub + x_pub, b"qz-kit-seal-v1").derive(
        eph.exchange(X25519PublicKey.from_public_bytes(x_pub)))
    wrap_nonce = os.urandom(12)
    wrap = {"frame": "qz-sealed-box-v1", "recipient_identity": did_of(recipient),
            "ephemeral_x25519_pub_b64": base64.b64encode(eph_pub).decode(),
            "wrap_nonce_b64": base64.b64encode(wrap_nonce).decode(),
            "wrapped_bek_b64": base64.b64encode(AESGCM(key).encrypt(wrap_nonce, bek, aad)).decode()}
    m["state"]["body_encryption"].update(recipient_wraps=[wrap], recipient_wrap=wrap)
    core.qzpkg_write(path, _resign(m, publisher), {"body/encrypted.bin": blob})


def test_a_body_sealed_in_python_opens_only_for_its_recipient(trio, tmp_path):
    (a, b, c), (ra, rb, rc) = trio
    p = str(tmp_path / "sealed.qzpkg")
    _sealed_kit_bundle(p, A, B, b"kit bytes")
    r = rb.absorb(p)
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1)
    assert (b.keys / "g.ryx.mykit").read_bytes() == b"kit bytes"
    before = snapshot(c.root)
    assert rc.absorb(p) == rejected(
        "kit_bundle", f'recipient-sealed body unwrap failed: invalid configuration: sealed-box wrap is addressed to '
                      f'["{b.did}"]; this runtime is "{c.did}". Refusing to attempt unwrap.')
    assert snapshot(c.root) == before


def test_full_keystore_between_folders_of_one_device(trio, tmp_path, make_ceremony):
    (a, b, c), (ra, rb, rc) = trio
    out = str(tmp_path / "full.qzpkg")
    with pytest.raises(ValueError, match="export\\(kind=FullKeystore\\|ProjectSeed\\) writes the publisher's raw"):
        ra.export(out, "full_keystore")
    ra.export(out, "full_keystore", confirm_includes_secrets=True)
    _, body = core.qzpkg_read(out)
    assert sorted(body) == ["body/WARNING_CONTAINS_PRIVATE_KEYS", "body/default.ryx.mykit", "body/default.ryx.state",
                            "body/index_master.key", "body/local.private"]

    a2 = make_ceremony(A)
    a2.add_ryx_group("default")  # a different publisher state and kit of the same name
    ra2 = a2.init()
    r = ra2.absorb(out)
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 3, 2)
    backups = sorted(p.name for p in a2.keys.iterdir() if ".previous." in p.name)
    assert [n.split(".previous.")[0] for n in backups] == ["default.ryx.mykit", "default.ryx.state"]
    assert (a2.keys / "default.ryx.state").read_bytes() == (a.keys / "default.ryx.state").read_bytes()
    again = ra2.absorb(out)
    assert (again["legacy_status"], again["accepted_count"], again["deduped_count"]) == ("no_op", 0, 5)

    before = snapshot(c.root)
    assert rc.absorb(out) == rejected(
        "full_keystore", f'full_keystore is published by "{a.did}", but this runtime identity is "{c.did}"')
    assert snapshot(c.root) == before


def test_project_seed_onto_a_fresh_folder_of_the_device(trio, tmp_path, make_ceremony):
    (a, b, c), (ra, rb, rc) = trio
    out = str(tmp_path / "seed.qzpkg")
    ra.export(out, "project_seed", to_did=b.did, confirm_includes_secrets=True)
    manifest, body = core.qzpkg_read(out)
    assert manifest["recipient_identity"] == a.did and manifest["scope"] == "project"
    assert manifest["state"]["project"]["project_name"] == a.root.name
    assert manifest["state"]["project"]["keys"] == ["default.ryx.mykit", "default.ryx.state", "index_master.key",
                                                    "local.private", "local.public"]
    a2 = make_ceremony(A)
    ra2 = a2.init()
    r = ra2.absorb(out)
    assert r["legacy_status"] == "enrolment_applied" and r["noop"] is False
    assert r["legacy_reason"].startswith(f"installed project seed for {a.did} into ")
    assert (a2.keys / "default.ryx.state").read_bytes() == (a.keys / "default.ryx.state").read_bytes()
    again = ra2.absorb(out)
    assert (again["legacy_status"], again["noop"], again["accepted_count"]) == ("no_op", True, 0)
    before = snapshot(b.root)
    assert rb.absorb(out) == rejected(
        "project_seed", f'project_seed is addressed to "{a.did}", but this runtime identity is "{b.did}"')
    assert snapshot(b.root) == before


def test_export_arguments_and_the_other_kinds(trio, tmp_path):
    (a, b, c), (ra, rb, rc) = trio
    p = str(tmp_path / "x.qzpkg")
    with pytest.raises(ValueError, match='unknown manifest kind: "Offer"'):
        ra.export(p, "Offer")
    with pytest.raises(ValueError, match="requires opts.package_body"):
        ra.export(p, "offer")
    with pytest.raises(ValueError, match="export\\(kind=IdentitySeed\\) writes the device's raw private seed into "
                                         "the zip. Pass confirm_includes_secrets=true to acknowledge."):
        ra.export(p, "identity_seed")
    for bad in ({"confirm_includes_secrets": None}, {"confirm_includes_secrets": 1}, {"groups": "default"},
                {"package_body": "text"}):
        with pytest.raises(TypeError):
            ra.export(p, "offer", **bad)
    assert not os.path.exists(p)

    ra.export(p, "offer", package_body=[1, 2, 3], scope="")
    manifest, body = core.qzpkg_read(p)
    assert body == {"body/package.json": b"\x01\x02\x03"} and manifest["scope"] == ""
    r = rb.absorb(p)
    assert (r["legacy_status"], r["accepted_count"]) == ("stashed", 1)
    ra.export(p, "identity_seed", to_did=b.did, confirm_includes_secrets=True)
    manifest, body = core.qzpkg_read(p)
    assert manifest["recipient_identity"] == a.did and body["body/local.public"] == a.did.encode()
    assert body["body/qz.yaml"].endswith(f"did: {a.did}\n".encode())
    assert rb.absorb(p)["legacy_status"] == "stashed"

    missing = str(tmp_path / "missing.qzpkg")
    assert rb.absorb(missing) == rejected(
        "unknown", "absorb: not a valid `.qzpkg` zip: I/O error: absorb: source path does not exist: " + missing)
    for bad in (None, pathlib.Path(p), [300]):
        with pytest.raises(ValueError, match="absorb: source must be bytes or a path string"):
            rb.absorb(bad)
    manifest, body = core.qzpkg_read(p)
    core.qzpkg_write(p, dict(manifest, event_count=9), body)
    assert rb.absorb(p)["legacy_reason"].startswith(
        f'manifest signature does not verify against publisher_identity "{a.did}": ')
    # What a reader would refuse is never written.
    with pytest.raises(ValueError, match="`.qzpkg` has 2001 entries, exceeding the limit of 2000"):
        core.qzpkg_write(str(tmp_path / "big.qzpkg"), manifest, {f"body/{i}": b"" for i in range(2000)})
