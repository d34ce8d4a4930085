"""Backups: an installation's own kit bundle restores on the same and on a
fresh installation of the device, seeds and keystores move keys only forward,
and export packs only what absorb installs."""

from __future__ import annotations

import hashlib
import pathlib
import re
from datetime import datetime, timedelta

import pytest

from qz._native import core, ryx

from conftest import did_of, put_secret
from test_exchange_trust import (PUBLISHER, READER, bundle, enrol_anew, order_lines, publisher_and_reader,
                                 refused_unchanged)
from test_export_absorb import _admin_lines, _resign, assert_refused

A, B, R = (bytes([n]) * 32 for n in (0x0A, 0x0B, 0x0D))


def damaged(data: bytes) -> bytes:
    return bytes([data[0] ^ 0xFF]) + data[1:]


def backups_of(keys: pathlib.Path, name: str) -> list:
    return sorted(p.read_bytes() for p in keys.iterdir() if p.name.startswith(name + ".previous."))


def test_a_project_seed_may_not_move_a_publisher_state_back(make_ceremony, tmp_path):
    a = make_ceremony(A)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init(PUBLISHER)
    earlier = str(tmp_path / "earlier.qzpkg")
    ra.export(earlier, "project_seed", confirm_includes_secrets=True)
    earlier_state = (a.keys / "default.ryx.state").read_bytes()
    revoked_kit = tmp_path / "r.ryx.mykit"
    leaf = ra.add_recipient("default", str(revoked_kit), did_of(R))
    ra.revoke_recipient("default", leaf)
    later = str(tmp_path / "later.qzpkg")
    ra.export(later, "project_seed", confirm_includes_secrets=True)

    assert_refused(ra, a.root, earlier, "project_seed",
                   'project_seed may not install "default.ryx.state": it does not descend from the installed state')
    # After a restart the revocation holds and the revoked leaf is not handed out again.
    ra = a.init()
    assert ryx.PublisherState.from_bytes((a.keys / "default.ryx.state").read_bytes()).revoked_count == 1
    fresh_kit = tmp_path / "r2.ryx.mykit"
    assert ra.add_recipient("default", str(fresh_kit), did_of(R)) != leaf
    assert fresh_kit.read_bytes() != revoked_kit.read_bytes()

    # A later state of the same publisher is brought forward.
    a2 = make_ceremony(A)
    for g in ("default", "qz.agents"):
        a2.add_ryx_group(g)
    put_secret(a2.keys / "default.ryx.state", earlier_state)
    put_secret(a2.keys / "qz.agents.ryx.state", (a.keys / "qz.agents.ryx.state").read_bytes())
    ra2 = a2.init(PUBLISHER)
    r = ra2.absorb(later)
    assert r["legacy_status"] == "enrolment_applied", r["legacy_reason"]
    assert ryx.PublisherState.from_bytes((a2.keys / "default.ryx.state").read_bytes()).revoked_count == 1


@pytest.fixture
def reader(make_ceremony, tmp_path, monkeypatch):
    """A publishes "default" and "qz.agents"; reader B took its kits from A."""
    return publisher_and_reader(make_ceremony, tmp_path, monkeypatch)


def restores_damaged_and_missing(rt, c, backup: str, name: str) -> None:
    """The own backup brings a damaged kit back, keeping the damaged one beside it, then a deleted one."""
    good = (c.keys / name).read_bytes()
    put_secret(c.keys / name, damaged(good))
    r = rt.absorb(backup)
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1), r["legacy_reason"]
    assert (c.keys / name).read_bytes() == good
    assert backups_of(c.keys, name) == [damaged(good)]
    (c.keys / name).unlink()
    assert rt.absorb(backup)["legacy_status"] == "enrolment_applied"
    assert (c.keys / name).read_bytes() == good


def test_a_publishers_own_kit_bundle_restores_its_kits(reader, tmp_path):
    (a, ra), _ = reader
    backup = str(tmp_path / "a-kits.qzpkg")
    ra.export(backup, "kit_bundle")
    manifest, body = core.qzpkg_read(backup)
    assert sorted(body) == ["body/default.ryx.mykit", "body/qz.agents.ryx.mykit"]
    restores_damaged_and_missing(ra, a, backup, "default.ryx.mykit")
    # Restoring records nothing: the groups are A's own.
    before = ra.admin_state()
    assert ra.absorb(backup)["legacy_status"] == "no_op"
    assert ra.admin_state() == before


