"""AdminStateCache from Python: the fold of a history with reuse and a fork,
the snapshot file it writes, catch-up with encrypted admin events, restarts
in a second process, damaged snapshot files, concurrent writers, and the
class surface."""

import hashlib
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

from qz._native import core

from conftest import Ceremony, did_of, put_secret, signed_line

RFC8032_TEST1_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
D = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"
U64_MAX = 2**64 - 1
RYX_CONFIG = "public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n"
PUBLIC_GROUP_ADDED = "public_fields: [group, cipher, publisher_identity, added_at, run_id]\ngroups: {}\n"


def h(n) -> str:
    return "sha256:" + str(n) * 64


def admin_line(k: int, event_type: str, sequence: int, row_hash: str, fields: dict, did: str = D) -> str:
    line = {
        "device_identity": did,
        "timestamp": f"2026-01-01T00:00:0{k}.000000Z",
        "event_id": f"e{k + 1}",
        "event_type": event_type,
        "sequence": sequence,
        "row_hash": row_hash,
    }
    line.update(fields)
    return json.dumps(line, separators=(",", ":")) + "\n"


def signed(text: str) -> str:
    """A line of admin_line as this device writes it: its row hash the one
    its content gives, with its signature. Only such lines of its own count
    toward whom it records."""
    return json.dumps(signed_line(json.loads(text), RFC8032_TEST1_SEED), separators=(",", ":")) + "\n"


def added(leaf: int, kit: str) -> dict:
    return {"group": "g", "leaf_index": leaf, "recipient_identity": None, "kit_sha256": "sha256:" + kit * 64,
            "cipher": "ryx"}


def snapshot_of(c: Ceremony) -> pathlib.Path:
    return c.root / ".qz" / "admin" / "admin.lkv.json"


def admin_log_of(c: Ceremony) -> pathlib.Path:
    return c.root / ".qz" / "admin" / "admin.ndjson"


def fold_note_of(c: Ceremony) -> pathlib.Path:
    return c.root / ".qz" / "admin" / "admin.lkv.json.fold"


@pytest.fixture
def rfc_ceremony(tmp_path):
    c = Ceremony(tmp_path / "rfc", RFC8032_TEST1_SEED)
    assert c.did == D
    log = admin_log_of(c)
    log.parent.mkdir(parents=True)
    log.write_text(
        admin_line(0, "qz.ceremony.init", 1, h(1), {"ceremony_id": "c1", "cipher": "ryx",
                                                     "created_at": "2026-01-01T00:00:00Z"})
        + admin_line(1, "qz.recipient.added", 1, h(2), added(7, "a"))
        + admin_line(2, "qz.recipient.revoked", 1, h(3), {"group": "g", "leaf_index": 7, "recipient_identity": None})
        + admin_line(3, "qz.recipient.added", 2, h(4), added(7, "b"))
        + admin_line(4, "qz.recipient.added", 2, h(5), added(8, "c"))
    )
    return c


def test_reuse_and_fork_history(rfc_ceremony):
    rt = rfc_ceremony.init()
    cache = rt.admin_cache()
    assert cache.head_conflicts == [
        {"kind": "leaf_reuse_attempt", "group": "g", "leaf_index": 7, "attempted_row_hash": h(4),
         "originally_revoked_at_row_hash": h(3)},
        {"kind": "same_coordinate_fork", "did": D, "event_type": "qz.recipient.added", "sequence": 2,
         "row_hash_a": h(4), "row_hash_b": h(5)},
    ]
    assert [list(c) for c in cache.head_conflicts] == [
        ["kind", "group", "leaf_index", "attempted_row_hash", "originally_revoked_at_row_hash"],
        ["kind", "did", "event_type", "sequence", "row_hash_a", "row_hash_b"],
    ]
    assert cache.head_conflicts is not cache.head_conflicts
    assert cache.diverged() is True
    assert cache.at_offset == 5
    assert cache.head_row_hash == h(5)
    assert [r["leaf_index"] for r in cache.recipients("g")] == [8]
    everyone = cache.recipients("g", include_revoked=True)
    assert [(r["leaf_index"], r["active_status"]) for r in everyone] == [(7, "revoked"), (8, "active")]

    data = snapshot_of(rfc_ceremony).read_bytes()
    assert len(data) == 3711
    assert hashlib.sha256(data).hexdigest() == "8a1474f3fc8f7407e84bb0ac9ac879220a57de93a876bcf2ca897b668be6d448"
    assert stat.S_IMODE(snapshot_of(rfc_ceremony).stat().st_mode) == 0o600


