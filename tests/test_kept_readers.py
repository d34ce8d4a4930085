"""A publisher keeps its readers when their lines leave its logs: the
roster, the replayed admin state and the admin cache list each reader it
added on its leaf, with its identity and whether it was revoked, from the
records its keystore keeps; a revocation whose record was lost is completed
by its retry; and no package puts records in place of those kept."""

from __future__ import annotations

import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from qz._native import core, ryx

from fault_injection import COUNT, EIO, ENOSPC, FAULT_SHIM, KILL
from conftest import build_shim
from test_exchange_trust import A, B, K, PUBLISHER, READER, S, unknown
from test_export_absorb import _resign

MAIN_LOG = "  admin_log_location: main_log\n"
MOVED = "  admin_log_location: ./.qz/moved/admin.ndjson\n"
ROTATE = "handlers:\n  - kind: file\n    rotate_on_init: true\n"
KEPT = "own-records.jsonl"


class Publisher:
    """A publishes "default" (its admin lines where `extra` puts them) and
    added B and C by their DIDs and N without one; C is revoked."""

    def __init__(self, make_ceremony, tmp_path, monkeypatch, extra: str):
        monkeypatch.setenv("TMPDIR", str(tmp_path))
        self.tmp = tmp_path
        self.extra = extra
        self.a, self.b, self.c = (make_ceremony(x) for x in (A, B, K))
        for g in ("default", "qz.agents"):
            self.a.add_ryx_group(g)
        self.ra = self.a.init(PUBLISHER, ceremony_extra=extra)
        self.rb = self.b.init(READER)
        self.leaf = {who: self.ra.add_recipient("default", str(self.kit(who)), did)
                     for who, did in (("b", self.b.did), ("c", self.c.did), ("n", None))}
        self.ra.revoke_recipient("default", self.leaf["c"])

    def kit(self, who: str) -> pathlib.Path:
        return self.tmp / f"{who}.ryx.mykit"

    def admin_logs(self) -> list:
        """Every file A's admin lines were ever written to, backups included."""
        root = self.a.root / ".qz"
        return sorted(p for p in root.rglob("*.ndjson*") if p.is_file() and not p.name.endswith(".lock"))

    def lines(self, event_type: str, leaf: int) -> int:
        count = 0
        for path in self.admin_logs():
            for text in path.read_text().splitlines():
                v = json.loads(text)
                if v.get("event_type") == event_type and v.get("leaf_index") == leaf:
                    count += 1
        return count

    def opens(self, who: str, line) -> bool:
        ct = base64.b64decode(json.loads(line)["default"]["ciphertext"])
        try:
            ryx.decrypt(self.kit(who).read_bytes(), ct)
            return True
        except ryx.NotEntitled:
            return False


def start_rotating(p: Publisher) -> None:
    """A start that moves A's main log aside, in a process of its own."""
    p.a.write_config(PUBLISHER + ROTATE, ceremony_extra=p.extra)
    subprocess.run([sys.executable, "-c", "import sys; from qz._native import core; core.Runtime.init(sys.argv[1])",
                    str(p.a.yaml)], check=True, timeout=60)
    p.a.write_config(PUBLISHER, ceremony_extra=p.extra)


def leave_by_rotation(p: Publisher):
    start_rotating(p)
    backups = list(p.a.main_log.parent.glob("qz.ndjson.*"))
    assert backups
    for backup in backups:
        backup.unlink()
    return p.a.init()


def leave_by_move(p: Publisher):
    return p.a.init(PUBLISHER, ceremony_extra=MOVED)


def roster(rt, group="default"):
    return [(r["leaf_index"], r["recipient_identity"], r["kit_sha256"], r["minted_at"], r["revoked"], r["revoked_at"])
            for r in rt.recipients(group, True)]


def records(state_recipients, group="default"):
    keys = ("leaf_index", "recipient_identity", "kit_sha256", "minted_at", "active_status", "revoked_at", "retired_at")
    return sorted(tuple(r[k] for k in keys) for r in state_recipients if r["group"] == group)


@pytest.mark.parametrize("extra, leave", [(MAIN_LOG, leave_by_rotation), ("", leave_by_move)],
                         ids=["rotated away", "admin log moved"])