def test_a_readers_own_kit_bundle_restores_here_and_on_a_fresh_installation(reader, make_ceremony, tmp_path):
    (a, ra), (b, rb) = reader
    backup = str(tmp_path / "b-kits.qzpkg")
    ra.emit("info", "order.created", {"a": 1, "x": "first"})
    rb.export(backup, "kit_bundle")
    manifest, _ = core.qzpkg_read(backup)
    assert manifest["state"]["publishers"] == {"default": [a.did], "qz.agents": [a.did]}
    # A bundle for another device does not carry them.
    other = str(tmp_path / "to-a.qzpkg")
    rb.export(other, "kit_bundle", to_did=a.did)
    assert {"publishers", "publishers_as_of"}.isdisjoint(core.qzpkg_read(other)[0]["state"])

    restores_damaged_and_missing(rb, b, backup, "default.ryx.mykit")
    assert order_lines(rb, a.main_log) == [(1, "first", None)]

    # A fresh installation of the same device: kits installed, publishers recorded once.
    b2 = make_ceremony(B)
    rb2 = b2.init(READER)
    r = rb2.absorb(backup)
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 2)
    enrolled = [(e["group"], e["peer_identity"]) for e in rb2.admin_state()["enrolments"]]
    assert enrolled == [("default", a.did), ("qz.agents", a.did)]
    lines = _admin_lines(b2)
    # Restored again, the groups have their publishers: no line is written.
    assert rb2.absorb(backup)["legacy_status"] == "no_op"
    assert [(e["group"], e["peer_identity"]) for e in rb2.admin_state()["enrolments"]] == enrolled
    assert _admin_lines(b2) == lines
    assert order_lines(rb2, a.main_log) == [(1, "first", None)]
    # The backup stays this device's restore, though its digest is now recorded.
    restores_damaged_and_missing(rb2, b2, backup, "default.ryx.mykit")
    # It takes its publisher's snapshot and new kits again.
    snap = str(tmp_path / "a.qzpkg")
    ra.export(snap, "admin_log_snapshot")
    assert rb2.absorb(snap)["accepted_count"] > 0
    again = str(tmp_path / "agent2.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], again)
    assert rb2.absorb(again)["accepted_count"] == 2
    ra.emit("info", "order.created", {"a": 2, "x": "second"})
    assert order_lines(rb2, a.main_log) == [(1, "first", None), (2, "second", None)]


def test_an_own_bundle_leaves_the_public_parts_of_a_published_hibe_group(reader, tmp_path):
    _, (b, rb) = reader
    for name, data in (("hp.hibe.msk", b"msk"), ("hp.hibe.mpk", b"mpk"), ("hp.hibe.idpath", b"org/b")):
        put_secret(b.keys / name, data)
    for name in ("hp.hibe.mpk", "hp.hibe.idpath"):
        refused_unchanged(rb, b, bundle(tmp_path / "p.qzpkg", B, b.did, {name: b"other"}), "kit_bundle",
                          f'kit_bundle may not install "{name}": this runtime publishes group "hp"')
    same = {"hp.hibe.mpk": b"mpk", "hp.hibe.idpath": b"org/b", "hp.hibe.sk": b"sk of b"}
    r = rb.absorb(bundle(tmp_path / "s.qzpkg", B, b.did, same))
    assert (r["legacy_status"], r["accepted_count"], r["deduped_count"]) == ("enrolment_applied", 1, 2)


def test_without_the_master_key_an_own_bundle_restores_the_public_parts(reader, tmp_path):
    # A reader of a HIBE group: its public parameters and identity path are
    # what its own backup brings back.
    _, (b, rb) = reader
    for name, data in (("hp.hibe.mpk", b"mpk"), ("hp.hibe.idpath", b"org/b"), ("hp.hibe.sk", b"sk")):
        put_secret(b.keys / name, data)
    for name in ("hp.hibe.mpk", "hp.hibe.idpath"):
        r = rb.absorb(bundle(tmp_path / f"{name}.qzpkg", B, b.did, {name: b"as backed up"}))
        assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1), r["legacy_reason"]
        assert (b.keys / name).read_bytes() == b"as backed up"


LISTED = {"default": [did_of(A)]}