def test_encrypted_admin_events_and_exact_sequences(ceremony):
    ceremony.add_ryx_group("default")
    rt = ceremony.init(RYX_CONFIG)
    cache = rt.admin_cache()
    assert cache.at_offset == 1  # the init event of the fresh ceremony
    assert cache.refresh() == 0
    rt.emit("info", "qz.recipient.added", {"group": "g", "leaf_index": 3, "recipient_identity": "R",
                                           "kit_sha256": "sha256:kit", "cipher": "ryx"})
    rt.emit("info", "app.event", {"a": 1})
    assert b"sha256:kit" not in admin_log_of(ceremony).read_bytes()
    state = cache.state()
    assert list(state) == ["ceremony", "groups", "recipients", "rotations", "coupons", "enrolments", "vault_links"]
    assert state["recipients"][0]["kit_sha256"] == "sha256:kit"
    assert state["recipients"][0]["recipient_identity"] == "R"
    assert cache.refresh() == 0  # state() already counted it
    again = cache.state()
    assert again == state and again is not state
    state["recipients"].clear()
    assert cache.state()["recipients"]

    # Two lines at the last possible sequence number fork there.
    with admin_log_of(ceremony).open("a") as f:
        for n in (8, 9):
            f.write(admin_line(9, "qz.group.added", U64_MAX, h(n), {"group": "x"}))
    assert cache.refresh() == 2
    fork = cache.head_conflicts[-1]
    assert fork["sequence"] == U64_MAX and type(fork["sequence"]) is int
    assert cache.diverged()


SECOND_RUN = textwrap.dedent("""
    import json, sys
    from qz._native import core
    rt = core.Runtime.init(sys.argv[1])
    cache = rt.admin_cache()
    before = {"at_offset": cache.at_offset, "head": cache.head_row_hash, "conflicts": cache.head_conflicts,
              "state": cache.state(), "diverged": cache.diverged()}
    rt.emit("info", "qz.recipient.added", {"group": "g", "leaf_index": 9, "recipient_identity": None,
                                           "kit_sha256": "sha256:new", "cipher": "ryx"})
    grown = cache.refresh()
    print(json.dumps({"before": before, "grown": grown, "conflicts": cache.head_conflicts,
                      "at_offset": cache.at_offset}))
""")


def test_second_process_restores_and_reports_its_fork(ceremony):
    ceremony.add_ryx_group("default")
    rt = ceremony.init(RYX_CONFIG)
    for leaf in (1, 2):
        rt.emit("info", "qz.recipient.added", {"group": "g", "leaf_index": leaf, "recipient_identity": None,
                                               "kit_sha256": f"sha256:{leaf}", "cipher": "ryx"})
    first = rt.admin_cache()
    expected = {"at_offset": first.at_offset, "head": first.head_row_hash, "conflicts": first.head_conflicts,
                "state": first.state(), "diverged": False}
    assert expected["at_offset"] == 3

    log = admin_log_of(ceremony)
    lines = log.read_text().splitlines(keepends=True)
    first_added = json.loads(lines[1])["row_hash"]
    log.write_text(lines[0])
    out = subprocess.run([sys.executable, "-c", SECOND_RUN, str(ceremony.yaml)], check=True, capture_output=True,
                         text=True)
    report = json.loads(out.stdout)
    assert report["before"] == expected
    assert report["grown"] == 1
    assert report["at_offset"] == 4
    (fork,) = report["conflicts"]
    assert fork["kind"] == "same_coordinate_fork" and fork["sequence"] == 1
    assert fork["row_hash_a"] == first_added != fork["row_hash_b"]


@pytest.mark.parametrize("damage", [
    lambda d: json.dumps(d, indent=2)[:300],
    lambda d: b"\xff\xfe".decode("latin-1") + json.dumps(d),
    lambda d: "[]",
    lambda d: json.dumps({**d, "version": 2}),
    lambda d: json.dumps({**d, "version": 1.0}),
    lambda d: json.dumps({**d, "version": "1"}),
    lambda d: json.dumps({**d, "ceremony_id": "other"}),
    lambda d: json.dumps({**d, "state": {k: v for k, v in d["state"].items() if k != "coupons"}}),
    lambda d: json.dumps({**d, "at_offset": d["at_offset"] + 1}),
    lambda d: json.dumps({**d, "head_conflicts": [{"kind": "leaf_reuse_attempt", "group": "g"}]}),
], ids=["truncated", "not-utf8", "array", "version-2", "version-1.0", "version-str", "other-ceremony",
        "state-missing-key", "at-offset-out-of-step", "incomplete-conflict"])
def test_damaged_snapshots_are_rebuilt(rfc_ceremony, damage):
    rt = rfc_ceremony.init()
    good = rt.admin_cache()
    path = snapshot_of(rfc_ceremony)
    original = path.read_bytes()
    text = damage(json.loads(original))
    path.write_bytes(text.encode("latin-1") if text.startswith("\xff") else text.encode())
    rebuilt = rt.admin_cache()
    assert rebuilt.at_offset == good.at_offset
    assert rebuilt.head_conflicts == good.head_conflicts
    assert path.read_bytes() == original


def test_snapshot_unchanged_without_news_and_config_removed(ceremony):
    rt = ceremony.init()
    cache = rt.admin_cache()
    path = snapshot_of(ceremony)
    before = path.stat()
    assert cache.refresh() == 0
    cache.state()
    after = path.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)

    path.unlink()
    ceremony.yaml.unlink()
    with pytest.raises(OSError):
        rt.admin_cache()
    assert not path.exists()


def replaced_by_another_ceremonys(path, original):
    other = path.with_name("other.json")
    other.write_text(json.dumps({**json.loads(original), "ceremony_id": "c2"}, indent=2))
    os.replace(other, path)


