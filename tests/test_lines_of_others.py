"""What another user wrote beside this device's logs never makes a stranger
known: a file another user made in a folder others can write is passed over
wherever the engine finds logs by listing, and a line naming this device
counts toward whom it trusts only when this device signed it, whoever made
the file that holds it (a co-member of a group that shares the folder
included)."""

from __future__ import annotations

import json
import os
import pathlib
import re
import stat

import pytest

from conftest import signed_line
from qz._native import core
from test_exchange_trust import A, B, PUBLISHER, READER, S, bundle, order_lines, refused_unchanged, unknown
from test_file_safety import NOBODY, PEER, TEAM, as_user, look, needs_root, open_base  # noqa: F401

KEPT = "own-records.jsonl"
FORGED_VAULT = "did:key:zForgedVault"
PEER_SEED = bytes([0x4E]) * 32


def line(did: str, k: int, event_type: str, fields: dict, **header) -> dict:
    """A line of `did`, unsigned (its row hash made up), written after every
    honest one."""
    return {"device_identity": did, "timestamp": f"2030-01-01T00:00:0{k}.000000Z", "event_id": f"forged-{k}",
            "event_type": event_type, "level": "info", "sequence": 1, "row_hash": "sha256:" + str(k) * 64,
            **header, **fields}


def claims_of_b(b_did: str, s_did: str) -> list:
    """Lines naming B that would make S the publisher of "default" and a peer
    B sent kits to."""
    return [
        line(b_did, 1, "qz.enrolment.absorbed", {"group": "default", "publisher_identity": s_did,
                                                 "package_sha256": "sha256:" + "5" * 64,
                                                 "absorbed_at": "2030-01-01T00:00:01Z"}),
        line(b_did, 2, "qz.enrolment.compiled", {"group": "default", "peer_identity": s_did,
                                                 "package_sha256": "sha256:" + "6" * 64,
                                                 "compiled_at": "2030-01-01T00:00:02Z"}),
    ]


def text_of(lines: list) -> str:
    return "".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines)


class Exchange:
    """A publishes "default" and "qz.agents"; reader B, configured by `rest`
    and `extra`, took A's agent bundle and A's admin-log snapshot, and has
    its admin cache. S is a stranger with kits of "default" and of a group
    of its own."""

    def __init__(self, make_ceremony, tmp_path, rest: str, extra: str):
        self.tmp = tmp_path
        self.a, self.b, self.s = make_ceremony(A), make_ceremony(B), make_ceremony(S)
        for g in ("default", "qz.agents"):
            self.a.add_ryx_group(g)
        self.s_kits = {g: self.s.add_ryx_group(g) for g in ("default", "sg")}
        self.ra = self.a.init(PUBLISHER)
        self.rb = self.b.init(rest, ceremony_extra=extra)
        self.rs = self.s.init(READER)
        agent = self.path("agent.qzpkg")
        self.ra.admin_add_agent_runtime(self.b.did, ["default"], agent)
        assert self.rb.absorb(agent)["legacy_status"] == "enrolment_applied"
        assert self.rb.absorb(self.ra.export(self.path("a0.qzpkg"), "admin_log_snapshot"))["accepted_count"] > 0
        self.leaf = self.leaf_of_b(self.rb.admin_state())
        assert self.leaf["active_status"] == "active"
        assert self.leaf_of_b(self.rb.admin_cache().state()) == self.leaf
        self.kit = (self.b.keys / "default.ryx.mykit").read_bytes()

    def path(self, name: str) -> str:
        return str(self.tmp / name)

    def leaf_of_b(self, state: dict) -> dict:
        [leaf] = [r for r in state["recipients"] if r["group"] == "default" and r["recipient_identity"] == self.b.did]
        return leaf

    def assert_no_stranger_is_known(self, rb) -> None:
        """S's kits for "default" and for a group of its own and S's snapshot
        are refused as from an unknown device; B's kit, its leaf and its
        kept records stay as they were, and B reads A's next line."""
        s = self.s.did
        for name, files in (("s-default.qzpkg", {"default.ryx.mykit": self.s_kits["default"]}),
                            ("s-sg.qzpkg", {"sg.ryx.mykit": self.s_kits["sg"]})):
            refused_unchanged(rb, self.b, bundle(self.tmp / name, S, self.b.did, files), "kit_bundle", unknown(s))
        snap = self.rs.export(self.path("s.qzpkg"), "admin_log_snapshot")
        refused_unchanged(rb, self.b, snap, "admin_log_snapshot", unknown(s))
        assert (self.b.keys / "default.ryx.mykit").read_bytes() == self.kit
        assert not (self.b.keys / "sg.ryx.mykit").exists()
        assert s not in (self.b.keys / KEPT).read_text()
        for state in (rb.admin_state(), rb.admin_cache().state()):
            assert self.leaf_of_b(state) == self.leaf
            assert FORGED_VAULT not in json.dumps(state["vault_links"])
        self.ra.emit("info", "order.created", {"a": 7, "x": "secret"})
        assert order_lines(rb, self.a.main_log)[-1] == (7, "secret", None)