@pytest.mark.parametrize("state, member, reason", [
    ({"publishers": []}, "publishers", "not an object"),
    ({"publishers": {"qz.x": []}}, "publishers", 'group "qz.x"'),
    ({"publishers": {"a.ryx.b": []}}, "publishers", 'group "a.ryx.b"'),
    ({"publishers": {"default": "did:key:z6Mk"}}, "publishers", 'group "default" holds no list'),
    ({"publishers": {"default": ["not a did"]}}, "publishers", 'group "default" lists no did:key'),
    ({"publishers": LISTED, "publishers_as_of": []}, "publishers_as_of", "not an object"),
    ({"publishers": LISTED, "publishers_as_of": {"default": "2026"}}, "publishers_as_of",
     'group "default" holds no object'),
    ({"publishers": LISTED, "publishers_as_of": {"default": {did_of(A): 2026}}}, "publishers_as_of",
     'group "default" holds a time that is no text'),
])
def test_an_own_bundle_with_a_malformed_publisher_list_is_refused(reader, tmp_path, state, member, reason):
    _, (b, rb) = reader
    path = tmp_path / "m.qzpkg"
    bundle(path, B, b.did, {"default.ryx.mykit": b"kit"})
    manifest, body = core.qzpkg_read(str(path))
    manifest["state"].update(state)
    core.qzpkg_write(str(path), _resign(manifest, B), body)
    refused_unchanged(rb, b, str(path), "kit_bundle", f'kit_bundle state "{member}" is malformed: ' + reason)


def test_an_own_bundle_lists_no_publisher_where_none_is_recorded(make_ceremony, tmp_path):
    c = make_ceremony(R)
    put_secret(c.keys / "pg.ryx.mykit", b"kit put here")
    backup = str(tmp_path / "c-kits.qzpkg")
    c.init(READER).export(backup, "kit_bundle")
    assert core.qzpkg_read(backup)[0]["state"]["publishers"] == {}


def test_export_packs_only_what_absorb_installs(reader, make_ceremony, tmp_path):
    (a, ra), (b, rb) = reader
    for name in ("g.jwe.mykey", "a.previous.b.ryx.mykit", "x.revoked.y.hibe.sk", "qz.x.ryx.mykit"):
        put_secret(b.keys / name, b"aliasing or unused")
    backup = str(tmp_path / "b-kits.qzpkg")
    rb.export(backup, "kit_bundle")
    manifest, body = core.qzpkg_read(backup)
    assert sorted(body) == ["body/default.ryx.mykit", "body/qz.agents.ryx.mykit"]
    assert [k["name"] for k in manifest["state"]["kits"]] == ["default.ryx.mykit", "qz.agents.ryx.mykit"]
    assert rb.absorb(backup)["legacy_status"] == "no_op"
    b2 = make_ceremony(B)
    assert b2.init(READER).absorb(backup)["legacy_status"] == "enrolment_applied"
    # Sealed to another device alike.
    sealed = str(tmp_path / "to-a.qzpkg")
    rb.export(sealed, "kit_bundle", to_did=a.did, groups=["g", "default"])
    assert [k["name"] for k in core.qzpkg_read(sealed)[0]["state"]["kits"]] == ["default.ryx.mykit"]
    # A keystore holding only such files has nothing to pack.
    c = make_ceremony(R)
    put_secret(c.keys / "g.jwe.mykey", b"jwe key")
    with pytest.raises(ValueError, match="kit_bundle: no reader kit material"):
        c.init(READER).export(str(tmp_path / "c.qzpkg"), "kit_bundle")


@pytest.mark.parametrize("group, marker", [
    ("a.ryx.b", ".ryx."),
    ("g.hibe.sk", ".hibe."),
    ("a.previous.b", ".previous."),
    ("x.revoked.y", ".revoked."),
    ("x.revoked.y.ryx.z", ".ryx."),  # the first of the four, in that order
    ("a.previous.hibe.b", ".hibe."),
])
def test_group_names_that_alias_keystore_files_are_refused(ceremony, group, marker):
    message = f'group name "{group}" may not contain "{marker}"'
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        ceremony.init(f"public_fields: [a]\ngroups:\n  {group}:\n    cipher: ryx\n")


NOT_NEWER = 'this kit_bundle is not newer than one absorbed before; it may not replace "default.ryx.mykit"'


def own_backup(rt, seed: bytes, path: pathlib.Path, ahead: timedelta = timedelta(0), times: bool = True) -> str:
    """The device's own kit bundle, made on a clock `ahead` of the others
    (its "as_of" is the one time it reads); without `times`, as builds made
    before bundles carried the publishers' times wrote it."""
    rt.export(str(path), "kit_bundle")
    manifest, body = core.qzpkg_read(str(path))
    made = datetime.strptime(manifest["as_of"], "%Y-%m-%dT%H:%M:%S.%f+00:00") + ahead
    manifest["as_of"] = made.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "+00:00"
    if not times:
        del manifest["state"]["publishers_as_of"]
    core.qzpkg_write(str(path), _resign(manifest, seed), body)
    return str(path)


