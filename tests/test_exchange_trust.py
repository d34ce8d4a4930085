"""Whom absorb takes packages from, across installations: known devices, the
enrolments a kit bundle records, a group's keys kept with its publisher,
exact kit names, and a damaged kit that spoils only its own group."""

from __future__ import annotations

import hashlib
import pathlib
import time
from datetime import datetime, timezone

import pytest

from qz._native import core

from conftest import did_of
from test_export_absorb import _admin_lines, _resign, assert_refused

A, B, K, R, S = (bytes([n]) * 32 for n in (0x0A, 0x0B, 0x0C, 0x0D, 0x0E))
PUBLISHER = ("public_fields: [run_id, a, group, leaf_index, recipient_identity, kit_sha256, cipher]\n"
             "groups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n")
READER = "public_fields: [a, run_id]\ngroups: {}\n"


def unknown(did: str) -> str:
    return f'publisher "{did}" is not a known device of this ceremony'


def foreign(group: str, file: str) -> str:
    return f'kit_bundle may not replace "{file}": it belongs to another publisher of group "{group}"'


def as_of_now() -> str:
    """The exporter's "as_of" for a package made now: later than any exported before."""
    time.sleep(0.002)
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "+00:00"


def bundle(path: pathlib.Path, seed: bytes, to_did: str, files: dict, as_of: str | None = None) -> str:
    """A kit bundle signed with `seed` carrying `files`, listed in its signed
    state, made at `as_of` (by default now)."""
    m = {"kind": "kit_bundle", "version": 1, "publisher_identity": did_of(seed), "ceremony_id": "c1",
         "as_of": as_of or as_of_now(), "scope": "kit_bundle", "clock": {}, "event_count": 0,
         "recipient_identity": to_did,
         "state": {"kits": [{"name": n, "sha256": "sha256:" + hashlib.sha256(b).hexdigest(), "bytes": len(b)}
                            for n, b in files.items()], "kind": "readers-only"}}
    core.qzpkg_write(str(path), _resign(m, seed), {"body/" + n: b for n, b in files.items()})
    return str(path)


def refused_unchanged(rt, c, source, kind: str, reason: str) -> None:
    """Refused with `reason`; keystore, logs and admin state as they were."""
    before = rt.admin_state()
    assert_refused(rt, c.root, source, kind, reason)
    assert rt.admin_state() == before


def order_lines(rt, log) -> list:
    return [(e["a"], e.get("x"), e.get("_decrypt_errors")) for e in rt.read(str(log))
            if e["event_type"] == "order.created"]


def publisher_and_newcomer(make_ceremony, tmp_path, monkeypatch, out: str = "agent.qzpkg"):
    """A publishes "default" and "qz.agents" and wrote an agent bundle for B
    (to tmp_path / out), a reader without groups that knows nobody yet."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra, rb = a.init(PUBLISHER), b.init(READER)
    path = str(tmp_path / out)
    ra.admin_add_agent_runtime(b.did, ["default"], path)
    return (a, ra), (b, rb), path


def publisher_and_reader(make_ceremony, tmp_path, monkeypatch, out: str = "agent.qzpkg"):
    """As publisher_and_newcomer, and B took A's agent bundle as its first contact."""
    (a, ra), (b, rb), path = publisher_and_newcomer(make_ceremony, tmp_path, monkeypatch, out)
    r = rb.absorb(path)
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 2)
    return (a, ra), (b, rb)


def enrol_anew(ra, did: str, out: str) -> str:
    """The publisher revokes every leaf of `did`'s and enrols it afresh into `out`."""
    for r in ra.admin_state()["recipients"]:
        if r["recipient_identity"] == did:
            ra.revoke_recipient(r["group"], r["leaf_index"])
    ra.admin_add_agent_runtime(did, ["default"], out)
    return out


@pytest.fixture
def enrolled(make_ceremony, tmp_path, monkeypatch):
    pair = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    return (*pair, (tmp_path / "agent.qzpkg").read_bytes())


