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

from qz._native import core, ryx

from conftest import put_secret

A, B, C = b"\x0a" * 32, b"\x0b" * 32, b"\x0c" * 32
RECEIPT_KEYS = ["kind", "accepted_count", "deduped_count", "noop", "derived_state", "conflicts", "legacy_status",
                "legacy_reason"]


def snapshot(folder: pathlib.Path) -> dict:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def rejected(kind: str, reason: str) -> dict:
    return {"kind": kind, "accepted_count": 0, "deduped_count": 0, "noop": False, "derived_state": None,
            "conflicts": [], "legacy_status": "rejected", "legacy_reason": reason}


def assert_refused(rt, folder: pathlib.Path, source, kind: str, reason: str) -> None:
    """The exact rejected receipt, and nothing in the folder changed."""
    before = snapshot(folder)
    assert rt.absorb(source) == rejected(kind, reason), reason
    assert snapshot(folder) == before


@pytest.fixture
def trio(make_ceremony):
    a, b, c = make_ceremony(A), make_ceremony(B), make_ceremony(C)
    a.add_ryx_group("default")
    rts = [x.init() for x in (a, b, c)]
    return (a, b, c), rts


def _unsealed_bundle(rt, seed: bytes, out: str, to_did: str) -> None:
    """A kit bundle addressed to `to_did` but not sealed, as a peer may still send one."""
    assert rt.export(out, "kit_bundle") == out
    manifest, body = core.qzpkg_read(out)
    # An own backup lists its publishers and their times; a bundle for another device does not.
    state = {k: v for k, v in manifest["state"].items() if k not in ("publishers", "publishers_as_of")}
    core.qzpkg_write(out, _resign(dict(manifest, recipient_identity=to_did, state=state), seed), body)


def test_kit_bundle_applies_once_and_only_where_addressed(trio, tmp_path):
    (a, b, c), (ra, rb, rc) = trio
    out = str(tmp_path / "k.qzpkg")
    _unsealed_bundle(ra, A, out, b.did)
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

    assert_refused(rc, c.root, out,
                   "kit_bundle", f'kit_bundle is addressed to "{b.did}", but this runtime identity is "{c.did}"')


def _resign(manifest: dict, seed: bytes) -> dict:
    m = {k: v for k, v in manifest.items() if k != "manifest_signature_b64"}
    m["manifest_signature_b64"] = base64.b64encode(
        Ed25519PrivateKey.from_private_bytes(seed).sign(core.manifest_signing_bytes(m))).decode()
    return m


def test_kit_bundle_refusals_leave_the_keystore_alone(trio, tmp_path, make_ceremony):
    (a, b, c), (ra, rb, rc) = trio
    out = tmp_path / "k.qzpkg"
    _unsealed_bundle(ra, A, str(out), b.did)
    manifest, body = core.qzpkg_read(str(out))
    cases = []
    # The body is not signed: a swapped kit no longer matches the signed list.
    cases.append(({**body, "body/default.ryx.mykit": b"other"},
                  manifest, 'package body does not match the signed manifest: kit "default.ryx.mykit"'))
    cases.append(({**body, "body/extra.ryx.mykit": b"x"},
                  manifest, 'package body does not match the signed manifest: kit "extra.ryx.mykit"'))
    cases.append(({**body, "body/local.private": B},
                  manifest, 'kit_bundle member "body/local.private" is not reader kit material'))
    # No kit is larger than 64 KiB: a bundle may not fill the keystore. One
    # of exactly 64 KiB passes the size check and meets the signed list.
    cases.append(({**body, "body/default.ryx.mykit": b"k" * 65537},
                  manifest, 'kit_bundle member "body/default.ryx.mykit" is larger than 65536 bytes'))
    cases.append(({**body, "body/default.ryx.mykit": b"k" * 65536},
                  manifest, 'package body does not match the signed manifest: kit "default.ryx.mykit"'))
    cases.append((body, _resign({k: v for k, v in manifest.items() if k != "recipient_identity"}, A),
                  f'kit_bundle is addressed to None, but this runtime identity is "{b.did}"'))
    for i, (members, m, reason) in enumerate(cases):
        p = tmp_path / f"bad{i}.qzpkg"
        core.qzpkg_write(str(p), m, members)
        assert_refused(rb, b.root, str(p), "kit_bundle", reason)

    # A keystore that publishes the group keeps its own kit.
    d = make_ceremony(B)
    d.add_ryx_group("default")
    rd = d.init()
    assert_refused(rd, d.root, str(out), "kit_bundle",
                   'kit_bundle may not install "default.ryx.mykit": this runtime publishes group "default"')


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
    assert_refused(rc, c.root, p, "kit_bundle",
                   f'recipient-sealed body unwrap failed: invalid configuration: sealed-box wrap is addressed to '
                   f'["{b.did}"]; this runtime is "{c.did}". Refusing to attempt unwrap.')