def write_in_place(path, data: bytes):
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()
    st = path.stat()  # its times move on, whatever the clock's tick
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


def rewritten_in_place(path, original):
    write_in_place(path, original.replace(b'"c1"', b'"c2"'))


@pytest.mark.parametrize("damage", [
    lambda path, original: path.unlink(),
    replaced_by_another_ceremonys,
    rewritten_in_place,
], ids=["removed", "replaced-by-another-ceremonys", "rewritten-in-place"])
def test_a_snapshot_file_not_the_caches_own_is_written_again(ceremony, damage):
    rt = ceremony.init(PUBLIC_GROUP_ADDED)
    rt.emit("info", "qz.group.added", {"group": "g", "cipher": "ryx", "publisher_identity": "P",
                                       "added_at": "2026-01-01T00:00:00Z"})
    cache = rt.admin_cache()
    path = snapshot_of(ceremony)
    original = path.read_bytes()
    assert json.loads(original)["at_offset"] == 2  # the fresh ceremony's init, then the group
    for call in (cache.state, lambda: cache.recipients("g"), cache.refresh):
        damage(path, original)
        call()
        assert path.read_bytes() == original
    # Its own file it leaves as it is.
    before = path.stat()
    cache.state()
    assert (path.stat().st_ino, path.stat().st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # With the logs gone, a new cache still starts from what the file holds.
    shutil.rmtree(ceremony.root / ".qz" / "logs")
    admin_log_of(ceremony).unlink()
    assert rt.admin_cache().state()["groups"] == cache.state()["groups"] != []


def test_an_admin_log_rewritten_in_place_is_read_again(tmp_path):
    c = Ceremony(tmp_path / "rfc", RFC8032_TEST1_SEED)
    log = admin_log_of(c)
    log.parent.mkdir(parents=True)
    # The groups are another device's, each naming it as their publisher.
    other = "did:key:zOther"
    group = {"cipher": "ryx", "publisher_identity": other, "added_at": "2026-01-01T00:00:00Z"}
    log.write_text(
        admin_line(0, "qz.ceremony.init", 1, h(1), {"ceremony_id": "c1", "cipher": "ryx"})
        + admin_line(1, "qz.group.added", 1, h(2), {"group": "g", **group}, other)
        + admin_line(2, "qz.group.added", 2, h(3), {"group": "h", **group}, other)
    )
    cache = c.init().admin_cache()
    assert not cache.diverged()
    # Another writer's history at the same length: the second line now has
    # another row hash at the same coordinate; the last line is as it was.
    text = log.read_bytes()
    forged = text.replace(h(2).encode(), h(7).encode()).replace(b'"group":"g"', b'"group":"x"')
    assert len(forged) == len(text) and forged.splitlines()[-1] == text.splitlines()[-1]
    write_in_place(log, forged)
    assert cache.refresh() == 1
    assert cache.diverged()
    (fork,) = cache.head_conflicts
    assert (fork["kind"], fork["row_hash_a"], fork["row_hash_b"]) == ("same_coordinate_fork", h(2), h(7))
    assert [g["group"] for g in cache.state()["groups"]] == ["g", "h", "x"]


def test_a_fold_from_the_logs_keeps_the_conflicts_found_before(rfc_ceremony):
    # Beside the history with a reuse and a fork, another device's recipient
    # of g, which counts while g has no known publisher.
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), "did:key:zOther"))
    rt = rfc_ceremony.init()
    cache = rt.admin_cache()
    found = cache.head_conflicts
    assert [c["kind"] for c in found] == ["leaf_reuse_attempt", "same_coordinate_fork"]
    assert [r["leaf_index"] for r in cache.recipients("g")] == [8, 9]

    # The fork's later line leaves the log (another writer rewrote it): the
    # live cache keeps what it applied.
    lines = log.read_text().splitlines(keepends=True)
    log.write_text("".join(line for line in lines if h(5) not in line))
    assert [r["leaf_index"] for r in cache.recipients("g")] == [8, 9]
    # A new cache without the fold note folds what is left: leaf 8 is gone,
    # the fork is still reported. (The records kept of the line go too: they
    # would list this device's leaf 8 still.)
    fold_note_of(rfc_ceremony).unlink()
    (rfc_ceremony.keys / "own-records.jsonl").unlink()
    again = rt.admin_cache()
    assert [r["leaf_index"] for r in again.recipients("g")] == [9]
    assert again.head_conflicts == found and again.diverged()
    assert json.loads(snapshot_of(rfc_ceremony).read_text())["head_conflicts"] == found
    # The live cache folds again when g gets a publisher, which judges the
    # other device's recipient anew: the same, and the conflicts it finds
    # again are not listed twice.
    put_secret(rfc_ceremony.keys / "g.ryx.state", b"publisher key")
    assert cache.recipients("g") == []
    assert cache.head_conflicts == found and cache.diverged()