def test_a_publisher_keeps_its_readers_after_their_lines_left(make_ceremony, tmp_path, monkeypatch, extra, leave):
    p = Publisher(make_ceremony, tmp_path, monkeypatch, extra)
    b, c, n = (p.leaf[x] for x in "bcn")
    ra = leave(p)
    # Each reader on its leaf with its identity and state; the records keep
    # no kit digest and no times.
    assert roster(ra) == [(b, p.b.did, None, None, False, None), (n, None, None, None, False, None),
                          (c, p.c.did, None, None, True, None)]
    want = [(b, p.b.did, None, None, "active", None, None), (c, p.c.did, None, None, "revoked", None, None),
            (n, None, None, None, "active", None, None)]
    assert records(ra.admin_state()["recipients"]) == want
    assert records(ra.admin_state("default")["recipients"]) == want
    assert ra.admin_state("qz.agents")["recipients"] == []
    cache = ra.admin_cache()
    assert records(cache.state()["recipients"]) == want
    assert [r["leaf_index"] for r in cache.recipients("default")] == [b, n]
    assert records(cache.recipients("default", True)) == want

    # A reader added now is listed from its line, as ever.
    e = ra.add_recipient("default", str(p.kit("e")), "did:key:zE")
    [entry] = [r for r in ra.recipients("default") if r["leaf_index"] == e]
    assert entry["kit_sha256"].startswith("sha256:") and entry["minted_at"]

    # A revokes B by the leaf listed: B's kit opens no later line, the others' do.
    before = ra.emit("info", "order.created", {"a": 1, "x": "before"})
    ra.revoke_recipient("default", b)
    after = ra.emit("info", "order.created", {"a": 2, "x": "after"})
    assert p.opens("b", before) and not p.opens("b", after) and p.opens("n", after) and p.opens("e", after)
    assert p.lines("qz.recipient.revoked", b) == 1
    assert (b, p.b.did, None, None, True) in [x[:5] for x in roster(ra)]
    for listed in (records(ra.admin_state()["recipients"]), records(cache.state()["recipients"]),
                   records(ra.admin_cache().recipients("default", True))):
        assert (b, p.b.did, None, None, "revoked") in [x[:5] for x in listed]
    # A snapshot's state is what the lines it carries give: readers known
    # from the records alone are not in it.
    manifest, _ = core.qzpkg_read(ra.export(str(tmp_path / "snap.qzpkg"), "admin_log_snapshot"))
    assert [r["leaf_index"] for r in manifest["state"]["recipients"]] == [e]


def test_a_revocation_whose_line_alone_left_the_logs_still_counts(make_ceremony, tmp_path, monkeypatch):
    p = Publisher(make_ceremony, tmp_path, monkeypatch, "")
    ra = p.ra
    before_state, before_roster = records(ra.admin_state()["recipients"]), roster(ra)
    log = p.a.root / ".qz" / "admin" / "admin.ndjson"
    kept = [l for l in log.read_text().splitlines(keepends=True)
            if json.loads(l)["event_type"] != "qz.recipient.revoked"]
    log.write_text("".join(kept))
    ra = p.a.init()
    c = p.leaf["c"]
    # C's record comes from its line (digest and time of minting), its
    # revocation from the records (no time); the others are as they were.
    revoked_at_gone = [r[:5] + (None,) + r[6:] if r[0] == c else r for r in before_state]
    assert [r[5] for r in before_state if r[0] == c] != [None]
    assert records(ra.admin_state()["recipients"]) == revoked_at_gone
    assert records(ra.admin_cache().state()["recipients"]) == revoked_at_gone
    assert roster(ra) == [r[:5] + (None,) if r[0] == c else r for r in before_roster]
    assert [r["leaf_index"] for r in ra.recipients("default")] == [p.leaf["b"], p.leaf["n"]]
    assert [r["leaf_index"] for r in ra.admin_cache().recipients("default")] == [p.leaf["b"], p.leaf["n"]]