def test_full_keystore_between_folders_of_one_device(trio, tmp_path, make_ceremony):
    (a, b, c), (ra, rb, rc) = trio
    out = str(tmp_path / "full.qzpkg")
    with pytest.raises(ValueError, match="export\\(kind=FullKeystore\\|ProjectSeed\\) writes the publisher's raw"):
        ra.export(out, "full_keystore")
    earlier_state = (a.keys / "default.ryx.state").read_bytes()
    later = ryx.PublisherState.from_bytes(earlier_state)
    later.mint()
    put_secret(a.keys / "default.ryx.state", later.to_bytes())
    ra.export(out, "full_keystore", confirm_includes_secrets=True)
    _, body = core.qzpkg_read(out)
    assert sorted(body) == ["body/WARNING_CONTAINS_PRIVATE_KEYS", "body/default.ryx.mykit", "body/default.ryx.state",
                            "body/index_master.key", "body/local.private"]

    a2 = make_ceremony(A)
    a2.add_ryx_group("default")  # a publisher state of another seed, a kit of the same name
    assert_refused(a2.init(), a2.root, out, "full_keystore",
                   'full_keystore may not install "default.ryx.state": it does not descend from the installed state')
    # An earlier state of the same publisher is brought forward.
    put_secret(a2.keys / "default.ryx.state", earlier_state)
    ra2 = a2.init()
    r = ra2.absorb(out)
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 3, 2)
    backups = sorted(p.name for p in a2.keys.iterdir() if ".previous." in p.name)
    assert [n.split(".previous.")[0] for n in backups] == ["default.ryx.mykit", "default.ryx.state"]
    assert (a2.keys / "default.ryx.state").read_bytes() == (a.keys / "default.ryx.state").read_bytes()
    again = ra2.absorb(out)
    assert (again["legacy_status"], again["accepted_count"], again["deduped_count"]) == ("no_op", 0, 5)

    assert_refused(rc, c.root, out,
                   "full_keystore", f'full_keystore is published by "{a.did}", but this runtime identity is "{c.did}"')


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
    assert_refused(rb, b.root, out,
                   "project_seed", f'project_seed is addressed to "{a.did}", but this runtime identity is "{b.did}"')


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


VAULT_CONFIG = "public_fields: [run_id, vault_identity, project_id, linked_at]\ngroups: {}\n"


def _link(rt, vault: str, second: int, event_id: str) -> None:
    rt.emit("info", "qz.vault.linked",
            {"vault_identity": vault, "project_id": "p1", "linked_at": f"2026-03-01T00:00:0{second}Z"},
            timestamp=f"2026-03-01T00:00:0{second}.000000Z", event_id=event_id)


def _admin_lines(c, device: str | None = None) -> list:
    """The lines of the ceremony's admin log that parse (those of `device` only, when given)."""
    path = c.root / ".qz" / "admin" / "admin.ndjson"
    lines = []
    for text in path.read_text().splitlines() if path.exists() else []:
        try:
            lines.append(json.loads(text))
        except ValueError:
            continue
    return [l for l in lines if device is None or l.get("device_identity") == device]


def _introduce(tmp_path, sender, rs, receiver, rr) -> None:
    """`receiver` takes a kit bundle from `sender`, which it knows from then on."""
    if not (sender.keys / "intro.ryx.mykit").exists():
        sender.add_ryx_group("intro")
    out = str(tmp_path / f"intro-{sender.did[-8:]}-{receiver.did[-8:]}.qzpkg")
    rs.export(out, "kit_bundle", to_did=receiver.did, groups=["intro"])
    assert rr.absorb(out)["legacy_status"] == "enrolment_applied"