def sticky_share(base: pathlib.Path) -> pathlib.Path:
    share = base / "share"
    share.mkdir()
    os.chmod(share, 0o1777)
    return share


def templated(share: pathlib.Path, template: str) -> tuple:
    """B's configuration (rest, ceremony lines) writing its admin lines
    through a dated template in `share`: its own admin log, or its main log
    holding them; and the name of that template's file of a day gone by."""
    if template == "admin log template":
        return READER, f"  admin_log_location: {share}/B-admin-{{date}}.ndjson\n", "B-admin-2020-01-01.ndjson"
    return (READER + f"logs:\n  path: {share}/B-{{date}}.ndjson\n", "  admin_log_location: main_log\n",
            "B-2020-01-01.ndjson")


@needs_root
@pytest.mark.parametrize("template", ["admin log template", "main log template"])
def test_a_file_another_user_made_beside_a_templated_log_is_passed_over(make_ceremony, tmp_path, open_base,
                                                                         template):
    share = sticky_share(open_base)
    rest, extra, name = templated(share, template)
    w = Exchange(make_ceremony, tmp_path, rest, extra)
    # The other user's file: B's lines making S known, A's lines revoking
    # B's leaf and linking a vault, and a line of B's that would set where
    # its chain of "a.b" goes on.
    planted = share / name
    planted.write_text(text_of(claims_of_b(w.b.did, w.s.did) + [
        line(w.a.did, 3, "qz.recipient.revoked", {"group": "default", "leaf_index": w.leaf["leaf_index"],
                                                  "recipient_identity": None}),
        line(w.a.did, 4, "qz.vault.linked", {"vault_identity": FORGED_VAULT, "project_id": "p",
                                             "linked_at": "2030-01-01T00:00:04Z"}),
        line(w.b.did, 5, "a.b", {"a": 1}, sequence=99, row_hash="sha256:" + "f" * 64),
    ]))
    os.chmod(planted, 0o666)
    os.chown(planted, NOBODY, NOBODY)
    before = look(planted)

    rb = w.b.init()
    w.assert_no_stranger_is_known(rb)
    emitted = json.loads(rb.emit("info", "a.b", {"a": 2}))
    assert (emitted["sequence"], emitted["prev_hash"]) == (1, "sha256:" + "0" * 64)
    # Nothing of it reaches the reads of B's logs either.
    assert "forged-" not in json.dumps(rb.read())
    assert look(planted) == before


def co_member_folder(base: pathlib.Path, setgid: bool) -> pathlib.Path:
    """A folder of group TEAM that its members can write and others cannot
    enter, sticky (with setgid, files made in it take its group)."""
    team = base / "team"
    team.mkdir()
    os.chown(team, 0, TEAM)
    os.chmod(team, 0o3770 if setgid else 0o1770)
    return team


def unsigned(lines: list) -> list:
    return lines


def signed_by_another_key(lines: list) -> list:
    # PEER's own key signs lines that name B.
    return [signed_line(x, PEER_SEED) for x in lines]


ROTATE = "handlers:\n  - kind: file\n    rotate_on_init: true\n"


