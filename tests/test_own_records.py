"""Trust and the roster come from this device's own admin lines, across four
installations: publisher A, readers B and C enrolled by A, stranger S. What
another device writes about a group counts only from the group's publisher,
and never makes anyone known or a publisher."""

from __future__ import annotations

import hashlib
import json
import pathlib
import shutil
import zipfile

import pytest

from qz._native import core

from conftest import put_secret
from test_exchange_trust import (A, B, PUBLISHER, READER, S, bundle, enrol_anew, foreign, order_lines,
                                 publisher_and_newcomer, publisher_and_reader, refused_unchanged, unknown)
from test_export_absorb import _admin_lines

C = bytes([0x0C]) * 32
# B publishes a group of its own, so that it can record C itself.
# Its admin facts are public, so that A reads what B forges.
B_CONFIG = ("public_fields: [a, run_id, group, leaf_index, recipient_identity, kit_sha256, cipher, generation,"
            " previous_kit_sha256, old_pool_size, new_pool_size, rotated_at, slot, issued_to, vault_identity,"
            " project_id, linked_at, peer_identity, package_sha256, compiled_at, publisher_identity, absorbed_at]\n"
            "groups:\n  bg:\n    cipher: ryx\n")


def roster(rt, group="default"):
    return [(r["leaf_index"], r["recipient_identity"], r["revoked"]) for r in rt.recipients(group, True)]


def state_lists(state):
    """The lists facts about groups fold into; the cache lists recipients in
    the order it met them, the replay by group and leaf."""
    lists = {k: state[k] for k in ("groups", "rotations", "coupons")}
    lists["recipients"] = sorted(state["recipients"], key=lambda r: (r["group"], r["leaf_index"]))
    return lists


def forge(rt, event_type: str, **fields) -> None:
    """An admin fact written into `rt`'s own log, as any device can."""
    rt.emit("info", event_type, fields)


def snapshot_of(rt, path: pathlib.Path) -> str:
    rt.export(str(path), "admin_log_snapshot")
    return str(path)