def test_failed_save_keeps_what_was_applied(ceremony):
    rt = ceremony.init(PUBLIC_GROUP_ADDED)
    cache = rt.admin_cache()
    assert cache.at_offset == 1  # the fresh ceremony's init
    path = snapshot_of(ceremony)
    rt.emit("info", "qz.group.added", {"group": "g", "cipher": "ryx", "publisher_identity": "P",
                                       "added_at": "2026-01-01T00:00:00Z"})
    # A directory in the snapshot's place: the rename fails whoever runs.
    path.unlink()
    path.mkdir()
    with pytest.raises(OSError):
        cache.state()
    assert cache.at_offset == 2
    assert sorted(os.listdir(path.parent)) == ["admin.lkv.json", "admin.ndjson", "admin.ndjson.emit.lock"]
    path.rmdir()
    assert cache.refresh() == 0  # the pending save goes through now
    assert json.loads(path.read_text())["at_offset"] == 2


WRITER = textwrap.dedent("""
    import json, sys, pathlib
    from qz._native import core
    rt = core.Runtime.init(sys.argv[1])
    cache = rt.admin_cache()
    snap = pathlib.Path(sys.argv[2])
    for i in range(150):
        rt.emit("info", "qz.group.added", {"group": f"{sys.argv[3]}{i}", "cipher": "ryx",
                                           "publisher_identity": "P", "added_at": "2026-01-01T00:00:00Z"})
        cache.refresh()
        json.loads(snap.read_text())
""")


def test_two_processes_share_the_snapshot(ceremony):
    ceremony.init(PUBLIC_GROUP_ADDED)
    path = snapshot_of(ceremony)
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(ceremony.yaml), str(path), name],
                              stderr=subprocess.PIPE, text=True) for name in ("a", "b")]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    assert sorted(os.listdir(path.parent)) == ["admin.lkv.json", "admin.ndjson", "admin.ndjson.emit.lock"]
    json.loads(path.read_text())


def test_class_surface(ceremony):
    rt = ceremony.init()
    cache = rt.admin_cache()
    with pytest.raises(TypeError):
        core.AdminStateCache()
    assert core.__all__.index("AdminStateCache") == core.__all__.index("Runtime") + 1
    assert [m for m in vars(core.Runtime) if not m.startswith("__")][-1] == "admin_cache"
    assert core.Runtime.admin_cache.__doc__ == "Construct an `AdminStateCache` backed by this runtime."
    members = [m for m in vars(core.AdminStateCache) if not m.startswith("__")]
    # Methods, then properties, each in their declared order.
    assert members == ["diverged", "refresh", "state", "recipients", "at_offset", "head_row_hash", "head_conflicts"]
    assert core.AdminStateCache.recipients.__text_signature__ == "($self, group, include_revoked=False)"
    assert core.AdminStateCache.__module__ == "qz_core._core"
    for bad in [lambda: cache.recipients(5), lambda: cache.recipients("g", 1), lambda: cache.recipients("g", None),
                lambda: cache.recipients()]:
        with pytest.raises(TypeError):
            bad()
    assert cache.recipients("g") == []


Q = "did:key:zQ"
P = "did:key:zP"


def link(vault: str) -> dict:
    return {"vault_identity": vault, "project_id": "p", "linked_at": "2026-01-01T00:00:00Z"}


# A live cache folds new lines onto its document unless this device's
# publishers changed in a way that would judge folded lines differently;
# each case ends where only a fold from the logs gives the right document.
# (before: lines when the cache is made; after: lines appended before its
# next catch-up.)
PUBLISHER_CHANGES = {
    # Q's fact about "g" counted while g had no publisher; this device then
    # records P as its publisher: Q's fact no longer counts.
    "a folded line's group gets a publisher": (
        [admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q)],
        [signed(admin_line(6, "qz.group.added", 1, h(7), {"group": "g", "cipher": "ryx", "publisher_identity": P,
                                                            "added_at": "2026-01-01T00:00:06Z"}))],
    ),
    # A publisher key arrives with no new admin line: this device now
    # publishes g, and Q's fact about it no longer counts.
    "a publisher key of a folded line's group arrives alone": (
        [admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q)],
        [],
    ),
}


@pytest.mark.parametrize("case", PUBLISHER_CHANGES)
def test_a_publisher_change_leaves_the_live_cache_as_a_new_fold(rfc_ceremony, case):
    before, after = PUBLISHER_CHANGES[case]
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write("".join(before))
    rt = rfc_ceremony.init()
    live = rt.admin_cache()
    assert 9 in [r["leaf_index"] for r in live.recipients("g", include_revoked=True)]
    with log.open("a") as f:
        f.write("".join(after))
    if not after:
        put_secret(rfc_ceremony.keys / "g.hibe.msk", b"master key")
    state = live.state()
    snapshot_of(rfc_ceremony).unlink()
    fresh = rt.admin_cache()
    assert state == fresh.state()
    assert live.head_conflicts == fresh.head_conflicts
    assert 9 not in [r["leaf_index"] for r in live.recipients("g", include_revoked=True)]


