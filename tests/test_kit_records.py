"""What an exchange records and who may change a group's keys when the
records are thin: a kit bundle sent to another device records its receiver;
with no recorded publisher only this device may replace a kit; an identical
public file earns its sender nothing; a group's kit counts as held whichever
of its files is here; a snapshot body that is not UTF-8 is refused in the
receipt; a publisher's older package changes no kit; an absorb stopped at any
write completes on a retry."""

from __future__ import annotations

import hashlib
import itertools
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from qz._native import core

from conftest import build_shim, put_secret
from test_export_absorb import _admin_lines, _resign, assert_refused
from test_exchange_trust import A as PAIR_A
from test_exchange_trust import (PUBLISHER, READER, bundle, enrol_anew, foreign, order_lines, publisher_and_newcomer,
                                 publisher_and_reader)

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

# Loaded into a child process, it stops the n-th write or rename (the calls
# that change files) once armed: SIGKILL before it, or the call fails with
# ENOSPC, as on a full file system.
FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

static long at, seen;
static int mode; /* 0 off, 1 kill, 2 ENOSPC, 3 count only */

void fault_arm(long n, int m) { at = n; mode = m; seen = 0; }
long fault_seen(void) { return seen; }

static int fault(void) {
  if (mode == 0) return 0;
  if (++seen != at || mode == 3) return 0;
  if (mode == 1) kill(getpid(), SIGKILL);
  errno = ENOSPC;
  return 1;
}

ssize_t write(int fd, const void *buf, size_t n) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  return fault() ? -1 : real(fd, buf, n);
}
int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return fault() ? -1 : real(from, to);
}
int renameat(int fd1, const char *from, int fd2, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  return fault() ? -1 : real(fd1, from, fd2, to);
}
int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  static int (*real)(int, const char *, int, const char *, unsigned);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return fault() ? -1 : real(fd1, from, fd2, to, flags);
}
"""

ABSORB_CHILD = r"""
import ctypes, sys
from qz._native import core
shim = ctypes.CDLL(sys.argv[1])
rt = core.Runtime.init(sys.argv[2])
shim.fault_arm(ctypes.c_long(int(sys.argv[5])), int(sys.argv[4]))
try:
    receipt = rt.absorb(sys.argv[3])
    outcome = "done" if receipt["legacy_status"] != "rejected" else receipt["legacy_reason"]
except OSError:
    outcome = "failed"
seen = shim.fault_seen()
shim.fault_arm(ctypes.c_long(0), 0)
# The same runtime takes the package again once the disk has room.
again = rt.absorb(sys.argv[3])["legacy_status"] if outcome == "failed" else "-"
print(outcome, seen, again)
"""

KILL, ENOSPC, COUNT = 1, 2, 3


@pytest.fixture(scope="module")
def fault_shim(tmp_path_factory):
    return build_shim(tmp_path_factory, "fault", FAULT_SHIM)


def absorb_in_child(shim: str, c, package: str, mode: int, at: int) -> subprocess.CompletedProcess:
    env = dict(os.environ, LD_PRELOAD=shim)
    return subprocess.run([sys.executable, "-c", ABSORB_CHILD, shim, str(c.yaml), package, str(mode), str(at)],
                          env=env, capture_output=True, text=True, timeout=60)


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
    want = {p.name: p.read_bytes() for p in b.keys.iterdir() if ".previous." not in p.name and p.name[0] != "."}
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
        have = {p.name: p.read_bytes() for p in b.keys.iterdir() if p.name in want}
        assert have == want, (mode, at)
        recorded = [l["group"] for l in _admin_lines(b, b.did)
                    if l["event_type"] == "qz.enrolment.absorbed" and l["package_sha256"] == digest]
        assert recorded == groups, (mode, at)
        if scenario is not hibe_first_delivery:
            assert order_lines(rb, a.main_log)[-1] == (5, "new", None), (mode, at)
    # Recorded, the package is still no replay.
    assert rb.absorb(package)["legacy_status"] == "no_op"