def test_admin_log_snapshot_merges_once(make_ceremony, tmp_path):
    a, b, c = make_ceremony(A), make_ceremony(B), make_ceremony(C)
    ra, rb, rc = (x.init(VAULT_CONFIG) for x in (a, b, c))
    _link(ra, "v1", 0, "a-1")
    _link(ra, "v2", 1, "a-2")
    out = str(tmp_path / "snap.qzpkg")
    ra.export(out, "admin_log_snapshot")
    manifest, body = core.qzpkg_read(out)
    # The ceremony's own init first (its time is the run's), then the links.
    init, *links = body["body/admin.ndjson"].splitlines(keepends=True)
    assert json.loads(init)["event_type"] == "qz.ceremony.init"
    assert hashlib.sha256(b"".join(links)).hexdigest() == \
        "82351de0359b554af63ad083b33e70be65a582ecf1bae86d6ebe828ae73a0054"
    assert manifest["clock"] == {a.did: {"qz.ceremony.init": 1, "qz.vault.linked": 2}}
    assert manifest["event_count"] == 3
    assert manifest["head_row_hash"] == "sha256:bb916a37ac37d07767c36a3b9a89d65ed416502d809d3e3e05e45278f338d9e0"
    state = ra.admin_state()  # A's state when it exported (A records the kits it then sends B)

    _introduce(tmp_path, a, ra, b, rb)
    r = rb.absorb(out)
    assert r == {"kind": "admin_log_snapshot", "accepted_count": 3, "deduped_count": 0, "noop": False,
                 "derived_state": state, "conflicts": [], "legacy_status": "", "legacy_reason": ""}
    assert [l["row_hash"] for l in _admin_lines(b, a.did)] == [json.loads(l)["row_hash"]
                                                              for l in body["body/admin.ndjson"].splitlines()]
    assert rb.absorb(out) == {"kind": "admin_log_snapshot", "accepted_count": 0, "deduped_count": 0, "noop": True,
                              "derived_state": None, "conflicts": [], "legacy_status": "", "legacy_reason": ""}

    # B passes A's lines on; C checks them under A's key.
    relay = str(tmp_path / "relay.qzpkg")
    _introduce(tmp_path, b, rb, c, rc)
    rb.export(relay, "admin_log_snapshot")
    rc.absorb(relay)
    assert [l["event_id"] for l in _admin_lines(c, a.did)] == [json.loads(l)["event_id"]
                                                              for l in body["body/admin.ndjson"].splitlines()]


def test_snapshot_refusals_and_leaf_reuse(make_ceremony, tmp_path):
    a, b = make_ceremony(A), make_ceremony(B)
    config = VAULT_CONFIG.replace("linked_at]", "linked_at, group, leaf_index, recipient_identity, kit_sha256, cipher]")
    ra, rb = a.init(config), b.init(config)
    _introduce(tmp_path, a, ra, b, rb)
    _link(ra, "v1", 0, "a-1")
    out = str(tmp_path / "snap.qzpkg")
    ra.export(out, "admin_log_snapshot")
    manifest, body = core.qzpkg_read(out)
    line = json.loads(body["body/admin.ndjson"].splitlines()[-1])

    def variant(name, lines=None, **changes):
        m = _resign(dict(manifest, **changes), A)
        members = dict(body)
        if lines is not None:
            members["body/admin.ndjson"] = "".join(
                (l if isinstance(l, str) else json.dumps(l, separators=(",", ":"))) + "\n" for l in lines).encode()
        p = str(tmp_path / f"{name}.qzpkg")
        core.qzpkg_write(p, m, members)
        return p

    unsigned = dict(line, signature="")
    foreign_sig = base64.urlsafe_b64encode(
        Ed25519PrivateKey.from_private_bytes(B).sign(line["row_hash"].encode())).decode().rstrip("=")
    forged = dict(line, signature=foreign_sig)
    retyped = dict(line, vault_identity="v9")
    cases = [
        (variant("other", ceremony_id="c2"),
         'admin_log_snapshot belongs to ceremony "c2", but this runtime\'s ceremony is "c1"'),
        (variant("unsigned", [unsigned]), "admin_log_snapshot line 1 refused: unsigned"),
        (variant("edited", [retyped]), "admin_log_snapshot line 1 refused: row hash does not match its content"),
        (variant("forged", [line, forged]), "admin_log_snapshot line 2 refused: signature does not verify"),
        (variant("missing", [{k: v for k, v in line.items() if k != "event_id"}]),
         "admin_log_snapshot line 1 refused: missing event_id"),
        # Length is judged on the trimmed line, before it is parsed.
        (variant("long", [line, "x" * 1048577]), "admin_log_snapshot line 2 refused: longer than 1048576 bytes"),
        (variant("limit", [line, "  " + "x" * 1048576 + "\t"]), "admin_log_snapshot line 2 refused: not a JSON object"),
        (variant("count", event_count=5), "package body does not match the signed manifest: event_count"),
        (variant("head", head_row_hash="sha256:" + "0" * 64),
         "package body does not match the signed manifest: head_row_hash"),
    ]
    for path, reason in cases:
        assert_refused(rb, b.root, path, "admin_log_snapshot", reason)

    # A revocation here, then a snapshot adding the same leaf: reported, kept.
    revoke = {"event_type": "qz.recipient.revoked", "group": "g", "leaf_index": 3, "row_hash": "sha256:" + "1" * 64,
              "device_identity": b.did, "sequence": 1}
    admin = b.root / ".qz" / "admin" / "admin.ndjson"
    admin.parent.mkdir(parents=True, exist_ok=True)
    with admin.open("a") as f:
        f.write(json.dumps(revoke) + "\n")
    ra.emit("info", "qz.recipient.added", {"group": "g", "leaf_index": 3, "recipient_identity": None,
                                           "kit_sha256": "sha256:" + "2" * 64, "cipher": "ryx"})
    ra.export(out, "admin_log_snapshot")
    r = rb.absorb(out)
    assert r["accepted_count"] == 4  # A's init, its record of the kits it sent B, the link and the add
    added = [l for l in _admin_lines(b) if l["event_type"] == "qz.recipient.added"]
    assert r["conflicts"] == [{"kind": "leaf_reuse_attempt", "group": "g", "leaf_index": 3,
                               "attempted_row_hash": added[0]["row_hash"],
                               "originally_revoked_at_row_hash": "sha256:" + "1" * 64}]