@needs_root
@pytest.mark.parametrize("forge", [unsigned, signed_by_another_key])
@pytest.mark.parametrize("setgid", [False, True], ids=["1770", "3770"])
@pytest.mark.parametrize("shared", ["a dated file of its own", "the log both write, rotated at start"])
def test_a_co_members_lines_naming_this_device_make_no_stranger_known(make_ceremony, tmp_path, open_base, setgid,
                                                                        forge, shared):
    # B's main log, holding its admin lines, is in a folder its group
    # shares: a dated file of B's, or one file the group writes. A co-member
    # writes lines naming B into a dated file of its own, which the folder
    # rules take as a log of the group, or into the shared log.
    team = co_member_folder(open_base, setgid)
    dated = shared == "a dated file of its own"
    logs = f"logs:\n  path: {team}/B-{{date}}.ndjson\n" if dated else f"logs:\n  path: {team}/qz.ndjson\n"
    extra = "  admin_log_location: main_log\n"
    w = Exchange(make_ceremony, tmp_path, READER + logs, extra)
    forged = forge(claims_of_b(w.b.did, w.s.did)) + [
        # Would count once S publishes "default" by B's records.
        line(w.s.did, 3, "qz.recipient.revoked", {"group": "default", "leaf_index": w.leaf["leaf_index"],
                                                  "recipient_identity": None}),
    ]
    path = team / ("B-2020-01-01.ndjson" if dated else "qz.ndjson")
    if not dated:
        # The group's log, as members with umask 007 leave it.
        os.chown(path, 0, TEAM)
        os.chmod(path, 0o660)

    def write():
        with path.open("a") as f:
            f.write(text_of(forged))
        return path.stat().st_gid

    assert as_user(PEER, write, gid=PEER if setgid else TEAM, groups=[TEAM], umask=0o007) == f"ok: {TEAM}"
    if dated:
        assert stat.S_IMODE(path.stat().st_mode) == 0o660 and path.stat().st_uid == PEER
        rb = w.b.init()
        # The file is one of the group's logs: B reads it with its own.
        assert [e["event_id"] for e in rb.read() if e["event_id"].startswith("forged-")] == \
            ["forged-1", "forged-2", "forged-3"]
    else:
        # The start keeps the records of B's lines before it moves the log
        # aside.
        rb = w.b.init(READER + logs + ROTATE, ceremony_extra=extra)
        assert path.read_bytes() == b"" and forged[0]["event_id"] in team.joinpath("qz.ndjson.1").read_text()
    # The lines name B, yet nobody new is known, at this start, after the
    # cache caught up with them, and with B's records made anew from the
    # logs and backups.
    w.assert_no_stranger_is_known(rb)
    w.assert_no_stranger_is_known(w.b.init())
    (w.b.keys / KEPT).unlink()
    w.assert_no_stranger_is_known(w.b.init())


@needs_root
@pytest.mark.parametrize("name", ["keys/own-records.jsonl", ".qz/admin/admin.lkv.json",
                                  ".qz/admin/admin.lkv.json.fold"])
def test_a_group_shares_logs_and_locks_only(make_ceremony, tmp_path, name):
    # B's keystore and admin folder are folders of a group (sticky, as the
    # start asks of folders others can write); a co-member's file among B's
    # own files is another user's, never the group's, whatever its group.
    w = Exchange(make_ceremony, tmp_path, READER, "")
    for folder in (w.b.keys, w.b.root / ".qz" / "admin"):
        os.chown(folder, 0, TEAM)
        os.chmod(folder, 0o1770)
    # The co-member's copy of the file, with what it would have B know or show.
    target = w.b.root / name
    text = target.read_text()
    if name.endswith(KEPT):
        text += json.dumps({"kind": "peer", "did": w.s.did}) + "\n"
    else:
        text = text.replace('"vault_links":[]', '"vault_links":[{"vault_identity":"%s"}]' % FORGED_VAULT)
    target.unlink()
    target.write_text(text)
    os.chown(target, PEER, TEAM)
    os.chmod(target, 0o660)
    before = look(target)

    rb = w.b.init()
    # Named as the configuration names the keystore ("./keys").
    shown = f"{w.b.root}/./{name}" if name.startswith("keys/") else str(target)
    with pytest.raises(OSError, match=f'^file "{re.escape(shown)}" is owned by another user \\(uid {PEER}\\)'):
        rb.admin_cache().state()
    assert look(target) == before


def test_records_made_from_the_logs_take_this_devices_own_lines_alone(make_ceremony, tmp_path):
    # B's admin log holds A's lines (absorbed from A's snapshot): A's record
    # of its groups and of its readers' leaves. Made anew from the logs, B's
    # records are those it kept as it wrote its own lines: of A, only that B
    # took A's kits.
    w = Exchange(make_ceremony, tmp_path, READER, "")
    w.ra.emit("info", "qz.group.added", {"group": "default", "cipher": "ryx", "publisher_identity": w.a.did,
                                         "added_at": "2026-01-01T00:00:00Z"})
    assert w.rb.absorb(w.ra.export(w.path("a1.qzpkg"), "admin_log_snapshot"))["accepted_count"] == 1
    kept = w.b.keys / KEPT
    admin_log = w.b.root / ".qz" / "admin" / "admin.ndjson"
    theirs = {json.loads(x)["event_type"] for x in admin_log.read_text().splitlines()
              if json.loads(x)["device_identity"] == w.a.did}
    assert {"qz.group.added", "qz.recipient.added"} <= theirs
    records = set(kept.read_text().splitlines())
    assert {json.loads(x).get("kind") for x in records} == {None, "publisher", "as_of", "package"}
    kept.unlink()
    w.assert_no_stranger_is_known(w.b.init())
    assert set(kept.read_text().splitlines()) == records