def restored_records(c) -> list:
    return [(l["group"], l["publisher_identity"], l.get("as_of")) for l in _admin_lines(c)
            if l["event_type"] == "qz.enrolment.absorbed"]


def test_a_restore_bounds_a_publishers_kits_by_the_publishers_own_times(reader, make_ceremony, tmp_path):
    (a, ra), (b, rb) = reader
    first = str(tmp_path / "agent.qzpkg")
    early = ra.export(str(tmp_path / "early.qzpkg"), "admin_log_snapshot")
    early_lines = len(_admin_lines(a))
    # A revokes the kits of its first bundle and issues B new ones; B then backs up.
    later = enrol_anew(ra, b.did, str(tmp_path / "later.qzpkg"))
    assert rb.absorb(later)["accepted_count"] == 2
    # B's clock is 10 minutes ahead of A's.
    backup = own_backup(rb, B, tmp_path / "b-kits.qzpkg", timedelta(minutes=10))
    b2 = make_ceremony(B)
    rb2 = b2.init(READER)
    assert rb2.absorb(backup)["legacy_status"] == "enrolment_applied"
    as_of = core.qzpkg_read(later)[0]["as_of"]
    assert restored_records(b2) == [("default", a.did, as_of), ("qz.agents", a.did, as_of)]
    # A's first bundle stays out: it would put the revoked kits back.
    refused_unchanged(rb2, b2, first, "kit_bundle", NOT_NEWER)
    # Its snapshots are not held to that time: one made before is taken,
    # and a later one brings only the lines not taken yet.
    assert core.qzpkg_read(early)[0]["as_of"] < as_of
    r = rb2.absorb(early)
    assert (r["legacy_reason"], r["accepted_count"], r["deduped_count"]) == ("", early_lines, 0)
    r = rb2.absorb(ra.export(str(tmp_path / "now.qzpkg"), "admin_log_snapshot"))
    assert (r["legacy_reason"], r["accepted_count"], r["deduped_count"]) == \
        ("", len(_admin_lines(a)) - early_lines, early_lines)
    # A's re-issue made after the backup, though earlier than B's clock said.
    again = enrol_anew(ra, b.did, str(tmp_path / "again.qzpkg"))
    assert rb2.absorb(again)["accepted_count"] == 2
    ra.emit("info", "order.created", {"a": 3, "x": "after"})
    assert order_lines(rb2, a.main_log)[-1] == (3, "after", None)


def test_a_backup_without_the_publishers_times_records_none(reader, make_ceremony, tmp_path):
    (a, ra), (b, rb) = reader
    backup = own_backup(rb, B, tmp_path / "b-kits.qzpkg", timedelta(minutes=10), times=False)
    b2 = make_ceremony(B)
    assert b2.init(READER).absorb(backup)["legacy_status"] == "enrolment_applied"
    assert restored_records(b2) == [("default", a.did, None), ("qz.agents", a.did, None)]


def test_a_group_the_backup_gives_no_times_for_records_none(reader, make_ceremony, tmp_path):
    (a, ra), (b, rb) = reader
    backup = own_backup(rb, B, tmp_path / "b-kits.qzpkg")
    manifest, body = core.qzpkg_read(backup)
    as_of = manifest["state"]["publishers_as_of"]["default"][a.did]
    del manifest["state"]["publishers_as_of"]["qz.agents"]
    core.qzpkg_write(backup, _resign(manifest, B), body)
    b2 = make_ceremony(B)
    assert b2.init(READER).absorb(backup)["legacy_status"] == "enrolment_applied"
    assert restored_records(b2) == [("default", a.did, as_of), ("qz.agents", a.did, None)]


def test_an_own_older_backup_restores_past_the_time_recorded_of_this_device(reader, tmp_path):
    _, (b, rb) = reader
    put_secret(b.keys / "pg.ryx.mykit", b"kit of now")
    # This device's records name it as the group's publisher, with a time
    # later than its backup's.
    rb.emit("info", "qz.enrolment.absorbed", {"group": "pg", "publisher_identity": b.did,
                                               "package_sha256": "sha256:" + hashlib.sha256(b"x").hexdigest(),
                                               "absorbed_at": "2026-04-01T00:00:00+00:00",
                                               "as_of": "2099-01-01T00:00:00.000+00:00"})
    r = rb.absorb(bundle(tmp_path / "old.qzpkg", B, b.did, {"pg.ryx.mykit": b"kit of then"}))
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 1), r["legacy_reason"]
    assert (b.keys / "pg.ryx.mykit").read_bytes() == b"kit of then"
