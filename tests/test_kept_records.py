"""This device's own records outlive its logs: reader B's records of its
publisher A (and of a co-reader C it recorded) are kept in its keystore, so
that after start-of-session rotation, a cut of its admin log or a move of
its admin log the trust rules, `own_records`-based folds and the admin cache
judge exactly as before the lines left."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from qz._native import core

from conftest import build_shim
from fault_injection import COUNT, ENOSPC, FAULT_SHIM, KILL
from test_exchange_trust import A, B, K, PUBLISHER, READER, S, bundle, enrol_anew, unknown

MAIN_LOG = "  admin_log_location: main_log\n"
ROTATE = "handlers:\n  - kind: file\n    rotate_on_init: true\n"
KEPT = "own-records.jsonl"


def lists(state):
    """What facts of other devices fold into, in a fixed order."""
    return {k: sorted(json.dumps(x, sort_keys=True) for x in state[k])
            for k in ("groups", "recipients", "rotations", "coupons")}


def forged_leaf(rt, group="default"):
    rt.emit("info", "qz.recipient.added", {"group": group, "leaf_index": 77, "recipient_identity": "did:key:zForged",
                                           "kit_sha256": "sha256:" + "7" * 64, "cipher": "ryx"})


def record(rt, did):
    rt.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": did,
                                              "package_sha256": "sha256:" + "0" * 64,
                                              "compiled_at": "2026-01-01T00:00:00Z"})


class World:
    """A publishes "default" and "qz.agents"; B took A's agent bundle (first
    contact) and A's snapshot, and recorded co-reader C, whose snapshot
    claims a leaf of "default" that only A may add; S is a stranger."""

    def __init__(self, make_ceremony, tmp_path, monkeypatch, b_extra: str = ""):
        monkeypatch.setenv("TMPDIR", str(tmp_path))
        self.tmp = tmp_path
        self.a, self.b, self.c, self.s = (make_ceremony(x) for x in (A, B, K, S))
        for g in ("default", "qz.agents"):
            self.a.add_ryx_group(g)
        self.s.add_ryx_group("sg")
        self.b_extra = b_extra
        self.ra = self.a.init(PUBLISHER)
        self.rb = self.b.init(READER, ceremony_extra=b_extra)
        self.rc = self.c.init(READER)
        self.rs = self.s.init(READER)
        self.old_bundle = self.path("agent.qzpkg")
        self.ra.admin_add_agent_runtime(self.b.did, ["default"], self.old_bundle)
        assert self.rb.absorb(self.old_bundle)["legacy_status"] == "enrolment_applied"
        assert self.rb.absorb(self.ra.export(self.path("a0.qzpkg"), "admin_log_snapshot"))["accepted_count"] > 0
        record(self.rb, self.c.did)
        forged_leaf(self.rc)
        assert self.rb.absorb(self.rc.export(self.path("c0.qzpkg"), "admin_log_snapshot"))["accepted_count"] > 0

    def path(self, name: str) -> str:
        return str(self.tmp / name)


@pytest.fixture
def world(make_ceremony, tmp_path, monkeypatch):
    return World(make_ceremony, tmp_path, monkeypatch, MAIN_LOG)


def leave_by_rotation(w: World):
    w.b.write_config(READER + ROTATE, ceremony_extra=MAIN_LOG)
    rb = w.b.init()
    assert w.b.main_log.read_bytes() == b"" and w.b.main_log.with_name("qz.ndjson.1").exists()
    return rb


def leave_by_cut(w: World):
    # B's own lines leave its admin log; those absorbed from A and C stay.
    log = w.b.root / ".qz" / "admin" / "admin.ndjson"
    kept = [l for l in log.read_text().splitlines(keepends=True) if json.loads(l)["device_identity"] != w.b.did]
    log.write_text("".join(kept))
    return w.b.init()


def leave_by_move(w: World):
    w.b.write_config(READER, ceremony_extra="  admin_log_location: ./.qz/moved/admin.ndjson\n")
    return w.b.init()


def leave_by_move_in_parent(w: World):
    (w.b.root / "base.yaml").write_text("ceremony:\n  admin_log_location: ./.qz/moved/admin.ndjson\n")
    w.b.write_config("extends: base.yaml\n" + READER)
    return w.b.init()


@pytest.mark.parametrize("leave, extra", [
    (leave_by_rotation, MAIN_LOG),
    (leave_by_cut, ""),
    (leave_by_move, ""),
    (leave_by_move_in_parent, ""),
])
def test_own_records_count_after_their_lines_left_the_logs(make_ceremony, tmp_path, monkeypatch, leave, extra):
    w = World(make_ceremony, tmp_path, monkeypatch, extra)
    before_state, before_cache = lists(w.rb.admin_state()), lists(w.rb.admin_cache().state())
    # C's leaf is no fact of "default": A publishes it.
    assert before_state == before_cache
    assert "did:key:zForged" not in json.dumps(before_state)
    # A re-issues B's kits and revokes the old ones after B's snapshot.
    new_bundle = enrol_anew(w.ra, w.b.did, w.path("agent-new.qzpkg"))
    snap = w.ra.export(w.path("a1.qzpkg"), "admin_log_snapshot")

    rb = leave(w)
    # B's records of A are in no log it replays...
    assert [e for e in rb.admin_state()["enrolments"] if e["peer_identity"] == w.a.did] == []
    # ...yet the replay, a restored cache and a cache folded anew from the
    # logs judge C's leaf by them as before (where its line stayed).
    judged_alike(w, rb, before_state if leave in (leave_by_rotation, leave_by_cut) else None)
    # The stranger stays out: B is in no first contact again.
    stranger = w.rs.export(w.path("s.qzpkg"), "kit_bundle", to_did=w.b.did)
    r = rb.absorb(stranger)
    assert (r["legacy_status"], r["legacy_reason"]) == ("rejected", unknown(w.s.did))
    assert not (w.b.keys / "sg.ryx.mykit").exists()
    # A's snapshot is taken, and so is the later one of C, recorded by B.
    assert rb.absorb(snap)["accepted_count"] > 0
    w.rc.emit("info", "qz.vault.linked", {"vault_identity": "V", "project_id": "p", "linked_at": "2026"})
    assert rb.absorb(w.rc.export(w.path("c1.qzpkg"), "admin_log_snapshot"))["accepted_count"] > 0
    judged_alike(w, rb)
    # A's re-issued kits are taken, its older bundle is not.
    assert rb.absorb(new_bundle)["legacy_status"] == "enrolment_applied"
    r = rb.absorb(w.old_bundle)
    assert r["legacy_status"] == "rejected" and "absorbed before" in r["legacy_reason"], r

    judged_alike(w, rb)


def judged_alike(w: World, rb, want=None) -> None:
    """The replay, a live cache, a restored one and one folded anew from the
    logs count no fact of C's about A's group; a restored cache equals the
    live one, and one folded anew equals the replay. With `want`, the
    replay and the caches equal it (no line but B's own left the logs)."""
    state = lists(rb.admin_state())
    live = lists(rb.admin_cache().state())
    restored = lists(w.b.init().admin_cache().state())
    for name in ("admin.lkv.json", "admin.lkv.json.fold"):
        (w.b.root / ".qz" / "admin" / name).unlink(missing_ok=True)
    folded = lists(w.b.init().admin_cache().state())
    assert "did:key:zForged" not in json.dumps([state, live, folded])
    assert restored == live and folded == state
    if want is not None:
        assert state == live == want


@pytest.mark.parametrize("rotate", [False, True])
def test_records_rotated_away_before_they_were_kept_are_found_in_the_backups(world, rotate):
    # A build that kept no records rotated B's lines into the backup.
    leave_by_rotation(world)
    (world.b.keys / KEPT).unlink()
    world.b.write_config(READER + (ROTATE if rotate else ""), ceremony_extra=MAIN_LOG)
    rb = world.b.init()
    assert (world.b.keys / KEPT).exists()
    world.ra.revoke_recipient("default", 1)
    assert rb.absorb(world.ra.export(world.path("a1.qzpkg"), "admin_log_snapshot"))["accepted_count"] > 0
    # Once made, they are not made again from the backups.
    for backup in world.b.main_log.parent.glob("qz.ndjson.*"):
        backup.unlink()
    assert rb.absorb(world.rs.export(world.path("s.qzpkg"), "kit_bundle", to_did=world.b.did))["legacy_reason"] == \
        unknown(world.s.did)


def test_the_kept_records_are_this_devices_alone(world):
    path = world.b.keys / KEPT
    assert path.stat().st_mode & 0o777 == 0o600
    # A file another device's records were kept in is made anew from the logs.
    text = path.read_text().replace(world.b.did, world.a.did, 1)
    path.write_text(text)
    rb = world.b.init()
    r = rb.absorb(world.rs.export(world.path("s.qzpkg"), "kit_bundle", to_did=world.b.did))
    assert r["legacy_reason"] == unknown(world.s.did)
    assert path.read_text().startswith('{"own_records":1,"device":"%s"}\n' % world.b.did)


RECORD_CHILD = r"""
import ctypes, sys
from qz._native import core
shim = ctypes.CDLL(sys.argv[1])
rt = core.Runtime.init(sys.argv[2])
shim.fault_arm(ctypes.c_long(int(sys.argv[4])), int(sys.argv[3]))
try:
    rt.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": sys.argv[5],
            "package_sha256": "sha256:" + "0" * 64, "compiled_at": "2026-01-01T00:00:00Z"})
    outcome = "done"
except OSError:
    outcome = "failed"
print(outcome, shim.fault_seen())
"""


def test_a_record_kept_survives_a_stop_at_any_point_of_its_write(tmp_path_factory, make_ceremony, tmp_path,
                                                                 monkeypatch):
    # B records device D while its writes are stopped (killed, or failed
    # as on a full disk) at each step; the next start moves the main log
    # aside. D is known exactly when the line recording it was written.
    shim = build_shim(tmp_path_factory, "fault", FAULT_SHIM)
    w = World(make_ceremony, tmp_path, monkeypatch, MAIN_LOG)
    d = make_ceremony(bytes([0x1D]) * 32)
    snap = d.init(READER).export(w.path("d.qzpkg"), "admin_log_snapshot")

    def run(root: pathlib.Path, mode: int, at: int) -> str:
        if root.exists():
            shutil.rmtree(root)
        shutil.copytree(w.b.root, root, symlinks=True)
        env = dict(os.environ, LD_PRELOAD=shim)
        done = subprocess.run([sys.executable, "-c", RECORD_CHILD, shim, str(root / "qz.yaml"), str(mode), str(at),
                               d.did], env=env, capture_output=True, text=True, timeout=60)
        return done.stdout

    counted = run(tmp_path / "count", COUNT, 0)
    assert counted.startswith("done"), counted
    steps = int(counted.split()[1])
    assert steps >= 2  # the line, then its record
    for mode in (KILL, ENOSPC):
        for at in range(1, steps + 1):
            root = tmp_path / f"run-{mode}-{at}"
            run(root, mode, at)
            main_log = root / ".qz" / "logs" / "qz.ndjson"
            written = d.did.encode() in main_log.read_bytes()
            with open(root / "qz.yaml", "a") as f:
                f.write(ROTATE)
            rb = core.Runtime.init(str(root / "qz.yaml"))
            assert main_log.read_bytes() == b"", (mode, at)
            r = rb.absorb(snap)
            assert (r["legacy_reason"] == "") == written, (mode, at, r)


OTHER_PROCESS_RECORD = r"""
import sys
from qz._native import core
rt = core.Runtime.init(sys.argv[1])
rt.emit("info", "qz.group.added", {"group": "g", "cipher": "ryx", "publisher_identity": sys.argv[2],
                                   "added_at": "2026-01-01T00:00:01Z"})
"""


def test_a_live_cache_takes_the_records_another_process_kept_since_its_first_read(ceremony):
    from test_admin_cache import P, PUBLIC_GROUP_ADDED, Q, added, admin_line, admin_log_of, h, link

    def leaves(state):
        return [(r["group"], r["leaf_index"]) for r in state["recipients"]]

    # B records P as g's publisher: Q's fact about g does not count.
    rb = ceremony.init(PUBLIC_GROUP_ADDED)
    rb.emit("info", "qz.group.added", {"group": "g", "cipher": "ryx", "publisher_identity": P,
                                       "added_at": "2026-01-01T00:00:00Z"})
    log = admin_log_of(ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q))
    live = rb.admin_cache()
    assert leaves(live.state()) == leaves(rb.admin_state()) == []
    # Another process of B's, whose admin lines go to a log this runtime
    # does not read, records Q as g's publisher too: only the records kept
    # in the keystore tell.
    other = ceremony.root / "other.yaml"
    other.write_text(ceremony.yaml.read_text().replace(
        "  cipher: ryx\n", "  cipher: ryx\n  admin_log_location: ./.qz/other/admin.ndjson\n", 1))
    before = log.read_bytes()
    done = subprocess.run([sys.executable, "-c", OTHER_PROCESS_RECORD, str(other), Q], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert log.read_bytes() == before and Q in (ceremony.keys / KEPT).read_text()
    # At the live cache's next catch-up Q's fact counts, as in the replay.
    with log.open("a") as f:
        f.write(admin_line(6, "qz.vault.linked", 2, h(7), link("W"), Q))
    assert leaves(live.state()) == leaves(rb.admin_state()) == [("g", 9)]