@pytest.fixture
def four(make_ceremony, tmp_path, monkeypatch):
    """A publishes "default" and "qz.agents" and enrolled B and C by agent
    bundles; B took A's snapshot (so it has seen A's lines about C). B
    publishes "bg" and recorded C as a recipient of it."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b, c, s = (make_ceremony(x) for x in (A, B, C, S))
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    b.add_ryx_group("bg")
    ra, rb, rc, rs = a.init(PUBLISHER), b.init(B_CONFIG), c.init(READER), s.init(READER)
    for x, rx in ((b, rb), (c, rc)):
        out = str(tmp_path / f"agent-{x.did[-6:]}.qzpkg")
        ra.admin_add_agent_runtime(x.did, ["default"], out)
        assert rx.absorb(out)["legacy_status"] == "enrolment_applied"
    assert rb.absorb(snapshot_of(ra, tmp_path / "a0.qzpkg"))["accepted_count"] > 0
    rb.add_recipient("bg", str(c.keys / "bg.ryx.mykit"), c.did)
    return (a, ra), (b, rb), (c, rc), (s, rs)


def test_a_co_member_cannot_make_anyone_known_or_a_publisher(four, tmp_path):
    (a, ra), (b, rb), (c, rc), (s, rs) = four
    # Gossip from a device B recorded itself is taken...
    assert rb.absorb(snapshot_of(rc, tmp_path / "c0.qzpkg"))["legacy_reason"] == ""
    # ...but A's lines naming C never made C known or a publisher to B.
    refused_unchanged(rb, b, bundle(tmp_path / "c-kit.qzpkg", C, b.did, {"default.ryx.mykit": b"kit of C"}),
                      "kit_bundle", foreign("default", "default.ryx.mykit"))
    # B also writes to a HIBE group whose keys A gave it.
    hibe = {"hp.hibe.mpk": b"mpk of A", "hp.hibe.sk": b"sk for B", "hp.hibe.idpath": b"org/b"}
    assert rb.absorb(bundle(tmp_path / "hp.qzpkg", A, b.did, hibe))["accepted_count"] == 3
    before = rb.admin_state()

    # C claims S (and itself) as publishers of "default" and "hp", and S as a recipient.
    forge(rc, "qz.enrolment.absorbed", group="hp", publisher_identity=c.did,
          package_sha256="sha256:" + "1" * 64, absorbed_at="2026-03-01T00:00:00+00:00")
    for who in (s.did, c.did):
        forge(rc, "qz.enrolment.absorbed", group="default", publisher_identity=who,
              package_sha256="sha256:" + "1" * 64, absorbed_at="2026-03-01T00:00:00+00:00")
        forge(rc, "qz.group.added", group="default", cipher="ryx", publisher_identity=who,
              added_at="2026-03-01T00:00:00+00:00")
    forge(rc, "qz.recipient.added", group="default", leaf_index=40, recipient_identity=s.did,
          kit_sha256="sha256:" + "2" * 64, cipher="ryx")
    # A later "compiled" record of A would turn B's enrolment of A into "offered".
    forge(rc, "qz.enrolment.compiled", group="default", peer_identity=a.did, package_sha256="sha256:" + "3" * 64,
          compiled_at="2099-01-01T00:00:00+00:00")
    assert rb.absorb(snapshot_of(rc, tmp_path / "c1.qzpkg"))["accepted_count"] == 7

    # S is no known device, C no publisher of "default"; B's kits are as they were.
    kit = (b.keys / "default.ryx.mykit").read_bytes()
    refused_unchanged(rb, b, bundle(tmp_path / "s.qzpkg", S, b.did, {"default.ryx.mykit": b"kit of S"}),
                      "kit_bundle", unknown(s.did))
    refused_unchanged(rb, b, bundle(tmp_path / "c2.qzpkg", C, b.did, {"default.ryx.mykit": b"kit of C"}),
                      "kit_bundle", foreign("default", "default.ryx.mykit"))
    # Nor may C point B's writes to "hp" at its own identity path.
    refused_unchanged(rb, b, bundle(tmp_path / "c3.qzpkg", C, b.did, {"hp.hibe.idpath": b"org/c"}),
                      "kit_bundle", foreign("hp", "hp.hibe.idpath"))
    assert (b.keys / "default.ryx.mykit").read_bytes() == kit
    # Facts about "default" count from A only: C's group record and S's leaf are left out.
    after = rb.admin_state()
    assert state_lists(after) == state_lists(before)
    assert state_lists(rb.admin_cache().state()) == state_lists(after)

    # A, the recorded publisher, still re-issues B's kits.
    out = str(tmp_path / "agent2.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], out)
    assert rb.absorb(out)["accepted_count"] == 2
    assert (b.keys / "default.ryx.mykit").read_bytes() != kit


def test_a_reader_cannot_rewrite_its_publishers_roster(four, tmp_path):
    (a, ra), (b, rb), (c, rc), (s, rs) = four
    leaves = {r["recipient_identity"]: r["leaf_index"] for r in ra.recipients("default")}
    # A took a reader out earlier.
    out = str(tmp_path / "gone.qzpkg")
    ra.admin_add_agent_runtime(s.did, ["default"], out)
    gone = [r["leaf_index"] for r in ra.recipients("default") if r["recipient_identity"] == s.did][0]
    ra.revoke_recipient("default", gone)
    # A absorbs the snapshot of a device it enrolled.
    assert ra.absorb(snapshot_of(rb, tmp_path / "b0.qzpkg"))["legacy_reason"] == ""
    before = (state_lists(ra.admin_state()), roster(ra))

    forge(rb, "qz.recipient.revoked", group="default", leaf_index=leaves[c.did], recipient_identity=None)
    forge(rb, "qz.recipient.added", group="default", leaf_index=gone, recipient_identity=s.did,
          kit_sha256="sha256:" + "0" * 64, cipher="ryx")
    forge(rb, "qz.rotation.completed", group="default", cipher="ryx", generation=1,
          previous_kit_sha256="sha256:" + "4" * 64, old_pool_size=None, new_pool_size=None,
          rotated_at="2026-03-01T00:00:00+00:00")
    forge(rb, "qz.coupon.issued", group="default", slot=1, recipient_identity=s.did, issued_to=s.did)
    forge(rb, "qz.vault.linked", vault_identity="did:key:zVault", project_id="p1",
          linked_at="2026-03-01T00:00:00+00:00")
    forge(rb, "qz.enrolment.compiled", group="default", peer_identity=b.did, package_sha256="sha256:" + "5" * 64,
          compiled_at="2026-03-01T00:00:00+00:00")
    forge(rb, "qz.enrolment.absorbed", group="default", publisher_identity=b.did,
          package_sha256="sha256:" + "6" * 64, absorbed_at="2026-03-01T00:00:00+00:00")
    assert ra.absorb(snapshot_of(rb, tmp_path / "b1.qzpkg"))["accepted_count"] > 0

    # The roster, the rotations and the coupons are A's own.
    assert (state_lists(ra.admin_state()), roster(ra)) == before
    cache = ra.admin_cache().state()
    assert state_lists(cache) == state_lists(ra.admin_state())
    # The forged vault link stays visible as a ceremony-wide fact, but A's own
    # link of that pair is still written.
    assert any(l["vault_identity"] == "did:key:zVault" for l in ra.admin_state()["vault_links"])
    count = len(_admin_lines(a))
    ra.vault_link("did:key:zVault", "p1")
    assert len(_admin_lines(a)) == count + 1
    ra.vault_link("did:key:zVault", "p1")
    assert len(_admin_lines(a)) == count + 1

    # Once A revoked all of B's leaves, B's forged enrolments keep it known no longer.
    for r in ra.admin_state()["recipients"]:
        if r["recipient_identity"] == b.did and r["active_status"] == "active":
            ra.revoke_recipient(r["group"], r["leaf_index"])
    forge(rb, "app.note", a=1)
    refused_unchanged(ra, a, snapshot_of(rb, tmp_path / "b2.qzpkg"), "admin_log_snapshot", unknown(b.did))


def test_revoking_twice_writes_one_line(four):
    (a, ra), (b, rb), _, _ = four
    leaf = [r["leaf_index"] for r in ra.recipients("default") if r["recipient_identity"] == b.did][0]
    ra.revoke_recipient("default", leaf)
    count = len(_admin_lines(a))
    ra.revoke_recipient("default", leaf)
    assert len(_admin_lines(a)) == count
    assert ra.revoked_count("default") == 1
    entry = [r for r in ra.recipients("default", True) if r["leaf_index"] == leaf][0]
    assert (entry["recipient_identity"], entry["revoked"]) == (b.did, True)


def test_a_first_contact_publisher_keeps_its_roster(make_ceremony, tmp_path, monkeypatch):
    # A's readers got kits without a DID: A knows nobody, so a stranger's kit
    # for an unused group is its first contact; what S then says of A's
    # groups changes nothing.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, s = make_ceremony(A), make_ceremony(S)
    a.add_ryx_group("default")
    a.add_ryx_group("qz.agents")
    ra, rs = a.init(PUBLISHER), s.init(READER)
    for n in range(2):
        ra.add_recipient("default", str(tmp_path / f"r{n}.ryx.mykit"))
    assert ra.absorb(bundle(tmp_path / "s.qzpkg", S, a.did, {"sg.ryx.mykit": b"kit of S"}))["accepted_count"] == 1
    before = (state_lists(ra.admin_state()), roster(ra))
    forge(rs, "qz.recipient.revoked", group="default", leaf_index=1, recipient_identity=None)
    forge(rs, "qz.rotation.completed", group="default", cipher="ryx", generation=1,
          previous_kit_sha256="sha256:" + "4" * 64, old_pool_size=None, new_pool_size=None,
          rotated_at="2026-03-01T00:00:00+00:00")
    forge(rs, "qz.group.added", group="default", cipher="ryx", publisher_identity=s.did,
          added_at="2026-03-01T00:00:00+00:00")
    assert ra.absorb(snapshot_of(rs, tmp_path / "s1.qzpkg"))["accepted_count"] > 0
    assert (state_lists(ra.admin_state()), roster(ra)) == before
    # S may not take "default" from its publisher either.
    refused_unchanged(ra, a, bundle(tmp_path / "s2.qzpkg", S, a.did, {"default.ryx.mykit": b"kit of S"}),
                      "kit_bundle", 'kit_bundle may not install "default.ryx.mykit": this runtime publishes group '
                                    '"default"')


def reenrol(ra, b, rb, tmp_path) -> str:
    """A revokes every leaf of B's and enrols B afresh; B takes the new bundle."""
    new = enrol_anew(ra, b.did, str(tmp_path / "agent-new.qzpkg"))
    assert rb.absorb(new)["accepted_count"] == 2
    return new