def test_admin_lines_fit_a_snapshot(make_ceremony, tmp_path):
    a, b = make_ceremony(A), make_ceremony(B)
    config = VAULT_CONFIG.replace("linked_at]", "linked_at, unlinked_at, reason, note]")
    ra, rb = a.init(config), b.init(config)
    _introduce(tmp_path, a, ra, b, rb)
    admin = a.root / ".qz" / "admin" / "admin.ndjson"
    fields = {"vault_identity": "v1", "project_id": "p", "linked_at": "2026-03-01T00:00:00Z"}
    short = ra.emit("info", "qz.vault.linked", fields)
    room = (1 << 20) - (len(short) - 1)  # bytes a line of this event may still grow by

    # One byte over the cap, through any call and for any type a snapshot
    # carries (in the admin catalog or not): refused, nothing written.
    before = admin.read_bytes()
    for over in [lambda: ra.emit("info", "qz.vault.linked", dict(fields, project_id="p" + "x" * (room + 1))),
                 lambda: ra.vault_unlink("v1", "p", "x" * (1 << 20)),
                 lambda: ra.emit("info", "qz.group.note", {"note": "x" * (4 << 20)})]:
        with pytest.raises(ValueError, match="longer than 1048576 bytes"):
            over()
        assert admin.read_bytes() == before
    # Exactly at the cap: written, with the number the refused line would have had.
    at_cap = ra.emit("info", "qz.vault.linked", dict(fields, project_id="p" + "x" * room))
    assert len(at_cap) == (1 << 20) + 1
    assert json.loads(at_cap)["sequence"] == json.loads(short)["sequence"] + 1
    # Events that no snapshot carries may be longer.
    assert len(ra.emit("info", "a.b", {"note": "x" * (2 << 20)})) > 2 << 20

    # A longer line written before the cap existed stays out of every
    # snapshot, which another device then takes.
    old = dict(json.loads(short), sequence=9, row_hash="sha256:" + "e" * 64, reason="x" * (1 << 20))
    with admin.open("a") as f:
        f.write(json.dumps(old, separators=(",", ":")) + "\n")
    out = str(tmp_path / "snap.qzpkg")
    ra.export(out, "admin_log_snapshot")
    manifest, body = core.qzpkg_read(out)
    carried = [json.loads(l) for l in body["body/admin.ndjson"].splitlines()]
    assert [l["event_type"] for l in carried] == ["qz.ceremony.init", "qz.enrolment.compiled", "qz.vault.linked",
                                                  "qz.vault.linked"]
    assert manifest["event_count"] == 4 and manifest["clock"][a.did]["qz.vault.linked"] == 2
    r = rb.absorb(out)
    assert (r["legacy_status"], r["accepted_count"]) == ("", 4)