def test_a_line_arriving_out_of_replay_order_is_applied_after_the_folded_ones(rfc_ceremony):
    # A new group's publisher changes no earlier judgement; the link that
    # arrives with it sorts before the folded one and still goes after it.
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.vault.linked", 1, h(6), link("V1")))
    rt = rfc_ceremony.init()
    live = rt.admin_cache()
    with log.open("a") as f:
        f.write(admin_line(0, "qz.vault.linked", 1, h(7), link("V0"), Q)
                + admin_line(6, "qz.group.added", 1, h(8), {"group": "n", "cipher": "ryx", "publisher_identity": P,
                                                            "added_at": "2026-01-01T00:00:06Z"}))
    assert live.refresh() == 2
    state = live.state()
    assert [v["vault_identity"] for v in state["vault_links"]] == ["V1", "V0"]
    assert live.head_row_hash == h(8)
    # The next cache starts from what this one applied.
    assert rt.admin_cache().state() == state


def test_a_restored_cache_judges_by_the_publishers_its_folded_lines_record(rfc_ceremony):
    # This device's record of g's publisher was folded before; a cache made
    # from the snapshot passes over applied lines, but not over that record.
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(signed(admin_line(5, "qz.group.added", 1, h(6), {"group": "g", "cipher": "ryx",
                                                                 "publisher_identity": P,
                                                                 "added_at": "2026-01-01T00:00:05Z"})))
    rt = rfc_ceremony.init()
    rt.admin_cache()
    restored = rt.admin_cache()
    with log.open("a") as f:
        f.write(admin_line(6, "qz.recipient.added", 1, h(7), added(9, "d"), Q))
    assert 9 not in [r["leaf_index"] for r in restored.recipients("g", include_revoked=True)]
    state = restored.state()
    snapshot_of(rfc_ceremony).unlink()
    assert state == rt.admin_cache().state()


def test_a_snapshot_of_own_lines_that_left_own_facts_out_is_folded_again(ceremony):
    # Builds before this one left this device's own facts about a group it
    # records another device as publishing out of the fold, and saved that.
    ceremony.add_ryx_group("default")
    rt = ceremony.init("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    rt.emit("info", "qz.group.added", {"group": "ops", "cipher": "ryx", "publisher_identity": "did:key:zPub",
                                       "added_at": "2026-01-01T00:00:01.000000Z"})
    rt.emit("info", "qz.recipient.added", {"group": "ops", "leaf_index": 0, "recipient_identity": "R0",
                                           "kit_sha256": "k0", "cipher": "ryx"})
    want = rt.admin_state()
    rt.admin_cache().state()
    path = snapshot_of(ceremony)
    doc = json.loads(path.read_bytes())
    for key in ("groups", "recipients"):
        doc["state"][key] = [r for r in doc["state"][key] if r["group"] != "ops"]
    path.write_text(json.dumps(doc))
    got = rt.admin_cache().state()
    assert (got["groups"], got["recipients"]) == (want["groups"], want["recipients"])
    assert [r["recipient_identity"] for r in got["recipients"]] == ["R0"]


# ---- nothing applied is forgotten ----

EMITS_ON_A_FOLDED_COORDINATE = textwrap.dedent("""
    import json, sys
    from qz._native import core
    rt = core.Runtime.init(sys.argv[1])
    emit = lambda: rt.emit("info", "qz.group.added", {"group": "g3", "cipher": "ryx", "publisher_identity": "p3",
                                                      "added_at": "2026-01-01T00:00:03Z"})
    if sys.argv[2] == "before":
        emit()
    cache = rt.admin_cache()
    before = [cache.at_offset, [g["group"] for g in cache.state()["groups"]]]
    if sys.argv[2] == "after":
        emit()
    grown = cache.refresh()
    print(json.dumps({"before": before, "grown": grown, "conflicts": cache.head_conflicts,
                      "groups": [g["group"] for g in cache.state()["groups"]]}))
""")


@pytest.mark.parametrize("emitted", ["after", "before"])
def test_a_new_line_keeps_what_only_the_snapshot_held(ceremony, emitted):
    rt = ceremony.init(PUBLIC_GROUP_ADDED)
    for n in (1, 2):
        rt.emit("info", "qz.group.added", {"group": f"g{n}", "cipher": "ryx", "publisher_identity": f"p{n}",
                                           "added_at": f"2026-01-01T00:00:0{n}Z"})
    assert rt.admin_cache().at_offset == 3
    # The admin log keeps only its first line, as a cut leaves it.
    log = admin_log_of(ceremony)
    lines = log.read_text().splitlines(keepends=True)
    g1 = json.loads(lines[1])["row_hash"]
    log.write_text(lines[0])
    # A second process writes g3 where g1 stood, after or before it restores
    # the cache.
    out = subprocess.run([sys.executable, "-c", EMITS_ON_A_FOLDED_COORDINATE, str(ceremony.yaml), emitted],
                         check=True, capture_output=True, text=True)
    report = json.loads(out.stdout)
    if emitted == "after":
        assert report["before"] == [3, ["g1", "g2"]]
        assert report["grown"] == 1
    else:
        assert report["before"] == [4, ["g1", "g2", "g3"]]
    (fork,) = report["conflicts"]
    assert (fork["kind"], fork["event_type"], fork["sequence"]) == ("same_coordinate_fork", "qz.group.added", 1)
    assert fork["row_hash_a"] == g1 != fork["row_hash_b"]
    assert report["groups"] == ["g1", "g2", "g3"]