@pytest.mark.parametrize("state_put_back", [False, True], ids=["state as revoked", "state from before"])
def test_after_a_rotation_a_leaf_revoked_before_is_not_revoked_again(make_ceremony, tmp_path, monkeypatch,
                                                                     state_put_back):
    p = Publisher(make_ceremony, tmp_path, monkeypatch, MAIN_LOG)
    b = p.leaf["b"]
    old_state = (p.a.keys / "default.ryx.state").read_bytes()
    p.ra.revoke_recipient("default", b)
    start_rotating(p)
    if state_put_back:
        # A keystore put back from a copy made before the revocation.
        (p.a.keys / "default.ryx.state").write_bytes(old_state)
    ra = p.a.init()
    assert b not in [r["leaf_index"] for r in ra.recipients("default")]
    ra.revoke_recipient("default", b)
    assert p.lines("qz.recipient.revoked", b) == 1
    assert not p.opens("b", ra.emit("info", "order.created", {"a": 1, "x": "after"}))
    assert (b, p.b.did, None, None, True, None) in roster(ra)


REVOKE_CHILD = r"""
import ctypes, pathlib, shutil, sys
from qz._native import core
shim = ctypes.CDLL(sys.argv[1])
rt = core.Runtime.init(sys.argv[2])
leaf = int(sys.argv[5])
shim.fault_arm(ctypes.c_long(int(sys.argv[4])), int(sys.argv[3]))
try:
    rt.revoke_recipient("default", leaf)
    outcome = "done"
except OSError:
    outcome = "failed"
seen = shim.fault_seen()
shim.fault_arm(ctypes.c_long(0), 0)
# What the failure left, then the same runtime tries again once the disk
# has room.
root = pathlib.Path(sys.argv[2]).parent
shutil.copytree(root / ".qz" / "admin", root / "left", ignore_dangling_symlinks=True)
shutil.copy(root / "keys" / "own-records.jsonl", root / "left")
if outcome == "failed":
    rt.revoke_recipient("default", leaf)
print(outcome, seen)
"""


def revoked_lines(folder: pathlib.Path, leaf: int) -> int:
    """The revocations of `leaf` in the admin log in `folder`."""
    lines = (json.loads(l) for l in (folder / "admin.ndjson").read_text().splitlines() if "qz.recipient.revoked" in l)
    return sum(1 for v in lines if v["leaf_index"] == leaf)


def kept_revoked(folder: pathlib.Path, leaf: int) -> bool:
    return any(json.loads(l) == {"kind": "revoked", "group": "default", "leaf": leaf}
               for l in (folder / KEPT).read_text().splitlines()[1:])


def test_a_revocation_stopped_at_any_write_is_completed_by_its_retry(tmp_path_factory, make_ceremony, tmp_path,
                                                                     monkeypatch):
    shim = build_shim(tmp_path_factory, "fault", FAULT_SHIM)
    p = Publisher(make_ceremony, tmp_path, monkeypatch, "")
    b = p.leaf["b"]
    # B is known to A as its reader: A takes its snapshot until it revokes B.
    p.rb.emit("info", "app.note", {"a": 1})
    snap = p.rb.export(str(tmp_path / "b.qzpkg"), "admin_log_snapshot")
    pristine = tmp_path / "pristine"
    shutil.copytree(p.a.root, pristine, symlinks=True)
    assert core.Runtime.init(str(pristine / "qz.yaml")).absorb(snap)["legacy_reason"] == ""
    shutil.rmtree(pristine)
    shutil.copytree(p.a.root, pristine, symlinks=True)

    def run(root: pathlib.Path, mode: int, at: int) -> str:
        shutil.copytree(pristine, root, symlinks=True)
        env = dict(os.environ, LD_PRELOAD=shim)
        done = subprocess.run([sys.executable, "-c", REVOKE_CHILD, shim, str(root / "qz.yaml"), str(mode), str(at),
                               str(b)], env=env, capture_output=True, text=True, timeout=60)
        return done.stdout

    def records(root: pathlib.Path) -> set:
        # A journal: what counts is the records it holds, not their order.
        return set((root / "keys" / KEPT).read_bytes().splitlines())

    def refused_once_the_lines_left(root: pathlib.Path) -> str:
        (root / ".qz" / "admin" / "admin.ndjson").unlink()
        return core.Runtime.init(str(root / "qz.yaml")).absorb(snap)["legacy_reason"]

    clean = tmp_path / "clean"
    counted = run(clean, COUNT, 0)
    assert counted.startswith("done"), counted
    steps = int(counted.split()[1])
    want = records(clean)
    assert revoked_lines(clean / ".qz" / "admin", b) == 1 and kept_revoked(clean / "keys", b)
    assert refused_once_the_lines_left(clean) == unknown(p.b.did)
    line_without_record = set()
    for mode in (KILL, ENOSPC, EIO):
        for at in range(1, steps + 1):
            root = tmp_path / f"run-{mode}-{at}"
            out = run(root, mode, at)
            if mode == KILL:
                assert out == "", (at, out)
                log_folder, records_folder = root / ".qz" / "admin", root / "keys"
            else:
                assert out.split()[0] in ("done", "failed"), (mode, at, out)
                log_folder = records_folder = root / "left"
            if revoked_lines(log_folder, b) == 1 and not kept_revoked(records_folder, b):
                line_without_record.add(mode)
            if mode == KILL:
                core.Runtime.init(str(root / "qz.yaml")).revoke_recipient("default", b)
            assert records(root) == want, (mode, at)
            assert revoked_lines(root / ".qz" / "admin", b) == 1, (mode, at)
            assert refused_once_the_lines_left(root) == unknown(p.b.did), (mode, at)
    # The stop hit the record of a line written, for each way of failing.
    assert line_without_record == {KILL, ENOSPC, EIO}