@pytest.mark.parametrize("restart", [False, True])
def test_own_chain_ignores_absorbed_lines(make_ceremony, tmp_path, restart):
    a, b = make_ceremony(A), make_ceremony(B)
    ra, rb = a.init(VAULT_CONFIG), b.init(VAULT_CONFIG)
    _introduce(tmp_path, a, ra, b, rb)
    _link(ra, "v1", 0, "a-1")
    _link(ra, "v2", 1, "a-2")
    out = str(tmp_path / "snap.qzpkg")
    ra.export(out, "admin_log_snapshot")
    assert rb.absorb(out)["accepted_count"] == 4  # with A's record of the kits it sent B
    if restart:
        rb = b.init()
    line = rb.emit("info", "qz.vault.linked", {"vault_identity": "v3", "project_id": "p1",
                                                "linked_at": "2026-03-01T00:00:02Z"},
                   timestamp="2026-03-01T00:00:02.000000Z", event_id="b-1")
    v = json.loads(line)
    assert (v["sequence"], v["prev_hash"]) == (1, "sha256:" + "0" * 64)
    assert v["row_hash"] == "sha256:dd2017bf62a194f6088068b4b7e992dd19d7865a7887101399d77c4659a2dc5b"
    assert [l["event_id"] for l in _admin_lines(b) if l["event_type"] == "qz.vault.linked"] == ["a-1", "a-2", "b-1"]


AGENT_CONFIG = ("public_fields: [run_id, a, group, leaf_index, recipient_identity, kit_sha256, cipher]\n"
                "groups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n  other:\n    cipher: ryx\n")


def test_agent_runtime_bundle(make_ceremony, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    a, b, c = make_ceremony(A), make_ceremony(B), make_ceremony(C)
    for g in ("default", "qz.agents", "other"):
        a.add_ryx_group(g)
    ra, rb, rc = a.init(AGENT_CONFIG), b.init(), c.init()
    ra.emit("info", "order.created", {"a": 1, "x": "secret"}, event_id="e-1")

    out = str(tmp_path / "agent.qzpkg")
    assert ra.admin_add_agent_runtime(b.did, ["default", "qz.agents", "default"], out, "l") == out
    assert pathlib.Path(out + ".label").read_bytes() == b"l"
    assert list((tmp_path / "tmp").iterdir()) == []
    manifest, body = core.qzpkg_read(out)
    assert manifest["recipient_identity"] == b.did and manifest["kind"] == "kit_bundle"
    assert [k["name"] for k in manifest["state"]["kits"]] == ["default.ryx.mykit", "qz.agents.ryx.mykit"]
    assert list(body) == ["body/encrypted.bin"]  # sealed to B
    added = [(l["group"], l["recipient_identity"]) for l in _admin_lines(a) if l["event_type"] == "qz.recipient.added"]
    assert added == [("default", b.did), ("qz.agents", b.did)]

    r = rb.absorb(out)
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 2, 0)
    read = [e for e in rb.read(str(a.main_log)) if e["event_type"] == "order.created"]
    assert [(e["a"], e.get("x")) for e in read] == [(1, "secret")]
    again = rb.absorb(out)
    assert (again["legacy_status"], again["accepted_count"], again["deduped_count"]) == ("no_op", 0, 2)
    assert_refused(rc, c.root, out, "kit_bundle",
                   f'recipient-sealed body unwrap failed: invalid configuration: sealed-box wrap is addressed to '
                   f'["{b.did}"]; this runtime is "{c.did}". Refusing to attempt unwrap.')

    # No label, no label file; an empty list bundles the agents kit alone.
    lone = str(tmp_path / "lone.qzpkg")
    ra.admin_add_agent_runtime(runtime_did=c.did, groups=(), out_path=lone)
    assert not os.path.exists(lone + ".label")
    assert [k["name"] for k in core.qzpkg_read(lone)[0]["state"]["kits"]] == ["qz.agents.ryx.mykit"]

    with pytest.raises(ValueError) as e:
        ra.admin_add_agent_runtime(b.did, ["default", "nope"], str(tmp_path / "x.qzpkg"))
    assert str(e.value) == ('admin_add_agent_runtime: group "nope" is not declared in this ceremony\'s yaml '
                            '(known: ["default", "other", "qz.agents"])')
    with pytest.raises(TypeError):
        ra.admin_add_agent_runtime(b.did, "default", str(tmp_path / "x.qzpkg"))
    # A declared group this runtime does not publish: nothing is minted,
    # no package is written, no staging folder is made.
    (a.keys / "other.ryx.state").unlink()
    ra = a.init()
    added = [l for l in _admin_lines(a) if l["event_type"] == "qz.recipient.added"]
    with pytest.raises(ValueError):
        ra.admin_add_agent_runtime(b.did, ["default", "other"], str(tmp_path / "x.qzpkg"))
    assert not os.path.exists(tmp_path / "x.qzpkg") and list((tmp_path / "tmp").iterdir()) == []
    assert [l for l in _admin_lines(a) if l["event_type"] == "qz.recipient.added"] == added