MAIN_LOG = "  admin_log_location: main_log\n"
ROTATING_MAIN_LOG = ("public_fields: [run_id, group, cipher, publisher_identity, added_at, leaf_index, "
                     "recipient_identity, kit_sha256, vault_identity, project_id, linked_at, peer_identity, "
                     "package_sha256, compiled_at]\ngroups: {}\n")


def rotating_reader(make_ceremony, tmp_path, monkeypatch):
    """Publisher A of "default" and "qz.agents", and B, which keeps its admin
    lines in its main log and wrote six of them (a group, two readers, a
    revocation, a vault link, after its ceremony's init)."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(bytes([0x1A]) * 32), make_ceremony(bytes([0x1B]) * 32)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init("public_fields: [run_id, a, group, leaf_index, recipient_identity, kit_sha256, cipher]\n"
                "groups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n")
    rb = b.init(ROTATING_MAIN_LOG, ceremony_extra=MAIN_LOG)
    rb.emit("info", "qz.group.added", {"group": "ops", "cipher": "ryx", "publisher_identity": b.did,
                                       "added_at": "2026-01-01T00:00:00Z"})
    for leaf in (0, 1):
        rb.emit("info", "qz.recipient.added", {"group": "ops", "leaf_index": leaf, "recipient_identity": f"R{leaf}",
                                               "kit_sha256": f"sha256:{leaf}", "cipher": "ryx"})
    rb.emit("info", "qz.recipient.revoked", {"group": "ops", "leaf_index": 1, "recipient_identity": "R1"})
    rb.emit("info", "qz.vault.linked", link("V"))
    return (a, ra), (b, rb)


def restart_rotating(b):
    """A restart that moves B's main log aside."""
    b.write_config(ROTATING_MAIN_LOG + "handlers:\n  - kind: file\n    rotate_on_init: true\n",
                   ceremony_extra=MAIN_LOG)
    rb = b.init()
    assert b"qz.vault.linked" in b.main_log.with_name("qz.ndjson.1").read_bytes()
    assert b.main_log.read_bytes() == b""
    return rb


def test_lines_the_rotation_moved_aside_stay_in_the_cache(make_ceremony, tmp_path, monkeypatch):
    (a, ra), (b, rb) = rotating_reader(make_ceremony, tmp_path, monkeypatch)
    before = rb.admin_cache()
    want = before.state()
    assert before.at_offset == 6

    # After a restart, a kit bundle arrives from a publisher this device has
    # not recorded yet: the readers it recorded before the rotation still
    # make it no first contact, so it records the publisher first.
    rb = restart_rotating(b)
    live = rb.admin_cache()
    bundle = str(tmp_path / "agent.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], bundle)
    assert rb.absorb(bundle)["legacy_reason"] == f'publisher "{a.did}" is not a known device of this ceremony'
    rb.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": a.did,
                                              "package_sha256": "sha256:" + "0" * 64,
                                              "compiled_at": "2026-01-01T00:00:00Z"})
    assert rb.absorb(bundle)["legacy_status"] == "enrolment_applied"

    # Caches that followed the restart, one restored now, and then one
    # restored from a snapshot that holds the bundle's lines too.
    for cache in (before, live, rb.admin_cache(), "restored again"):
        cache = rb.admin_cache() if cache == "restored again" else cache
        state = cache.state()
        assert [e["peer_identity"] for e in state["enrolments"]] == [a.did, a.did]
        assert {**state, "enrolments": []} == want
        assert cache.at_offset == 9


def test_a_readers_publisher_records_the_rotation_moved_aside_still_count(make_ceremony, tmp_path, monkeypatch):
    # B took A's kits (its records of A as the publisher moved aside with
    # the main log) and A's admin lines, which were judged by them.
    (a, ra), (b, rb) = rotating_reader(make_ceremony, tmp_path, monkeypatch)
    # B knows devices already (its readers): it takes kits only from one it
    # records.
    rb.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": a.did,
                                              "package_sha256": "sha256:" + "0" * 64,
                                              "compiled_at": "2026-01-01T00:00:00Z"})
    bundle, snap = str(tmp_path / "agent.qzpkg"), str(tmp_path / "snap.qzpkg")
    ra.admin_add_agent_runtime(b.did, ["default"], bundle)
    r = rb.absorb(bundle)
    assert r["legacy_status"] == "enrolment_applied", r["legacy_reason"]
    ra.export(snap, "admin_log_snapshot")
    assert rb.absorb(snap)["accepted_count"] > 0
    want = rb.admin_cache().state()
    assert {r["recipient_identity"] for r in want["recipients"] if r["group"] == "default"} == {b.did}

    rb = restart_rotating(b)
    assert rb.admin_cache().state() == want


@pytest.mark.parametrize("note", ["kept", "removed", "not-json", "of-another-snapshot", "mistyped",
                                  "snapshot-rewritten-by-another-build"])