def test_an_absorbed_kit_bundle_is_not_replayed(four, tmp_path):
    (a, ra), (b, rb), _, _ = four
    old = tmp_path / f"agent-{b.did[-6:]}.qzpkg"
    new = reenrol(ra, b, rb, tmp_path)
    ra.emit("info", "order.created", {"a": 7, "x": "new"})
    # The old bundle may not put the revoked kit back.
    refused_unchanged(rb, b, str(old), "kit_bundle",
                      'this kit_bundle was absorbed before; it may not replace "default.ryx.mykit"')
    assert order_lines(rb, a.main_log)[-1] == (7, "new", None)
    # An install that stopped half-way may be completed: the missing file
    # installs, the identical one is deduplicated.
    (b.keys / "qz.agents.ryx.mykit").unlink()
    r = rb.absorb(new)
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 1, 1)
    assert rb.absorb(new)["legacy_status"] == "no_op"


def rewrap(src: str, dst: pathlib.Path, how: str) -> str:
    """The same signed package in another zip: what the signature does not cover changes."""
    if how == "comment":
        shutil.copy(src, dst)
        with zipfile.ZipFile(dst, "a") as z:
            z.comment = b"once more"
        return str(dst)
    with zipfile.ZipFile(src) as z:
        members = [(i.filename, z.read(i)) for i in z.infolist()]
    if how == "extra member":
        members.append(("body/notes/readme", b"absorb passes this member over"))
    elif how == "top-level member":
        members.append(("body/readme", b"beside the sealed body"))
    else:
        members.reverse()
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED if how == "deflated" else zipfile.ZIP_STORED) as z:
        for name, content in members:
            z.writestr(name, content)
    return str(dst)