def _snapshot_of_one_link(make_ceremony, tmp_path):
    """Devices A and B of one ceremony, their runtimes, and A's snapshot after one vault link."""
    a, b = make_ceremony(A), make_ceremony(B)
    ra, rb = a.init(VAULT_CONFIG), b.init(VAULT_CONFIG)
    _introduce(tmp_path, a, ra, b, rb)
    _link(ra, "v1", 0, "a-1")
    out = str(tmp_path / "snap.qzpkg")
    ra.export(out, "admin_log_snapshot")
    return (a, b), (ra, rb), out


def test_absorb_appends_under_the_emit_lock(make_ceremony, tmp_path):
    import subprocess
    import sys
    import textwrap
    (a, b), (ra, rb), out = _snapshot_of_one_link(make_ceremony, tmp_path)
    admin = b.root / ".qz" / "admin" / "admin.ndjson"
    own = len(admin.read_text().splitlines())  # B's init and its enrolment
    # A writer that died mid-line: its torn line is cut off, and the absorbed
    # lines start on a line of their own.
    with admin.open("a") as f:
        f.write('{"torn":')
    assert rb.absorb(out)["accepted_count"] == 3  # A's init, its record of the kits it sent B, the link
    assert '{"torn":' not in admin.read_text()
    assert json.loads(admin.read_text().split("\n")[own])["event_type"] == "qz.ceremony.init"

    # Another writer holds the lock while its line is half written.
    _link(ra, "v2", 1, "a-2")
    ra.export(out, "admin_log_snapshot")
    ready = tmp_path / "ready"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, time
        fd = os.open({str(admin) + '.emit.lock'!r}, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        with open({str(admin)!r}, "a") as f:
            f.write('{{"other":'); f.flush()
            open({str(ready)!r}, "w").close()
            time.sleep(1.0)
            f.write(' 1}}\\n')
        fcntl.flock(fd, fcntl.LOCK_UN)
    """)])
    while not ready.exists():
        assert child.poll() is None
    assert rb.absorb(out)["accepted_count"] == 1
    assert child.wait() == 0
    lines = admin.read_text().split("\n")[own:]
    assert lines[3:5] == ['{"other": 1}', lines[4]] and lines[-1] == ""
    assert [json.loads(lines[i])["event_id"] for i in (2, 4)] == ["a-1", "a-2"] and len(lines) == 6


_UNDER_A_MEMORY_CAP = """
import os, resource, sys
from qz._native import core

yaml, package, log = sys.argv[1:]
rt = core.Runtime.init(yaml)
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
cap = mapped + (768 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
r = rt.absorb(package)
print(r["legacy_status"], r["legacy_reason"])
try:
    rt.read(log)
    print("read")
except MemoryError:
    print("MemoryError")
print(rt.emit("info", "after", {"project_id": "p1"}) is not None)
"""


def test_allocation_failure_is_a_memory_error_and_the_process_goes_on(make_ceremony, tmp_path):
    # Parsing a line of 128 MiB of `[0,0,...]` takes gigabytes. Under a cap
    # of 768 MiB more than the interpreter maps, a snapshot carrying it is
    # refused unparsed, and reading a log holding it raises MemoryError;
    # either way the same process then emits.
    import subprocess
    import sys
    (_, b), _, out = _snapshot_of_one_link(make_ceremony, tmp_path)
    manifest, _ = core.qzpkg_read(out)
    huge = b"[" + b"0," * ((64 << 20) - 2) + b"0]\n"  # 128 MiB, the member limit
    core.qzpkg_write(out, _resign(manifest, A), {"body/admin.ndjson": huge})
    log = tmp_path / "huge.ndjson"
    log.write_bytes(huge)
    del huge
    run = subprocess.run([sys.executable, "-c", _UNDER_A_MEMORY_CAP, str(b.yaml), out, str(log)],
                         capture_output=True, text=True, env=dict(os.environ, QZ_NO_STDOUT="1"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "rejected admin_log_snapshot line 1 refused: longer than 1048576 bytes", "MemoryError", "True"]