def test_first_contact_records_the_enrolment_and_strangers_stay_out(enrolled, make_ceremony, tmp_path):
    (a, ra), (b, rb), package = enrolled
    # A reader without groups records its own init and the enrolments, their fields public.
    lines = _admin_lines(b, b.did)
    assert [l["event_type"] for l in lines] == ["qz.ceremony.init", "qz.enrolment.absorbed", "qz.enrolment.absorbed"]
    assert lines[0]["ceremony_id"] == "c1"
    assert [l["group"] for l in lines[1:]] == ["default", "qz.agents"]
    enrolments = rb.admin_state()["enrolments"]
    digest = "sha256:" + hashlib.sha256(package).hexdigest()
    assert [(e["group"], e["peer_identity"], e["package_sha256"], e["status"]) for e in enrolments] == \
        [("default", a.did, digest, "absorbed"), ("qz.agents", a.did, digest, "absorbed")]
    ra.emit("info", "order.created", {"a": 1, "x": "secret"})
    assert order_lines(rb, a.main_log) == [(1, "secret", None)]

    # The same bundle again: nothing to install, nothing to record.
    before = (b.root / ".qz" / "admin" / "admin.ndjson").read_bytes()
    assert rb.absorb(package)["legacy_status"] == "no_op"
    assert (b.root / ".qz" / "admin" / "admin.ndjson").read_bytes() == before

    # A stranger knows B's DID and the ceremony id; nothing of it is taken,
    # not even a snapshot that would have been a no-op.
    s = make_ceremony(S)
    s.add_ryx_group("default")
    rs = s.init(READER)
    stranger_kits, stranger_snap, empty_snap = (str(tmp_path / n) for n in ("s1.qzpkg", "s2.qzpkg", "s3.qzpkg"))
    rs.export(stranger_kits, "kit_bundle", to_did=b.did)
    rs.export(stranger_snap, "admin_log_snapshot")
    manifest, body = core.qzpkg_read(stranger_snap)
    core.qzpkg_write(empty_snap, _resign(dict(manifest, clock={}), S), body)
    for path, kind in ((stranger_kits, "kit_bundle"), (stranger_snap, "admin_log_snapshot"),
                       (empty_snap, "admin_log_snapshot")):
        refused_unchanged(rb, b, path, kind, unknown(s.did))

    # A's snapshot is taken: B knows A from the enrolment.
    snap = str(tmp_path / "a.qzpkg")
    ra.export(snap, "admin_log_snapshot")
    assert rb.absorb(snap)["accepted_count"] > 0
    # A snapshot is no first contact: a fresh installation refuses it.
    c = make_ceremony(K)
    rc = c.init(READER)
    refused_unchanged(rc, c, snap, "admin_log_snapshot", unknown(a.did))


def test_group_keys_change_only_at_their_publishers_hand(enrolled, make_ceremony, tmp_path):
    (a, ra), (b, rb), _ = enrolled
    # A also hands B the keys of a HIBE group.
    hibe = {"hp.hibe.mpk": b"mpk of A", "hp.hibe.sk": b"sk for B", "hp.hibe.idpath": b"org/b"}
    assert rb.absorb(bundle(tmp_path / "hp.qzpkg", A, b.did, hibe))["legacy_status"] == "enrolment_applied"
    # K is a co-member: A enrolled it, and B learnt so from A's snapshot.
    # That alone makes K no known device of B; B records K itself, as a
    # reader of a group of its own.
    k = make_ceremony(K)
    k_kit = k.keys / "default.ryx.mykit"
    ra.add_recipient("default", str(k_kit), k.did)
    snap = str(tmp_path / "a.qzpkg")
    ra.export(snap, "admin_log_snapshot")
    rb.absorb(snap)
    assert k.did in [r["recipient_identity"] for r in rb.admin_state()["recipients"]]
    refused_unchanged(rb, b, bundle(tmp_path / "k.qzpkg", K, b.did, {"kg.ryx.mykit": b"kit of kg"}), "kit_bundle",
                      unknown(k.did))
    b.add_ryx_group("bg")
    rb = b.init(READER.replace("groups: {}", "groups:\n  bg:\n    cipher: ryx"))
    rb.add_recipient("bg", str(k.keys / "bg.ryx.mykit"), k.did)

    kit = (b.keys / "default.ryx.mykit").read_bytes()
    flipped = bytes([kit[0] ^ 0xFF]) + kit[1:]  # same length, another digest
    cases = [
        ({"default.ryx.mykit": k_kit.read_bytes()}, foreign("default", "default.ryx.mykit")),
        ({"default.ryx.mykit": flipped}, foreign("default", "default.ryx.mykit")),
        ({"hp.hibe.idpath": b"org/k"}, foreign("hp", "hp.hibe.idpath")),
        ({"hp.hibe.mpk": b"mpk of K", "hp.hibe.sk": b"sk of K", "hp.hibe.idpath": b"org/k"},
         foreign("hp", "hp.hibe.idpath")),
        # An identical file is no claim on the rest of the group.
        ({"hp.hibe.mpk": b"mpk of A", "hp.hibe.idpath": b"org/k"}, foreign("hp", "hp.hibe.idpath")),
    ]
    for i, (files, reason) in enumerate(cases):
        refused_unchanged(rb, b, bundle(tmp_path / f"k{i}.qzpkg", K, b.did, files), "kit_bundle", reason)
    # K's copy of a public file changes nothing and records nothing, so K
    # gains no hold on the group by it.
    before = rb.admin_state()
    assert rb.absorb(bundle(tmp_path / "same.qzpkg", K, b.did, {"hp.hibe.mpk": b"mpk of A"}))["legacy_status"] == "no_op"
    assert rb.admin_state() == before
    refused_unchanged(rb, b, bundle(tmp_path / "again.qzpkg", K, b.did, {"hp.hibe.idpath": b"org/k"}), "kit_bundle",
                      foreign("hp", "hp.hibe.idpath"))
    # A group B holds nothing of yet may come from K.
    assert rb.absorb(bundle(tmp_path / "kg.qzpkg", K, b.did, {"kg.ryx.mykit": b"kit of kg"}))["accepted_count"] == 1


