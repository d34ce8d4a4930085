"""What an exchange records and who may change a group's keys when the
records are thin: a kit bundle sent to another device records its receiver;
with no recorded publisher only this device may replace a kit; an identical
public file earns its sender nothing; a group's kit counts as held whichever
of its files is here; a snapshot body that is not UTF-8 is refused in the
receipt; a publisher's older package changes no kit; an absorb stopped at any
write completes on a retry; a pending delivery's claim covers only the files
its sender's deliveries put in place; a member name the keystore cannot hold
is refused in the receipt."""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import pathlib
import shutil

import pytest

from qz._native import core, hibe, ryx

from conftest import did_of, put_secret
from fault_injection import COUNT, EIO, ENOSPC, KILL, absorb_in_child, fault_shim  # noqa: F401 (a fixture)
from test_export_absorb import _admin_lines, _resign, assert_refused
from test_exchange_trust import A as PAIR_A
from test_exchange_trust import B as PAIR_B
from test_exchange_trust import (PUBLISHER, READER, bundle, enrol_anew, foreign, order_lines, publisher_and_newcomer,
                                 publisher_and_reader, refused_unchanged)

A, B, K, C, S = (bytes([n]) * 32 for n in (0x1A, 0x1B, 0x1C, 0x1D, 0x1E))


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