def absorbed_before(file: str) -> str:
    return f'this kit_bundle was absorbed before; it may not replace "{file}"'


def not_newer(file: str) -> str:
    return f'this kit_bundle is not newer than one absorbed before; it may not replace "{file}"'


@pytest.mark.parametrize("how", ["comment", "deflated", "extra member", "top-level member"])
def test_an_absorbed_kit_bundle_wrapped_anew_is_not_replayed(make_ceremony, tmp_path, monkeypatch, how):
    # A sealed agent bundle, and a plain bundle of A's, each replaced later.
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch, "agent-old.qzpkg")
    old = str(tmp_path / "agent-old.qzpkg")
    plain = bundle(tmp_path / "plain.qzpkg", A, b.did, {"pg.ryx.mykit": b"kit one"})
    assert rb.absorb(plain)["accepted_count"] == 1
    reenrol(ra, b, rb, tmp_path)
    assert rb.absorb(bundle(tmp_path / "plain2.qzpkg", A, b.did, {"pg.ryx.mykit": b"kit two"}))["accepted_count"] == 1
    for package, file in ((old, "default.ryx.mykit"), (plain, "pg.ryx.mykit")):
        again = rewrap(package, tmp_path / f"again-{file}.qzpkg", how)
        assert hashlib.sha256(pathlib.Path(again).read_bytes()).digest() != \
            hashlib.sha256(pathlib.Path(package).read_bytes()).digest()
        # A member beside a sealed body is passed over; in a plain body it
        # is one more file, so that package is another, and older.
        reason = not_newer(file) if how == "top-level member" and package == plain else absorbed_before(file)
        refused_unchanged(rb, b, again, "kit_bundle", reason)
    ra.emit("info", "order.created", {"a": 7, "x": "new"})
    assert order_lines(rb, a.main_log)[-1] == (7, "new", None)