def test_the_recorded_publisher_replaces_and_reissues_kits(enrolled, tmp_path):
    (a, ra), (b, rb), _ = enrolled
    kit = (b.keys / "default.ryx.mykit").read_bytes()
    flipped = bytes([kit[0] ^ 0xFF]) + kit[1:]  # same length, another digest, not a kit
    # From A, these bytes install, the old kit kept as a backup; the damaged
    # kit spoils its group on B's reads, not the reads.
    r = rb.absorb(bundle(tmp_path / "a1.qzpkg", A, b.did, {"default.ryx.mykit": flipped}))
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1)
    backups = [p for p in b.keys.iterdir() if p.name.startswith("default.ryx.mykit.previous.")]
    assert [p.read_bytes() for p in backups] == [kit]
    ra.emit("info", "order.created", {"a": 2, "x": "hidden"})
    assert order_lines(rb, a.main_log) == [(2, None, ["default"])]
    # Start-up must load a declared group's kit: it fails, naming the file.
    with pytest.raises(core.QzRuntimeError, match="default.ryx.mykit"):
        b.init(READER.replace("groups: {}", "groups:\n  default:\n    cipher: ryx"))

    # A re-issues B's kits: installed, recorded, read.
    out = str(tmp_path / "agent2.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], out)
    assert rb.absorb(out)["accepted_count"] == 2
    assert order_lines(rb, a.main_log) == [(2, "hidden", None)]


@pytest.mark.parametrize("name", [
    "default.ryx.mykit.revoked.x.ryx.mykit",  # would be loaded as a revoked kit of "default"
    "hp.hibe.sk.previous.x.hibe.sk",          # would be loaded as an earlier key of "hp"
    "a.previous.b.ryx.mykit",
    "a.revoked.b.hibe.mpk",
    "qz.other.ryx.mykit",                     # a reserved group name
    "g.jwe.mykey",
    "g.ryx.state",
    ".ryx.mykit",
])
def test_bundle_members_install_only_under_exact_kit_names(enrolled, tmp_path, name):
    (a, ra), (b, rb), _ = enrolled
    refused_unchanged(rb, b, bundle(tmp_path / "n.qzpkg", A, b.did, {name: b"not a kit"}), "kit_bundle",
                      f'kit_bundle member "body/{name}" is not reader kit material')


def test_junk_kit_of_an_unused_group_leaves_reads_alone(enrolled, tmp_path):
    (a, ra), (b, rb), _ = enrolled
    assert rb.absorb(bundle(tmp_path / "j.qzpkg", A, b.did, {"junk.ryx.mykit": b"garbage"}))["accepted_count"] == 1
    ra.emit("info", "order.created", {"a": 3, "x": "seen"})
    assert order_lines(rb, a.main_log) == [(3, "seen", None)]
    assert b.init().did() == b.did


def test_a_revoked_reader_cannot_rewrite_the_publishers_state(enrolled, make_ceremony, tmp_path):
    (a, ra), (b, rb), _ = enrolled
    # A publisher takes the snapshot of a device it enrolled.
    snap = str(tmp_path / "b.qzpkg")
    rb.export(snap, "admin_log_snapshot")
    r = ra.absorb(snap)
    assert r["accepted_count"] == 3 and r["legacy_reason"] == ""
    assert [e["peer_identity"] for e in ra.admin_state()["enrolments"]] == [a.did, a.did]
    # B's snapshot carries B's own ceremony initialisation; A stays the ceremony's device.
    assert ra.admin_state()["ceremony"]["device_identity"] == a.did
    assert ra.admin_cache().state()["ceremony"]["device_identity"] == a.did

    # R is enrolled, then revoked.
    rr_ = make_ceremony(R)
    rr = rr_.init(READER)
    out = str(tmp_path / "r.qzpkg")
    ra.admin_add_agent_runtime(rr_.did, ["default"], out)
    assert rr.absorb(out)["legacy_status"] == "enrolment_applied"
    # While R reads, A takes R's snapshot (R's initialisation included): that
    # must not leave R known once its kits are revoked.
    early = str(tmp_path / "r-early.qzpkg")
    rr.export(early, "admin_log_snapshot")
    assert ra.absorb(early)["legacy_reason"] == ""
    assert ra.admin_state()["ceremony"]["device_identity"] == a.did
    leaves = {x["group"]: x["leaf_index"] for x in ra.admin_state()["recipients"]
              if x["recipient_identity"] == rr_.did}
    assert sorted(leaves) == ["default", "qz.agents"]
    for group, leaf in leaves.items():
        ra.revoke_recipient(group, leaf)
    leaf = leaves["default"]

    # What R then claims in its own log.
    rr.emit("info", "qz.recipient.added", {"group": "default", "leaf_index": leaf, "recipient_identity": rr_.did,
                                           "kit_sha256": "sha256:" + "0" * 64, "cipher": "ryx"})
    rr.emit("info", "qz.recipient.revoked", {"group": "default", "leaf_index": 0, "recipient_identity": None})
    rr.emit("info", "qz.vault.linked", {"vault_identity": "did:key:zVault", "project_id": "p1",
                                        "linked_at": "2026-03-01T00:00:00+00:00"})
    forged = str(tmp_path / "forged.qzpkg")
    rr.export(forged, "admin_log_snapshot")
    refused_unchanged(ra, a, forged, "admin_log_snapshot", unknown(rr_.did))
    # A's own link of that pair is still written.
    before = len(_admin_lines(a))
    ra.vault_link("did:key:zVault", "p1")
    assert len(_admin_lines(a)) == before + 1


def test_an_enrolment_that_cannot_be_recorded_is_completed_by_a_retry(enrolled, tmp_path):
    (a, ra), (b, rb), _ = enrolled
    out = str(tmp_path / "agent2.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], out)
    digest = "sha256:" + hashlib.sha256(pathlib.Path(out).read_bytes()).hexdigest()
    # The admin log's lock file cannot be opened (a link is refused): the record fails.
    lock = b.root / ".qz" / "admin" / "admin.ndjson.emit.lock"
    lock.unlink()
    lock.symlink_to(tmp_path / "nowhere" / "lock")
    rb = b.init()
    before = rb.admin_state()
    with pytest.raises(OSError):
        rb.absorb(out)
    # The kits are in place, and the package is not recorded: the record comes last.
    assert rb.admin_state() == before
    ra.emit("info", "order.created", {"a": 4, "x": "read"})
    assert order_lines(rb, a.main_log)[-1] == (4, "read", None)
    # A retry finds every file here and writes the records.
    lock.unlink()
    rb = b.init()
    r = rb.absorb(out)
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("no_op", 0, 2)
    recorded = [l["group"] for l in _admin_lines(b, b.did)
                if l["event_type"] == "qz.enrolment.absorbed" and l["package_sha256"] == digest]
    assert recorded == ["default", "qz.agents"]
    # Once recorded, taking it again records nothing more.
    count = len(_admin_lines(b))
    assert rb.absorb(out)["legacy_status"] == "no_op"
    assert len(_admin_lines(b)) == count


def test_absorbed_admin_lines_open_with_the_readers_kits(make_ceremony, tmp_path, monkeypatch):
    # A seals its admin facts for "default"; B's admin log holds its own
    # lines first, then A's, which B's replay opens with A's kit.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init(PUBLISHER.replace("public_fields: [run_id, a, group, leaf_index, recipient_identity, kit_sha256, "
                                  "cipher]", "public_fields: [run_id, a]"))
    rb = b.init(READER)
    out = str(tmp_path / "agent.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], out)
    rb.absorb(out)
    snap = str(tmp_path / "a.qzpkg")
    ra.export(snap, "admin_log_snapshot")
    assert rb.absorb(snap)["accepted_count"] > 0
    assert _admin_lines(b)[0]["device_identity"] == b.did
    mine = [(r["group"], r["active_status"]) for r in rb.admin_state()["recipients"] if r["recipient_identity"] == b.did]
    assert mine == [("default", "active"), ("qz.agents", "active")]
    # The admin cache opens them the same way.
    cached = [(r["group"], r["active_status"]) for r in rb.admin_cache().state()["recipients"]
              if r["recipient_identity"] == b.did]
    assert sorted(cached) == mine