def test_an_identical_file_earns_its_sender_nothing(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    hp = {"hp.hibe.mpk": b"mpk", "hp.hibe.idpath": b"org/b", "hp.hibe.sk": b"sk of B"}
    for name, content in hp.items():
        put_secret(b.keys / name, content)
    log = b.root / ".qz" / "admin" / "admin.ndjson"
    before = log.read_bytes()
    # Neither the public parts nor B's own secret key of the group: whoever
    # else holds that key may send it too.
    for i, sent in enumerate(({n: hp[n] for n in ("hp.hibe.mpk", "hp.hibe.idpath")}, {"hp.hibe.sk": b"sk of B"})):
        assert rb.absorb(bundle(tmp_path / f"same{i}.qzpkg", K, b.did, sent))["legacy_status"] == "no_op"
        assert log.read_bytes() == before
        # So K still may not change the group's secret key.
        assert_refused(rb, b.root, bundle(tmp_path / f"sk{i}.qzpkg", K, b.did, {"hp.hibe.sk": b"sk of K"}),
                       "kit_bundle", foreign("hp", "hp.hibe.sk"))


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


T1, T2, T3 = (f"2026-0{m}-01T00:00:00.000+00:00" for m in (5, 6, 7))


def test_a_publishers_older_package_installs_only_what_is_missing(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    assert rb.absorb(bundle(tmp_path / "t2.qzpkg", A, b.did, {"pg.ryx.mykit": b"kit two"}, T2))["accepted_count"] == 1
    not_newer = 'this kit_bundle is not newer than one absorbed before; it may not replace "pg.ryx.mykit"'
    for i, (files, as_of) in enumerate([({"pg.ryx.mykit": b"kit one", "qg.ryx.mykit": b"q"}, T1),
                                        ({"pg.ryx.mykit": b"kit one"}, T2)]):  # not later: the same time
        assert_refused(rb, b.root, bundle(tmp_path / f"old{i}.qzpkg", A, b.did, files, as_of), "kit_bundle",
                       not_newer)
    # Older, but changing nothing here: the missing kit installs, the same one is deduplicated.
    r = rb.absorb(bundle(tmp_path / "t1.qzpkg", A, b.did, {"pg.ryx.mykit": b"kit two", "qg.ryx.mykit": b"q"}, T1))
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 1, 1)
    assert rb.absorb(bundle(tmp_path / "t3.qzpkg", A, b.did, {"pg.ryx.mykit": b"kit three"}, T3))["accepted_count"] == 1
    assert (b.keys / "pg.ryx.mykit").read_bytes() == b"kit three"


def test_a_publishers_newest_recorded_package_bounds_the_later_ones(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    newest = {"hp.hibe.mpk": b"mpk", "hp.hibe.sk": b"sk three"}
    assert rb.absorb(bundle(tmp_path / "t3.qzpkg", A, b.did, newest, T3))["accepted_count"] == 2
    # An older package that only brings the missing identity path is taken:
    # its record comes after the newer one's.
    r = rb.absorb(bundle(tmp_path / "t1.qzpkg", A, b.did, {**newest, "hp.hibe.idpath": b"org/b"}, T1))
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 1, 2)
    # A package between the two is still older than the newest recorded.
    assert_refused(rb, b.root, bundle(tmp_path / "t2.qzpkg", A, b.did, {"hp.hibe.sk": b"sk two"}, T2), "kit_bundle",
                   'this kit_bundle is not newer than one absorbed before; it may not replace "hp.hibe.sk"')


def test_a_record_without_as_of_keeps_the_digest_rule(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    # A record written before records carried as_of, of the package that installed this kit.
    then = bundle(tmp_path / "then.qzpkg", A, b.did, {"lg.ryx.mykit": b"kit of then"}, T2)
    put_secret(b.keys / "lg.ryx.mykit", b"kit of then")
    rb.emit("info", "qz.enrolment.absorbed", {"group": "lg", "publisher_identity": a.did,
                                               "package_sha256": "sha256:" + hashlib.sha256(
                                                   pathlib.Path(then).read_bytes()).hexdigest(),
                                               "absorbed_at": "2026-04-01T00:00:00+00:00"})
    # It says nothing of time: an earlier package replaces the kit...
    r = rb.absorb(bundle(tmp_path / "earlier.qzpkg", A, b.did, {"lg.ryx.mykit": b"kit of before"}, T1))
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1)
    # ...but the package it records is not taken again, though it is the later one.
    assert_refused(rb, b.root, then, "kit_bundle",
                   'this kit_bundle was absorbed before; it may not replace "lg.ryx.mykit"')


# ---- an absorb stopped at any step ------------------------------------------

def first_contact(make_ceremony, tmp_path, monkeypatch):
    """B knows nobody yet; A's agent bundle is its first package."""
    (a, ra), (b, _), out = publisher_and_newcomer(make_ceremony, tmp_path, monkeypatch)
    ra.emit("info", "order.created", {"a": 5, "x": "new"})
    return a, b, out, ["default", "qz.agents"]


def reissue(make_ceremony, tmp_path, monkeypatch):
    """B holds A's kits; A took B's leaves back and issued new ones."""
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    new = enrol_anew(ra, b.did, str(tmp_path / "agent-new.qzpkg"))
    ra.emit("info", "order.created", {"a": 5, "x": "new"})
    return a, b, new, ["default", "qz.agents"]


def hibe_first_delivery(make_ceremony, tmp_path, monkeypatch):
    """A first hands B a HIBE group, three files of which one is secret."""
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    files = {"hp.hibe.idpath": b"org/b", "hp.hibe.mpk": b"mpk of A", "hp.hibe.sk": b"sk for B"}
    return a, b, bundle(tmp_path / "hp.qzpkg", PAIR_A, b.did, files), ["hp"]


@pytest.mark.parametrize("scenario", [first_contact, reissue, hibe_first_delivery])
def test_a_kit_bundle_absorb_stopped_at_any_step_completes_on_retry(fault_shim, make_ceremony, tmp_path, monkeypatch,
                                                                    scenario):
    a, b, package, groups = scenario(make_ceremony, tmp_path, monkeypatch)
    digest = "sha256:" + hashlib.sha256(pathlib.Path(package).read_bytes()).hexdigest()
    pristine = tmp_path / "pristine"
    shutil.copytree(b.root, pristine, symlinks=True)
    counted = absorb_in_child(fault_shim, b, package, COUNT, 0)
    assert counted.stdout.startswith("done "), counted.stdout
    steps = int(counted.stdout.split()[1])
    assert steps > 0
    def keystore():
        # The own records are a journal: what counts is the records it
        # holds, not the order a stopped absorb and its retry kept them in.
        return {p.name: (set(p.read_bytes().splitlines()) if p.name == "own-records.jsonl" else p.read_bytes())
                for p in b.keys.iterdir() if ".previous." not in p.name and p.name[0] != "."}

    want = keystore()
    for mode, at in itertools.product((KILL, ENOSPC), range(1, steps + 1)):
        shutil.rmtree(b.root)
        shutil.copytree(pristine, b.root, symlinks=True)
        stopped = absorb_in_child(fault_shim, b, package, mode, at)
        if mode == KILL:
            assert stopped.returncode == -9, (at, stopped)
        else:
            outcome, _, again = stopped.stdout.split()
            assert (outcome, again) in (("failed", "enrolment_applied"), ("failed", "no_op"), ("done", "-")), \
                (at, stopped)
        rb = b.init()
        r = rb.absorb(package)
        assert r["legacy_status"] in ("enrolment_applied", "no_op"), (mode, at, r)
        have = {name: files for name, files in keystore().items() if name in want}
        assert have == want, (mode, at)
        recorded = [l["group"] for l in _admin_lines(b, b.did)
                    if l["event_type"] == "qz.enrolment.absorbed" and l["package_sha256"] == digest]
        assert recorded == groups, (mode, at)
        if scenario is not hibe_first_delivery:
            assert order_lines(rb, a.main_log)[-1] == (5, "new", None), (mode, at)
    # Recorded, the package is still no replay.
    assert rb.absorb(package)["legacy_status"] == "no_op"


# ---- who completes a group's files -------------------------------------------

HIBE_H = "  h:\n    cipher: hibe\n"
PENDING = "kit-deliveries.pending"


def claim(sender: str, *deliveries: dict) -> dict:
    """A note entry as a delivery writes it: its sender, and by file name the
    digests of what the sender's deliveries bring."""
    files: dict = {}
    for delivery in deliveries:
        for name, content in delivery.items():
            files.setdefault(name, set()).add("sha256:" + hashlib.sha256(content).hexdigest())
    return {"sender": sender, "files": {name: sorted(d) for name, d in sorted(files.items())}}


def test_another_holder_of_a_kit_put_in_place_by_hand_may_not_add_to_its_group(make_ceremony, tmp_path):
    b, c = make_ceremony(B), make_ceremony(C)
    put_secret(b.keys / "default.ryx.mykit", ryx.PublisherState().mint())
    rb = b.init(READER)
    # B hands its kit to C: C holds the same bytes, and B knows C from its record of that.
    sent = str(tmp_path / "to-c.qzpkg")
    rb.export(sent, "kit_bundle", to_did=c.did)
    assert c.init(READER).absorb(sent)["legacy_status"] == "enrolment_applied"
    files = {"default.ryx.mykit": (c.keys / "default.ryx.mykit").read_bytes(), "default.hibe.mpk": hibe.setup(2)[0],
             "default.hibe.idpath": b"org"}
    refused_unchanged(rb, b, bundle(tmp_path / "c.qzpkg", C, b.did, files), "kit_bundle",
                      foreign("default", "default.hibe.idpath"))


@pytest.mark.parametrize("mode", [KILL, ENOSPC, EIO], ids=["kill", "ENOSPC", "EIO"])
def test_a_delivery_stopped_half_way_is_completed_by_its_sender_alone(fault_shim, make_ceremony, tmp_path,
                                                                      monkeypatch, mode):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # A's HIBE authority for "h", kept in a keystore of its own.
    authority = make_ceremony(PAIR_A)
    mpk, msk = hibe.setup(2)
    for name, data in (("h.hibe.mpk", mpk), ("h.hibe.msk", msk), ("h.hibe.idpath", b"org")):
        put_secret(authority.keys / name, data)
    sent = {"h.hibe.idpath": b"org", "h.hibe.mpk": mpk, "h.hibe.sk": hibe.keygen(mpk, msk, "org")}
    package = bundle(tmp_path / "h.qzpkg", PAIR_A, b.did, sent)
    c = make_ceremony(C)
    rb.export(str(tmp_path / "to-c.qzpkg"), "kit_bundle", to_did=c.did, groups=["default"])
    # A's delivery stops once the secret key is in place, before the public parameters.
    pristine = tmp_path / "pristine"
    shutil.copytree(b.root, pristine, symlinks=True)
    for at in range(1, 40):
        shutil.rmtree(b.root)
        shutil.copytree(pristine, b.root, symlinks=True)
        absorb_in_child(fault_shim, b, package, mode, at, retry=False)
        if (b.keys / "h.hibe.sk").exists():
            break
    assert not (b.keys / "h.hibe.mpk").exists(), at
    # The next start leaves the delivery as it stopped; its note is private.
    rb = b.init()
    assert (b.keys / "h.hibe.sk").read_bytes() == sent["h.hibe.sk"]
    assert (b.keys / PENDING).stat().st_mode & 0o777 == 0o600

    # C holds the same member key and brings an authority of its own.
    theirs = {"h.hibe.idpath": b"org", "h.hibe.mpk": hibe.setup(2)[0], "h.hibe.sk": sent["h.hibe.sk"]}
    refused_unchanged(rb, b, bundle(tmp_path / "c.qzpkg", C, b.did, theirs), "kit_bundle",
                      foreign("h", "h.hibe.idpath"))
    # C's copy of the key in place changes nothing: A's claim stays.
    assert rb.absorb(bundle(tmp_path / "same.qzpkg", C, b.did, {"h.hibe.sk": sent["h.hibe.sk"]}))["legacy_status"] \
        == "no_op"

    r = rb.absorb(package)
    assert r["legacy_status"] == "enrolment_applied", r
    assert {n: (b.keys / n).read_bytes() for n in sent} == sent
    assert [(e["group"], e["peer_identity"]) for e in rb.admin_state()["enrolments"] if e["group"] == "h"] == \
        [("h", a.did)]
    assert not (b.keys / PENDING).exists()
    # B's new lines are sealed to A's authority.
    with_h = READER.replace("groups: {}\n", "groups:\n" + HIBE_H)
    rb = b.init(with_h)
    rb.emit("info", "order.created", {"a": 7, "x": "for A"})
    assert order_lines(authority.init(with_h), b.main_log) == [(7, "for A", None)]


def hibe_group(path: str) -> dict:
    """A HIBE authority's files for a reader of "hp" at `path`."""
    mpk, msk = hibe.setup(2)
    return {"hp.hibe.idpath": path.encode(), "hp.hibe.mpk": mpk, "hp.hibe.sk": hibe.keygen(mpk, msk, path)}


LONG = "l" * 290 + ".ryx.mykit"  # 300 bytes


@pytest.mark.parametrize("planted", ["failed bundle", "landed entry", "entry with digests"])
def test_a_claim_covers_only_what_its_delivery_installed(make_ceremony, tmp_path, planted):
    b = make_ceremony(B)
    rb = b.init(READER)
    theirs, ours = hibe_group("org"), hibe_group("org")
    # A stranger's first bundle to B does not install, or a kill leaves its claim.
    if planted == "failed bundle":
        refused_unchanged(rb, b, bundle(tmp_path / "s0.qzpkg", S, b.did, {LONG: b"kit", **theirs}), "kit_bundle",
                          f'kit_bundle member "body/{LONG}" has a name longer than 225 bytes')
    else:
        entry = did_of(S) if planted == "landed entry" else claim(did_of(S), theirs)
        put_secret(b.keys / PENDING, json.dumps({"hp": entry}).encode())
    # B's user puts A's files in place by hand and declares the group.
    for name, content in ours.items():
        put_secret(b.keys / name, content)
    rb = b.init(READER.replace("groups: {}\n", "groups:\n  hp:\n    cipher: hibe\n"))
    # The stranger's next bundle may not take the group over.
    refused_unchanged(rb, b, bundle(tmp_path / "s1.qzpkg", S, b.did, theirs), "kit_bundle",
                      foreign("hp", "hp.hibe.mpk"))
    assert {n: (b.keys / n).read_bytes() for n in ours} == ours


@pytest.mark.parametrize("kind, name", [
    ("kit_bundle", LONG),
    ("kit_bundle", "l" * 216 + ".ryx.mykit"),
    ("full_keystore", "l" * 300),
], ids=["kit_bundle", "kit_bundle, one byte over", "full_keystore"])
def test_a_member_name_the_keystore_cannot_hold_is_refused_in_the_receipt(make_ceremony, tmp_path, kind, name):
    b = make_ceremony(B)
    rb = b.init(READER)
    # K's delivery of "pg" is pending.
    put_secret(b.keys / "pg.ryx.mykit", b"kit")
    put_secret(b.keys / PENDING, json.dumps({"pg": claim(did_of(K), {"pg.ryx.mykit": b"kit"})}).encode())
    out = str(tmp_path / "b.qzpkg")
    if kind == "kit_bundle":
        bundle(out, S, b.did, {name: b"kit", "hp.hibe.sk": b"sk"})
    else:
        rb.export(out, kind, confirm_includes_secrets=True)
        manifest, body = core.qzpkg_read(out)
        core.qzpkg_write(out, _resign(manifest, B), {**body, "body/" + name: b"key"})
    refused_unchanged(rb, b, out, kind, f'{kind} member "body/{name}" has a name longer than 225 bytes')


def test_a_kit_name_of_225_bytes_installs_and_is_replaced_keeping_its_backup(make_ceremony, tmp_path):
    b = make_ceremony(B)
    rb = b.init(READER)
    name = "l" * 215 + ".ryx.mykit"
    for i, kit in enumerate((b"kit one", b"kit two")):
        r = rb.absorb(bundle(tmp_path / f"s{i}.qzpkg", S, b.did, {name: kit}))
        assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1), r
    assert (b.keys / name).read_bytes() == b"kit two"
    assert [p.read_bytes() for p in b.keys.iterdir() if p.name.startswith(name + ".previous.")] == [b"kit one"]