def test_the_cache_follows_the_devices_publishers(four, tmp_path):
    (a, ra), (b, rb), (c, rc), _ = four
    # The reader's cache opens A's sealed-or-public lines as its replay does.
    assert state_lists(rb.admin_cache().state()) == state_lists(rb.admin_state())
    # C writes about a group B has no publisher for: it folds, as today.
    forge(rc, "qz.recipient.added", group="x", leaf_index=3, recipient_identity=c.did,
          kit_sha256="sha256:" + "7" * 64, cipher="ryx")
    assert rb.absorb(snapshot_of(rc, tmp_path / "c.qzpkg"))["accepted_count"] > 0
    cache = rb.admin_cache()
    saved = cache.state()
    assert [r["group"] for r in saved["recipients"]].count("x") == 1
    # Then A gives B the keys of "x": only A's facts about "x" count from now on.
    assert rb.absorb(bundle(tmp_path / "x.qzpkg", A, b.did, {"x.ryx.mykit": b"kit of x"}))["accepted_count"] == 1
    replayed = state_lists(rb.admin_state())
    assert "x" not in [r["group"] for r in replayed["recipients"]]
    # A new cache does not trust the snapshot saved before, and the live one
    # folds again.
    assert state_lists(rb.admin_cache().state()) == replayed
    assert state_lists(cache.state()) == replayed


def test_kit_bundles_only_go_forward(make_ceremony, tmp_path, monkeypatch):
    # B's first delivery reached it wrapped anew (a zip comment): its record
    # knows that copy's digest only.
    (a, ra), (b, rb), first = publisher_and_newcomer(make_ceremony, tmp_path, monkeypatch, "first.qzpkg")
    wrapped = rewrap(first, tmp_path / "wrapped.qzpkg", "comment")
    assert rb.absorb(wrapped)["accepted_count"] == 2
    # B's own record carries the package's as_of beside the catalog's fields.
    as_of = core.qzpkg_read(first)[0]["as_of"]
    records = [l for l in _admin_lines(b, b.did) if l["event_type"] == "qz.enrolment.absorbed"]
    assert [(l["group"], l["as_of"]) for l in records] == [("default", as_of), ("qz.agents", as_of)]
    # A enrols B anew twice; the earlier of the two reaches B late.
    late = enrol_anew(ra, b.did, str(tmp_path / "late.qzpkg"))
    reenrol(ra, b, rb, tmp_path)
    ra.emit("info", "order.created", {"a": 7, "x": "new"})
    kits = {p.name: p.read_bytes() for p in b.keys.iterdir()}

    # Neither the original of the first delivery nor the late one takes the kits back.
    for package in (first, late):
        refused_unchanged(rb, b, package, "kit_bundle", not_newer("default.ryx.mykit"))
    refused_unchanged(rb, b, wrapped, "kit_bundle", absorbed_before("default.ryx.mykit"))
    assert {p.name: p.read_bytes() for p in b.keys.iterdir()} == kits
    assert order_lines(rb, a.main_log)[-1] == (7, "new", None)
    # A newer re-issue is taken and read.
    reenrol(ra, b, rb, tmp_path)
    ra.emit("info", "order.created", {"a": 8, "x": "newer"})
    assert order_lines(rb, a.main_log)[-1] == (8, "newer", None)
    # A takes B's lines as it did before they carried as_of.
    assert ra.absorb(snapshot_of(rb, tmp_path / "b.qzpkg"))["legacy_reason"] == ""
    assert [(e["group"], e["peer_identity"], e["status"]) for e in ra.admin_state()["enrolments"]] == \
        [("default", a.did, "absorbed"), ("qz.agents", a.did, "absorbed")]


def at(n: int) -> str:
    return f"2026-01-01T00:00:0{n}.000000Z"