def test_no_package_puts_records_in_place_of_those_kept(make_ceremony, tmp_path, monkeypatch):
    p = Publisher(make_ceremony, tmp_path, monkeypatch, "")
    # B took A's kit for "default"; its records name A.
    bundle_from_a = p.ra.export(str(tmp_path / "to-b.qzpkg"), "kit_bundle", to_did=p.b.did, groups=["default"])
    rb = p.b.init()
    assert rb.absorb(bundle_from_a)["legacy_status"] == "enrolment_applied"
    path = p.b.keys / KEPT
    kept = path.read_bytes()
    assert p.a.did.encode() in kept
    # Records that would make stranger S B's publisher and a known peer.
    s = make_ceremony(S)
    forged_records = ('{"own_records":1,"device":"%s"}\n{"kind":"publisher","group":"default","did":"%s"}\n'
                      '{"kind":"peer","did":"%s"}\n' % (p.b.did, s.did, s.did)).encode()

    packages = {}
    for kind in ("kit_bundle", "full_keystore", "project_seed"):
        out = str(tmp_path / f"{kind}.qzpkg")
        rb.export(out, kind, to_did=p.b.did, confirm_includes_secrets=kind != "kit_bundle")
        packages[kind] = core.qzpkg_read(out)
        assert not [m for m in packages[kind][1] if KEPT in m], kind
        # The round trip leaves the records as they were.
        assert rb.absorb(out)["legacy_status"] != "rejected", kind
        assert path.read_bytes() == kept, kind

    # B's own packages, and one of A's bringing a group B lacks: the latter's
    # absorb adds B's records of it, and nothing else changes the file.
    forged = [(kind, member, packages[kind], B) for kind, member in
              (("full_keystore", "body/"), ("project_seed", "body/keys/"), ("project_seed", "body/"),
               ("kit_bundle", "body/"))]
    agents = p.ra.export(str(tmp_path / "agents.qzpkg"), "kit_bundle", to_did=p.b.did, groups=["qz.agents"])
    forged.append(("kit_bundle", "body/", core.qzpkg_read(agents), A))
    replaced = []
    for kind, member, (manifest, body), seed in forged:
        out = str(tmp_path / f"forged-{kind}.qzpkg")
        core.qzpkg_write(out, _resign(manifest, seed), {**body, member + KEPT: forged_records})
        before = path.read_bytes()
        status = rb.absorb(out)["legacy_status"]
        assert status != "rejected" and (seed == B or status == "enrolment_applied"), (kind, member, status)
        after = path.read_bytes()
        if not after.startswith(before) or s.did.encode() in after or (seed == B and after != before):
            replaced.append((kind, member))
            path.write_bytes(before)
    assert replaced == []
    assert (p.b.keys / "qz.agents.ryx.mykit").exists()
    # S is still nobody to B.
    rs = s.init(READER)
    rs.emit("info", "app.note", {"a": 1})
    r = p.b.init().absorb(rs.export(str(tmp_path / "s.qzpkg"), "admin_log_snapshot"))
    assert r["legacy_reason"] == unknown(s.did)
