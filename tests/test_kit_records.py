"""What an exchange records and who may change a group's keys when the
records are thin: a kit bundle sent to another device records its receiver;
with no recorded publisher only this device may replace a kit; an identical
public file earns its sender nothing; a group's kit counts as held whichever
of its files is here; a snapshot body that is not UTF-8 is refused in the
receipt."""

from __future__ import annotations

import hashlib
import pathlib

import pytest

from qz._native import core

from conftest import put_secret
from test_export_absorb import _admin_lines, _resign, assert_refused
from test_exchange_trust import PUBLISHER, READER, bundle, foreign

A, B, K = (bytes([n]) * 32 for n in (0x1A, 0x1B, 0x1C))


def enrolments(rt) -> list:
    return [(e["group"], e["peer_identity"], e["package_sha256"]) for e in rt.admin_state()["enrolments"]]


@pytest.fixture
def trio(make_ceremony, tmp_path, monkeypatch):
    """A publishes "default" and "qz.agents"; B took A's agent bundle; K is a
    device B sent its kits to, so B knows K from its own record of that."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b, k = make_ceremony(A), make_ceremony(B), make_ceremony(K)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra, rb, rk = a.init(PUBLISHER), b.init(READER), k.init(READER)
    agent = str(tmp_path / "agent.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], agent)
    assert rb.absorb(agent)["legacy_status"] == "enrolment_applied"
    rb.export(str(tmp_path / "to-k.qzpkg"), "kit_bundle", to_did=k.did, groups=["default"])
    return (a, ra), (b, rb), (k, rk)


def test_a_kit_bundle_sent_to_another_device_records_it(make_ceremony, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("zeta", "default", "qz.agents"):
        a.add_ryx_group(g)
    ra, rb = a.init(PUBLISHER + "  zeta:\n    cipher: ryx\n"), b.init(READER)
    # Kept by this device, or minted per reader by the agent verb (which
    # records its recipients instead): no enrolment record.
    ra.export(str(tmp_path / "backup.qzpkg"), "kit_bundle")
    ra.export(str(tmp_path / "self.qzpkg"), "kit_bundle", to_did=a.did)
    ra.admin_add_agent_runtime(b.did, ["default"], str(tmp_path / "agent.qzpkg"))
    assert enrolments(ra) == []

    out = tmp_path / "to-b.qzpkg"
    assert ra.export(str(out), "kit_bundle", to_did=b.did, groups=["zeta", "default"]) == str(out)
    digest = "sha256:" + hashlib.sha256(out.read_bytes()).hexdigest()
    assert enrolments(ra) == [("default", b.did, digest), ("zeta", b.did, digest)]
    compiled = [l for l in _admin_lines(a) if l["event_type"] == "qz.enrolment.compiled"]
    assert len(compiled) == 2

    # B's first contact, then B's snapshot: A takes it, B being a device it
    # sent kits to.
    assert rb.absorb(str(out))["legacy_status"] == "enrolment_applied"
    snap = str(tmp_path / "b.qzpkg")
    rb.export(snap, "admin_log_snapshot")
    r = ra.absorb(snap)
    assert (r["legacy_status"], r["legacy_reason"]) == ("", "") and r["accepted_count"] > 0


def test_a_record_that_fails_raises_and_keeps_the_package(make_ceremony, tmp_path):
    a = make_ceremony(A)
    a.add_ryx_group("default")
    a.add_ryx_group("qz.agents")
    a.init(PUBLISHER)
    # The admin log's lock file cannot be opened (a link is refused): the record fails.
    lock = a.root / ".qz" / "admin" / "admin.ndjson.emit.lock"
    lock.unlink(missing_ok=True)
    lock.symlink_to(tmp_path / "nowhere" / "lock")
    ra = a.init()
    out = tmp_path / "to-b.qzpkg"
    with pytest.raises(OSError):
        ra.export(str(out), "kit_bundle", to_did=make_ceremony(B).did)
    assert core.qzpkg_read(str(out))[0]["kind"] == "kit_bundle"


def test_a_group_counts_as_held_whichever_of_its_files_is_here(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    # A hands B the public parts of a HIBE group only.
    hp = {"hp.hibe.mpk": b"mpk of A", "hp.hibe.idpath": b"org/b"}
    assert rb.absorb(bundle(tmp_path / "hp.qzpkg", A, b.did, hp))["accepted_count"] == 2
    # A file of the group B does not hold yet is still the group's: K may not add it.
    before = rb.admin_state()
    assert_refused(rb, b.root, bundle(tmp_path / "k.qzpkg", K, b.did, {"hp.hibe.sk": b"sk of K"}), "kit_bundle",
                   foreign("hp", "hp.hibe.sk"))
    assert rb.admin_state() == before
    # Its publisher may.
    assert rb.absorb(bundle(tmp_path / "a.qzpkg", A, b.did, {"hp.hibe.sk": b"sk of A"}))["accepted_count"] == 1


def test_with_no_publisher_recorded_only_this_device_replaces_a_kit(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    # A kit put into the keystore by hand: nobody is recorded as its publisher.
    put_secret(b.keys / "pg.ryx.mykit", b"kit put here")
    before = rb.admin_state()
    assert_refused(rb, b.root, bundle(tmp_path / "k.qzpkg", K, b.did, {"pg.ryx.mykit": b"kit of K"}), "kit_bundle",
                   foreign("pg", "pg.ryx.mykit"))
    assert rb.admin_state() == before
    # B's own bundle (a backup put back) replaces it.
    assert rb.absorb(bundle(tmp_path / "b.qzpkg", B, b.did, {"pg.ryx.mykit": b"kit of B"}))["accepted_count"] == 1
    assert (b.keys / "pg.ryx.mykit").read_bytes() == b"kit of B"


def test_an_identical_public_file_earns_its_sender_nothing(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    hp = {"hp.hibe.mpk": b"mpk", "hp.hibe.idpath": b"org/b", "hp.hibe.sk": b"sk of B"}
    for name, content in hp.items():
        put_secret(b.keys / name, content)
    log = b.root / ".qz" / "admin" / "admin.ndjson"
    before = log.read_bytes()
    public = {n: hp[n] for n in ("hp.hibe.mpk", "hp.hibe.idpath")}
    assert rb.absorb(bundle(tmp_path / "p.qzpkg", K, b.did, public))["legacy_status"] == "no_op"
    assert log.read_bytes() == before
    # So K still may not change the group's secret key.
    assert_refused(rb, b.root, bundle(tmp_path / "sk.qzpkg", K, b.did, {"hp.hibe.sk": b"sk of K"}), "kit_bundle",
                   foreign("hp", "hp.hibe.sk"))
    # Sending B its own secret key of the group is what shows K holds it.
    assert rb.absorb(bundle(tmp_path / "same.qzpkg", K, b.did, {"hp.hibe.sk": b"sk of B"}))["legacy_status"] == "no_op"
    assert [(l["event_type"], l["publisher_identity"]) for l in _admin_lines(b)[-1:]] == \
        [("qz.enrolment.absorbed", k.did)]


def test_a_snapshot_body_that_is_not_utf8_is_refused_in_the_receipt(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    snap = str(tmp_path / "a.qzpkg")
    ra.export(snap, "admin_log_snapshot")
    manifest, body = core.qzpkg_read(snap)
    text = body["body/admin.ndjson"]
    for i, bad in enumerate((b"\xff" + text, text[:-1] + b"\xc3\n")):
        forged = str(tmp_path / f"bad{i}.qzpkg")
        core.qzpkg_write(forged, _resign(manifest, A), {"body/admin.ndjson": bad})
        before = rb.admin_state()
        r = rb.absorb(forged)
        assert r["legacy_status"] == "rejected" and "UTF-8" in r["legacy_reason"], r
        assert rb.admin_state() == before