def test_a_failed_delivery_keeps_a_claim_only_on_the_groups_it_put_in_place(fault_shim, make_ceremony, tmp_path,
                                                                              monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    kits = {"g.ryx.mykit": b"kit g", "h.ryx.mykit": b"kit h"}
    package = bundle(tmp_path / "gh.qzpkg", PAIR_A, b.did, kits)
    pristine = tmp_path / "pristine"
    shutil.copytree(b.root, pristine, symlinks=True)
    steps = int(absorb_in_child(fault_shim, b, package, COUNT, 0).stdout.split()[1])
    seen = set()
    for at in range(1, steps + 1):
        shutil.rmtree(b.root)
        shutil.copytree(pristine, b.root, symlinks=True)
        if absorb_in_child(fault_shim, b, package, ENOSPC, at, retry=False).stdout.split()[0] != "failed":
            continue
        placed = {n.split(".")[0] for n in kits if (b.keys / n).exists()}
        recorded = {l["group"] for l in _admin_lines(b, b.did) if l["event_type"] == "qz.enrolment.absorbed"}
        claimed = set(json.loads((b.keys / PENDING).read_bytes()) if (b.keys / PENDING).exists() else {})
        # No claim without a file in place; none missing before the record.
        assert claimed <= placed and placed - recorded <= claimed, at
        seen.add(frozenset(placed))
    # Failures before the first kit, between the two, and after both.
    assert seen == {frozenset(), frozenset("g"), frozenset("gh")}


def test_a_senders_next_delivery_keeps_of_its_claim_what_is_in_place(fault_shim, make_ceremony, tmp_path,
                                                                     monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # A kill left A's first delivery of "h" with its secret key alone in place.
    first = {"h.hibe.idpath": b"org", "h.hibe.mpk": b"mpk one", "h.hibe.sk": b"sk one"}
    put_secret(b.keys / "h.hibe.sk", first["h.hibe.sk"])
    put_secret(b.keys / PENDING, json.dumps({"h": claim(a.did, first)}).encode())
    # A's next delivery is killed once its claim is noted.
    second = {"h.hibe.idpath": b"org", "h.hibe.mpk": b"mpk two", "h.hibe.sk": b"sk two"}
    package = bundle(tmp_path / "h.qzpkg", PAIR_A, b.did, second)
    pristine = tmp_path / "pristine"
    shutil.copytree(b.root, pristine, symlinks=True)
    for at in range(1, 20):
        shutil.rmtree(b.root)
        shutil.copytree(pristine, b.root, symlinks=True)
        absorb_in_child(fault_shim, b, package, KILL, at, retry=False)
        note = json.loads((b.keys / PENDING).read_bytes())
        if note != {"h": claim(a.did, first)}:
            break
    assert note == {"h": claim(a.did, {"h.hibe.sk": first["h.hibe.sk"]}, second)}, at
    r = b.init().absorb(package)
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 3), r
    assert not (b.keys / PENDING).exists()


def test_a_claim_gives_nothing_where_a_publisher_is_recorded(trio, tmp_path):
    (a, ra), (b, rb), (k, rk) = trio
    # K's claim on "default" covers the kit in place, which A is recorded to have given.
    present = {"default.ryx.mykit": (b.keys / "default.ryx.mykit").read_bytes()}
    put_secret(b.keys / PENDING, json.dumps({"default": claim(k.did, present)}).encode())
    refused_unchanged(rb, b, bundle(tmp_path / "k.qzpkg", K, b.did, {"default.ryx.mykit": b"kit of K"}), "kit_bundle",
                      foreign("default", "default.ryx.mykit"))


@pytest.mark.parametrize("seed, files", [
    (PAIR_A, {"default.hibe.idpath": b"org", "default.hibe.mpk": b"mpk"}),
    (PAIR_A, {"ng.hibe.sk": b"sk", "ng.ryx.mykit": b"kit"}),
    (PAIR_B, {"default.hibe.sk": b"sk"}),
    (PAIR_B, {"pg.hibe.idpath": b"org", "pg.hibe.mpk": b"mpk"}),
], ids=["its publisher", "with the kit", "own bundle", "own bundle, published group"])
def test_a_ryx_group_takes_no_hibe_files(make_ceremony, tmp_path, monkeypatch, seed, files):
    _, (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # B publishes "pg" without a kit of its own: its state alone says so.
    b.add_ryx_group("pg", own_kit=False)
    file = next(n for n in files if ".hibe." in n)
    refused_unchanged(rb, b, bundle(tmp_path / "h.qzpkg", seed, b.did, files), "kit_bundle",
                      f'kit_bundle may not install "{file}": group "{file.split(".")[0]}" is read with a ryx kit')


def test_a_retry_clears_what_a_failed_note_update_left(fault_shim, make_ceremony, tmp_path, monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # Another device's delivery of "z" is pending: the note outlives A's.
    other = {"z": did_of(K)}
    put_secret(b.keys / PENDING, json.dumps(other).encode())
    kit = {"g.ryx.mykit": b"kit"}
    package = bundle(tmp_path / "g.qzpkg", PAIR_A, b.did, kit)
    pristine = tmp_path / "pristine"
    shutil.copytree(b.root, pristine, symlinks=True)
    steps = int(absorb_in_child(fault_shim, b, package, COUNT, 0).stdout.split()[1])
    # A late step, the note's update once A's records are written, fails
    # (the latest one that leaves the note as it was: its rename or earlier).
    for at in range(steps, 0, -1):
        shutil.rmtree(b.root)
        shutil.copytree(pristine, b.root, symlinks=True)
        outcome = absorb_in_child(fault_shim, b, package, ENOSPC, at, retry=False).stdout.split()[0]
        if outcome == "failed" and json.loads((b.keys / PENDING).read_bytes()) == {**other, "g": claim(a.did, kit)}:
            break
    else:
        pytest.fail("no step left the note's update undone")
    assert [e["group"] for e in b.init().admin_state()["enrolments"]].count("g") == 1
    assert b.init().absorb(package)["legacy_status"] == "no_op"
    assert json.loads((b.keys / PENDING).read_bytes()) == other


def claimed_by_a(listed: dict) -> bytes:
    """A's claim on "h", listing `listed` (the digest of B's key among them)."""
    return json.dumps({"h": {"sender": did_of(PAIR_A), "files": listed}}).encode()


SK_FOR_B = "sha256:" + hashlib.sha256(b"sk for B").hexdigest()


@pytest.mark.parametrize("note", [b"\xff\xfe", b"[" * 100_000, b'{"h": 5}', b'{"h": "did:key:z6Mk"}',
                                  b" " * (2 << 20), None,
                                  claimed_by_a({"h.hibe.sk": [SK_FOR_B, "sha256:" + "0" * 63]}),
                                  claimed_by_a({"h.hibe.sk": [SK_FOR_B], "g.hibe.mpk": []}),
                                  claimed_by_a({"h.hibe.sk": SK_FOR_B})],
                         ids=["not UTF-8", "deep", "no text", "no did:key", "too large", "FIFO", "short digest",
                              "another group's file", "no digest list"])
def test_a_damaged_pending_note_lets_nobody_else_complete_a_group(make_ceremony, tmp_path, monkeypatch, note):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    put_secret(b.keys / "h.hibe.sk", b"sk for B")
    if note is None:
        os.mkfifo(b.keys / PENDING, 0o600)
    else:
        put_secret(b.keys / PENDING, note)
    # Read as no note: the half-installed group is nobody's to complete.
    refused_unchanged(rb, b, bundle(tmp_path / "h.qzpkg", PAIR_A, b.did, {"h.hibe.mpk": b"mpk"}), "kit_bundle",
                      foreign("h", "h.hibe.mpk"))
    # A new group's delivery replaces the note, and takes it away once recorded.
    assert rb.absorb(bundle(tmp_path / "g.qzpkg", PAIR_A, b.did, {"g.ryx.mykit": b"kit"}))["accepted_count"] == 1
    assert not os.path.lexists(b.keys / PENDING)


def test_the_pending_note_is_neither_exported_nor_installed(make_ceremony, tmp_path, monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    note = ('{"default": "%s"}' % a.did).encode()
    put_secret(b.keys / PENDING, note)
    packages = {}
    for kind in ("kit_bundle", "full_keystore", "project_seed"):
        out = str(tmp_path / f"{kind}.qzpkg")
        rb.export(out, kind, confirm_includes_secrets=kind != "kit_bundle")
        packages[kind] = core.qzpkg_read(out)
        assert not [m for m in packages[kind][1] if PENDING in m], kind
    (b.keys / PENDING).unlink()
    # Own packages that carry one, as a member a keystore file would be, do not put it here.
    for kind, member in (("full_keystore", "body/"), ("project_seed", "body/keys/"), ("kit_bundle", "body/")):
        manifest, body = packages[kind]
        forged = str(tmp_path / f"forged-{kind}.qzpkg")
        core.qzpkg_write(forged, _resign(manifest, PAIR_B), {**body, member + PENDING: note})
        assert rb.absorb(forged)["legacy_status"] != "rejected", kind
        assert not (b.keys / PENDING).exists(), kind