def test_the_fold_note_spares_a_snapshot_of_other_devices_lines_a_fold_from_the_logs(rfc_ceremony, note):
    # Another device's lines beside the history; one of them then leaves the log.
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q)
                + admin_line(6, "qz.vault.linked", 2, h(7), link("V"), Q))
    rt = rfc_ceremony.init()
    want = rt.admin_cache().state()
    path, snapshot = fold_note_of(rfc_ceremony), snapshot_of(rfc_ceremony)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert json.loads(path.read_text())["judged"] == ["g"]
    log.write_text("".join(line for line in log.read_text().splitlines(keepends=True) if h(7) not in line))
    if note == "removed":
        path.unlink()
    elif note == "not-json":
        path.write_text('{"snapshot": ')
    elif note == "of-another-snapshot":
        path.write_text(json.dumps({**json.loads(path.read_text()), "snapshot": h(0)}))
    elif note == "mistyped":
        path.write_text(json.dumps({**json.loads(path.read_text()), "judged": "g"}))
    elif note == "snapshot-rewritten-by-another-build":
        snapshot.write_text(json.dumps(json.loads(snapshot.read_text()), indent=1))

    got = rt.admin_cache().state()
    if note == "kept":
        assert got == want
        return
    # Without a note of its own the snapshot is folded again from the logs:
    # the link that left them is gone, as from a fresh fold.
    assert [v["vault_identity"] for v in got["vault_links"]] == []
    snapshot.unlink()
    path.unlink()
    assert got == rt.admin_cache().state()


def test_the_fold_notes_first_entry_is_the_snapshot_in_place_unless_a_write_stopped_between_the_two(rfc_ceremony):
    # Earlier builds read only the note's first entry: a whole write must
    # put the snapshot in place there, so that they restore it without a
    # fold; only a write stopped after the note names a snapshot not in
    # place there, with the one in place beside it.
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.vault.linked", 1, h(6), link("V"), Q))
    rt = rfc_ceremony.init()
    rt.admin_cache().state()
    note, snapshot = fold_note_of(rfc_ceremony), snapshot_of(rfc_ceremony)

    def in_place() -> str:
        return "sha256:" + hashlib.sha256(snapshot.read_bytes()).hexdigest()

    assert json.loads(note.read_text())["snapshot"] == in_place()
    kept = snapshot.read_bytes()
    with log.open("a") as f:
        f.write(admin_line(6, "qz.vault.linked", 2, h(7), link("W"), Q))
    rt.admin_cache().state()
    written = json.loads(note.read_text())
    assert written["snapshot"] == in_place()
    assert written["previous"]["snapshot"] == "sha256:" + hashlib.sha256(kept).hexdigest()
    # As a kill between the note's rename and the snapshot's leaves them.
    snapshot.write_bytes(kept)
    assert json.loads(note.read_text())["snapshot"] != in_place() == written["previous"]["snapshot"]
    assert [v["vault_identity"] for v in rt.admin_cache().state()["vault_links"]] == ["V", "W"]


def test_a_line_applied_before_its_kit_arrived_stays_as_applied_until_the_logs_are_folded_again(make_ceremony,
                                                                                               tmp_path,
                                                                                               monkeypatch):
    # A seals its admin facts in "default"; B records A, takes A's admin
    # lines, and A's kit only then.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(bytes([0x1A]) * 32), make_ceremony(bytes([0x1B]) * 32)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n")
    rb = b.init("public_fields: [run_id]\ngroups: {}\n")
    reader = did_of(bytes([0x1D]) * 32)
    ra.add_recipient("default", str(tmp_path / "r.ryx.mykit"), reader)
    rb.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": a.did,
                                              "package_sha256": "sha256:" + "0" * 64,
                                              "compiled_at": "2026-01-01T00:00:00Z"})
    snap, kit = str(tmp_path / "snap.qzpkg"), str(tmp_path / "agent.qzpkg")
    ra.export(snap, "admin_log_snapshot")
    assert rb.absorb(snap)["accepted_count"] == 2
    live = rb.admin_cache()
    assert live.state()["recipients"] == rb.admin_state()["recipients"] == []

    ra.admin_add_agent_runtime(b.did, ["default"], kit)
    assert rb.absorb(kit)["legacy_status"] == "enrolment_applied"
    [added_then] = rb.admin_state()["recipients"]
    assert added_then["recipient_identity"] == reader
    # The cache, live or restored, keeps the line as it applied it.
    assert live.state()["recipients"] == rb.admin_cache().state()["recipients"] == []
    # Without its snapshot and note, the next cache folds the logs again.
    snapshot_of(b).unlink()
    fold_note_of(b).unlink()
    assert rb.admin_cache().state() == rb.admin_state()


CACHE_CHILD = r"""
import ctypes, sys
from qz._native import core
shim = ctypes.CDLL(sys.argv[1])
rt = core.Runtime.init(sys.argv[2])
shim.fault_arm(ctypes.c_long(int(sys.argv[4])), int(sys.argv[3]))
try:
    rt.admin_cache()
    outcome = "done"
except OSError:
    outcome = "failed"
print(outcome, shim.fault_seen())
"""