PUB, OTHER = "did:key:zPub", "did:key:zOther"
OWN_FACTS = [
    # This installation records "ops" as zPub's, then its own readers,
    # coupon and enrolments of "ops".
    (1, "qz.group.added", {"group": "ops", "cipher": "ryx", "publisher_identity": PUB, "added_at": at(1)}),
    (2, "qz.recipient.added", {"group": "ops", "leaf_index": 0, "recipient_identity": "R0", "kit_sha256": "k0",
                               "cipher": "ryx"}),
    (2, "qz.recipient.added", {"group": "ops", "leaf_index": 1, "recipient_identity": "R1", "kit_sha256": "k1",
                               "cipher": "ryx"}),
    (3, "qz.recipient.revoked", {"group": "ops", "leaf_index": 1, "recipient_identity": None}),
    (3, "qz.enrolment.absorbed", {"group": "ops", "publisher_identity": PUB, "package_sha256": "s1",
                                  "absorbed_at": at(3)}),
    (4, "qz.coupon.issued", {"group": "ops", "slot": 0, "recipient_identity": "R0", "issued_to": "x"}),
    (5, "qz.enrolment.compiled", {"group": "ops", "peer_identity": "Q", "package_sha256": "s2",
                                  "compiled_at": at(5)}),
]
# Lines of other devices kept beside them, as absorb keeps them: zPub's
# reader, and zOther's claims on "ops".
OTHER_FACTS = [
    (2, PUB, "qz.recipient.added", {"group": "ops", "leaf_index": 5, "recipient_identity": "R5", "kit_sha256": "k5",
                                    "cipher": "ryx"}),
    (2, OTHER, "qz.group.added", {"group": "ops", "cipher": "ryx", "publisher_identity": OTHER, "added_at": at(2)}),
    (2, OTHER, "qz.recipient.added", {"group": "ops", "leaf_index": 6, "recipient_identity": "R6", "kit_sha256": "k6",
                                      "cipher": "ryx"}),
    (3, OTHER, "qz.recipient.revoked", {"group": "ops", "leaf_index": 0, "recipient_identity": None}),
]


@pytest.mark.parametrize("keys, publisher_leaves", [
    ((), [(5, "R5", False)]),
    # Holding the group's publisher keys makes this device its publisher:
    # then other devices' facts count from no one, not even the publisher
    # its own lines recorded.
    (("ops.ryx.state",), []),
    (("ops.hibe.msk",), []),
], ids=["recorded-publisher", "ryx-state", "hibe-msk"])
def test_own_lines_always_fold(ceremony, keys, publisher_leaves):
    ceremony.add_ryx_group("default")
    for name in keys:
        put_secret(ceremony.keys / name, b"publisher key")
    rt = ceremony.init("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    for n, (k, event_type, fields) in enumerate(OWN_FACTS):
        assert rt.emit("info", event_type, fields, timestamp=at(k), event_id=f"own{n}") is not None
    log = ceremony.root / ".qz" / "admin" / "admin.ndjson"
    with log.open("a") as f:
        for n, (k, did, event_type, fields) in enumerate(OTHER_FACTS):
            line = {"device_identity": did, "timestamp": at(k), "event_id": f"other{n}", "event_type": event_type,
                    "sequence": n + 1, "row_hash": "sha256:" + str(n) * 64, **fields}
            f.write(json.dumps(line) + "\n")

    state = rt.admin_state()
    assert [tuple(g.values()) for g in state["groups"]] == [("ops", "ryx", PUB, at(1))]
    ops = [(r["leaf_index"], r["recipient_identity"], r["active_status"]) for r in state["recipients"]]
    assert ops == sorted([(0, "R0", "active"), (1, "R1", "revoked")]
                         + [(leaf, who, "active") for leaf, who, _ in publisher_leaves])
    assert [tuple(c.values()) for c in state["coupons"]] == [("ops", 0, "R0", "x", at(4))]
    assert [tuple(e.values()) for e in state["enrolments"]] == [("ops", "Q", "s2", "offered", at(5), None),
                                                                ("ops", PUB, "s1", "absorbed", None, at(3))]
    assert roster(rt, "ops") == [(0, "R0", False)] + publisher_leaves + [(1, "R1", True)]
    cache = rt.admin_cache().state()
    assert state_lists(cache) == state_lists(state)
    assert cache["enrolments"] == state["enrolments"][::-1]  # the cache lists them as it met them