def test_a_cache_write_stopped_at_any_step_keeps_its_snapshot_and_note_together(rfc_ceremony, tmp_path_factory,
                                                                                 tmp_path):
    # Another device's links beside the history; V's line then leaves the
    # log, and only the snapshot (judged by its note) still holds it. W's
    # line arrives: the next catch-up writes the note and the snapshot anew.
    from conftest import build_shim
    from fault_injection import COUNT, ENOSPC, EIO, FAULT_SHIM, KILL

    shim = build_shim(tmp_path_factory, "fault", FAULT_SHIM)
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q)
                + admin_line(6, "qz.vault.linked", 1, h(7), link("V"), Q))
    rt = rfc_ceremony.init()
    rt.admin_cache().state()
    log.write_text("".join(line for line in log.read_text().splitlines(keepends=True) if h(7) not in line))
    with log.open("a") as f:
        f.write(admin_line(7, "qz.vault.linked", 2, h(8), link("W"), Q))
    pristine = tmp_path / "pristine"
    shutil.copytree(rfc_ceremony.root, pristine)

    def run(mode: int, at: int) -> str:
        shutil.rmtree(rfc_ceremony.root)
        shutil.copytree(pristine, rfc_ceremony.root)
        env = dict(os.environ, LD_PRELOAD=shim)
        return subprocess.run([sys.executable, "-c", CACHE_CHILD, shim, str(rfc_ceremony.yaml), str(mode), str(at)],
                              env=env, capture_output=True, text=True, timeout=60).stdout

    counted = run(COUNT, 0)
    assert counted.startswith("done"), counted
    steps = int(counted.split()[1])
    assert steps >= 6  # a note and a snapshot: each written, synced, renamed, its folder synced
    want = rfc_ceremony.init().admin_cache().state()
    assert [v["vault_identity"] for v in want["vault_links"]] == ["V", "W"]
    for mode in (KILL, ENOSPC, EIO):
        for at in range(1, steps + 1):
            run(mode, at)
            # Whatever pair of files the stop left is taken as it is: V,
            # whose line left the log, is still there (a fold of the logs
            # would have lost it).
            assert rfc_ceremony.init().admin_cache().state() == want, (mode, at)


def without_sequence(line: str) -> str:
    v = json.loads(line)
    del v["sequence"]
    return json.dumps(v, separators=(",", ":")) + "\n"


@pytest.mark.parametrize("line", [
    # Q's record naming itself g's publisher counts while g has none...
    admin_line(5, "qz.group.added", 1, h(6), {"group": "g", "cipher": "ryx", "publisher_identity": Q,
                                              "added_at": "2026-01-01T00:00:05Z"}, Q),
    # ...and so does Q's fact about g, also on a line without a sequence.
    without_sequence(admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q)),
])
def test_another_devices_line_is_judged_when_its_group_gets_a_publisher(rfc_ceremony, line):
    with admin_log_of(rfc_ceremony).open("a") as f:
        f.write(line)
    rt = rfc_ceremony.init()
    live = rt.admin_cache()
    counted = live.state()
    assert h(6) in json.loads(snapshot_of(rfc_ceremony).read_text())["_row_hashes"]
    assert json.loads(fold_note_of(rfc_ceremony).read_text())["judged"] == ["g"]
    # This device now publishes g: Q's line no longer counts, in the live
    # cache as in a fold from the logs.
    put_secret(rfc_ceremony.keys / "g.hibe.msk", b"master key")
    state = live.state()
    assert state != counted
    assert Q not in json.dumps(state["groups"]) and 9 not in [r["leaf_index"] for r in state["recipients"]]
    snapshot_of(rfc_ceremony).unlink()
    fold_note_of(rfc_ceremony).unlink()
    assert rt.admin_cache().state() == state


def test_a_cache_write_whose_note_failed_is_done_again_whole(rfc_ceremony):
    log = admin_log_of(rfc_ceremony)
    with log.open("a") as f:
        f.write(admin_line(5, "qz.recipient.added", 1, h(6), added(9, "d"), Q))
    rt = rfc_ceremony.init()
    cache = rt.admin_cache()
    note, snapshot = fold_note_of(rfc_ceremony), snapshot_of(rfc_ceremony)
    before = snapshot.read_bytes()
    with log.open("a") as f:
        f.write(admin_line(6, "qz.vault.linked", 1, h(7), link("W"), Q))
    # A folder in the note's place: its write fails, and the snapshot is
    # not written without it.
    note.unlink()
    note.mkdir()
    with pytest.raises(OSError):
        cache.state()
    assert snapshot.read_bytes() == before
    note.rmdir()
    # The next catch-up brings nothing new and writes both.
    assert cache.refresh() == 0
    text = snapshot.read_text()
    assert h(7) in json.loads(text)["_row_hashes"]
    assert json.loads(note.read_text())["snapshot"] == "sha256:" + hashlib.sha256(text.encode()).hexdigest()
    # The pair is taken as it is: the link stays once its line left the log.
    log.write_text("".join(line for line in log.read_text().splitlines(keepends=True) if h(7) not in line))
    assert [v["vault_identity"] for v in rt.admin_cache().state()["vault_links"]] == ["W"]
