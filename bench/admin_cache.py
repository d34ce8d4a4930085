"""Cost of the admin state cache next to references measured in the same run.

One run, in temporary folders (one ryx group, the admin fields encrypted):
  - construction: --lines admin events of four types are emitted and a
    cache is made once (it writes "admin.lkv.json"); `rt.admin_cache()` is
    then timed with nothing new in the logs, as a ratio to Python's
    `json.loads` of that snapshot file (goal <= 4);
  - construction as the history grows, at --small and --lines admin
    lines: own lines of the mix above, own lines that are all
    "qz.group.added", and a publisher and its reader that each write half
    and exchange snapshots both ways (the reader's cache): each as a ratio
    to `json.loads` of its snapshot (goal <= 4) and to `rt.admin_state()`
    (goal < 1), and the json.loads ratio at --lines over the one at --small
    (goal <= 1.25);
  - construction holding another device's lines: a reader took its
    publisher's agent bundle, then an admin-log snapshot of --lines admin
    events of the publisher; the reader's `rt.admin_cache()` with nothing
    new, as a ratio to `json.loads` of its snapshot (goal <= 4) and to its
    `rt.admin_state()` (goal < 1);
  - catch-up: --events more admin events are emitted after caches were
    made; one `refresh()` then reads, decrypts and folds them and writes the
    snapshot: its time per line, as a ratio to `Runtime.read(<admin log>)`
    per line (goal <= 4);
  - `refresh()` with nothing new, as a ratio to one `os.stat` from Python
    (goal <= 10), and whether the snapshot file was left alone (same inode
    and modification time);
  - hash flooding: names that all collide under the C++ standard library's
    string hash (libstdc++'s murmur hash with its fixed seed, which anyone
    can compute), next to random names of the same length:
      - a snapshot holding --links vault links, whose vault identities
        collide or not: `rt.admin_cache().state()` (goal: colliding <= 2x
        random);
      - one event of --fields field names, colliding or not: `read()` of
        the log holding it (goal: colliding <= 2x random).

    .venv/bin/python bench/admin_cache.py [--lines N] [--small N] [--events N] [--links N] [--fields N] [--rounds R]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import tempfile

from emit import best_of, did_key, make_ceremony, make_runtime, write_secret
from qz._native import core, ryx

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from std_hash_collisions import colliding_names, random_names, std_hash  # noqa: E402

# ---- measuring ----


def admin_event(i: int, publisher: str = "did:key:zP") -> tuple[str, dict]:
    kind = i % 4
    if kind == 0:
        return "qz.group.added", {"group": f"g{i}", "cipher": "ryx", "publisher_identity": publisher,
                                  "added_at": "2026-01-01T00:00:00Z"}
    if kind == 1:
        return "qz.recipient.added", {"group": "g", "leaf_index": i, "recipient_identity": None,
                                      "kit_sha256": "sha256:" + "ab" * 32, "cipher": "ryx"}
    if kind == 2:
        return "qz.coupon.issued", {"group": "g", "slot": i, "recipient_identity": "did:key:zR", "issued_to": "ops"}
    return "qz.vault.linked", {"vault_identity": f"vault-{i}", "project_id": "p", "linked_at": "2026-01-01T00:00:00Z"}


def group_added(i: int, publisher: str = "did:key:zP") -> tuple[str, dict]:
    return "qz.group.added", {"group": f"g{i}", "cipher": "ryx", "publisher_identity": publisher,
                              "added_at": "2026-01-01T00:00:00Z"}


def construction(tmp: pathlib.Path, lines: int, rounds: int, event=admin_event,
                 name: str = "construction") -> tuple[float, float, int, float]:
    """(construction, json.loads of the snapshot, snapshot bytes, admin_state())
    of a cache of `lines` own admin lines made by `event`."""
    root = tmp / name
    rt = make_runtime(root)
    for i in range(lines):
        rt.emit("info", *event(i))
    return measured(rt, root, rounds)


def measured(rt: core.Runtime, root: pathlib.Path, rounds: int) -> tuple[float, float, int, float]:
    """(rt.admin_cache() with nothing new, json.loads of its snapshot, the
    snapshot's bytes, rt.admin_state())."""
    snapshot = root / ".qz" / "admin" / "admin.lkv.json"
    rt.admin_cache()
    text = snapshot.read_text()
    build = best_of(rt.admin_cache, rounds)
    loads = best_of(lambda: json.loads(text), rounds)
    replay = best_of(rt.admin_state, rounds)
    assert snapshot.read_text() == text
    return build, loads, len(text.encode()), replay


def exchanging_both_ways(tmp: pathlib.Path, lines: int, rounds: int) -> tuple[float, float, int, float]:
    """A publisher and its reader each write half of `lines` admin lines and
    take each other's admin-log snapshot; the measures of the reader's cache
    (it holds both devices' lines, the publisher's sealed)."""
    b, root = reader_of_a_publisher(tmp, lines // 2, own_lines=lines - lines // 2)
    return measured(b, root, rounds)


def reader_of_a_publisher(tmp: pathlib.Path, lines: int, own_lines: int = 0) -> tuple[core.Runtime, pathlib.Path]:
    """A reader (no groups of its own) that took its publisher's agent bundle
    and then a snapshot of the publisher's `lines` admin events; with
    `own_lines`, the reader writes as many of its own, and the publisher
    takes the reader's snapshot too. The reader's runtime and folder."""
    a_root, b_root = tmp / "publisher", tmp / "reader"
    a_yaml = make_ceremony(a_root)
    state = ryx.PublisherState()
    write_secret(a_root / "keys" / "qz.agents.ryx.mykit", state.mint())
    write_secret(a_root / "keys" / "qz.agents.ryx.state", state.to_bytes())
    a_yaml.write_text(a_yaml.read_text() + "  qz.agents:\n    cipher: ryx\n")
    a = core.Runtime.init(str(a_yaml))
    keys = b_root / "keys"
    keys.mkdir(mode=0o700, parents=True)
    seed = os.urandom(32)
    write_secret(keys / "local.private", seed)
    write_secret(keys / "index_master.key", os.urandom(32))
    b_yaml = b_root / "qz.yaml"
    b_yaml.write_text("ceremony:\n  id: bench\n  cipher: ryx\nkeystore:\n  path: ./keys\n"
                      f"device:\n  device_identity: {did_key(seed)}\npublic_fields: [run_id]\ngroups: {{}}\n")
    b = core.Runtime.init(str(b_yaml))
    agent = str(tmp / "agent.qzpkg")
    a.admin_add_agent_runtime(b.did(), ["default"], agent)
    assert b.absorb(agent)["legacy_status"] == "enrolment_applied"
    for i in range(lines):
        a.emit("info", *admin_event(i, a.did()))
    snap = str(tmp / "snapshot.qzpkg")
    a.export(snap, "admin_log_snapshot")
    receipt = b.absorb(snap)
    assert receipt["accepted_count"] >= lines, receipt
    if own_lines:
        for i in range(own_lines):
            b.emit("info", *admin_event(i, b.did()))
        back = str(tmp / "reader-snapshot.qzpkg")
        b.export(back, "admin_log_snapshot")
        assert a.absorb(back)["accepted_count"] >= own_lines
        # And once more the other way: each holds the other's lines.
        a.emit("info", *admin_event(lines, a.did()))
        a.export(snap, "admin_log_snapshot")
        assert b.absorb(snap)["accepted_count"] >= 1
    return b, b_root


def reader_construction(tmp: pathlib.Path, lines: int, rounds: int) -> tuple[float, float, float, int]:
    """(construction, json.loads of the snapshot, admin_state(), snapshot bytes)
    of the reader of reader_of_a_publisher."""
    b, root = reader_of_a_publisher(tmp / "reader-of-a-publisher", lines)
    snapshot = root / ".qz" / "admin" / "admin.lkv.json"
    b.admin_cache()
    text = snapshot.read_text()
    assert len(json.loads(text)["clock"]) == 2  # its own lines and its publisher's
    build = best_of(b.admin_cache, rounds)
    loads = best_of(lambda: json.loads(text), rounds)
    replay = best_of(b.admin_state, rounds)
    assert snapshot.read_text() == text
    return build, loads, replay, len(text.encode())


def flooded_cache(tmp: pathlib.Path, vaults: list[str], rounds: int) -> float:
    """Construction and state() of a cache whose snapshot holds one link per
    vault identity."""
    root = pathlib.Path(tempfile.mkdtemp(dir=tmp))
    rt = make_runtime(root)
    snapshot = root / ".qz" / "admin" / "admin.lkv.json"
    rt.admin_cache()
    doc = json.loads(snapshot.read_text())
    doc["state"]["vault_links"] = [
        {"vault_identity": v, "project_id": "p", "linked_at": "2026-01-01T00:00:00Z", "unlinked_at": None}
        for v in vaults
    ]
    text = json.dumps(doc, indent=2)
    snapshot.write_text(text)
    took = best_of(lambda: rt.admin_cache().state(), rounds)
    assert len(rt.admin_cache().state()["vault_links"]) == len(vaults)
    return took


def flooded_read(tmp: pathlib.Path, names: list[str], rounds: int) -> float:
    """read() of a log holding one event with these field names."""
    root = pathlib.Path(tempfile.mkdtemp(dir=tmp))
    rt = make_runtime(root)
    rt.emit("info", "bench.wide", {name: i for i, name in enumerate(names)})
    log = next(iter((root).glob("**/*.ndjson")), None)
    assert log is not None
    took = best_of(rt.read, rounds)
    assert len(rt.read()[-1]) >= len(names)
    return took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=32_000)
    parser.add_argument("--small", type=int, default=2_000, help="the smaller history of the growth cases")
    parser.add_argument("--events", type=int, default=10_000)
    parser.add_argument("--links", type=int, default=20_000)
    parser.add_argument("--fields", type=int, default=60_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-calls", type=int, default=20_000)
    args = parser.parse_args()
    os.environ["QZ_NO_STDOUT"] = "1"
    os.environ.pop("QZ_PERF_TRACE", None)

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp_name:
        tmp = pathlib.Path(tmp_name)
        build, loads, snapshot_bytes, _ = construction(tmp, args.lines, args.rounds)
        r_build, r_loads, r_replay, r_bytes = reader_construction(tmp, args.lines, args.rounds)
        # Construction as the history grows: own lines of the mix above, own
        # lines that all record a publisher, and two devices that exchange
        # snapshots both ways, each at the small and the large size.
        growth = {}
        # The small history is timed over more rounds: its times are short.
        for label, make in (("own lines, mixed", lambda n, d, r: construction(d, n, r)),
                            ("own qz.group.added", lambda n, d, r: construction(d, n, r, group_added)),
                            ("exchanged both ways", lambda n, d, r: exchanging_both_ways(d, n, r))):
            growth[label] = []
            for n, rounds in ((args.small, args.rounds * 10), (args.lines, args.rounds)):
                g_build, g_loads, _, g_replay = make(n, tmp / f"{label.replace(' ', '-')}-{n}", rounds)
                growth[label].append((n, g_build, g_loads, g_replay))

        root = tmp / "catch-up"
        rt = make_runtime(root)
        admin_log = root / ".qz" / "admin" / "admin.ndjson"
        snapshot = root / ".qz" / "admin" / "admin.lkv.json"
        # Each round folds the same lines into a fresh cache (a fresh
        # snapshot file too), so every round catches up all of them.
        caches = []
        for _ in range(args.rounds):
            snapshot.unlink(missing_ok=True)
            caches.append(rt.admin_cache())
        for i in range(args.events):
            rt.emit("info", *admin_event(i))
        lines = sum(1 for _ in admin_log.open())

        pending = iter(caches)
        catch_up = best_of(lambda: next(pending).refresh(), args.rounds)
        read = best_of(lambda: rt.read(str(admin_log)), args.rounds)
        cache = caches[-1]
        assert cache.at_offset == lines, (cache.at_offset, lines)

        before = snapshot.stat()
        idle = best_of(lambda: [cache.refresh() for _ in range(args.idle_calls)], args.rounds) / args.idle_calls
        stat = best_of(lambda: [os.stat(admin_log) for _ in range(args.idle_calls)], args.rounds) / args.idle_calls
        after = snapshot.stat()

        bad_vaults = colliding_names(args.links, "vault-id")
        good_vaults = random_names(args.links, "vault-id")
        assert len({std_hash(v.encode()) for v in bad_vaults}) == 1 and len(set(bad_vaults)) == args.links
        links_bad = flooded_cache(tmp, bad_vaults, args.rounds)
        links_good = flooded_cache(tmp, good_vaults, args.rounds)

        bad_fields = colliding_names(args.fields, "field-00")
        good_fields = random_names(args.fields, "field-00")
        fields_bad = flooded_read(tmp, bad_fields, args.rounds)
        fields_good = flooded_read(tmp, good_fields, args.rounds)

    untouched = (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
    print(f"admin lines at construction:           {args.lines:>10,}")
    print(f"admin.lkv.json:                        {snapshot_bytes / 1e6:>10.2f} MB")
    print(f"rt.admin_cache(), nothing new:         {build * 1e3:>10.2f} ms")
    print(f"json.loads(admin.lkv.json):            {loads * 1e3:>10.2f} ms")
    print(f"reader's admin.lkv.json:               {r_bytes / 1e6:>10.2f} MB")
    print(f"reader's rt.admin_cache(), nothing new: {r_build * 1e3:>9.2f} ms")
    print(f"json.loads(reader's admin.lkv.json):   {r_loads * 1e3:>10.2f} ms")
    print(f"reader's rt.admin_state():             {r_replay * 1e3:>10.2f} ms")
    print(f"admin lines caught up:                 {lines:>10,}")
    print(f"refresh() catch-up, per line:          {catch_up / lines * 1e6:>10.2f} us")
    print(f"Runtime.read(admin log), per line:     {read / lines * 1e6:>10.2f} us")
    print(f"refresh() with nothing new:            {idle * 1e6:>10.2f} us")
    print(f"os.stat from Python:                   {stat * 1e6:>10.2f} us")
    print(f"admin_cache().state(), {args.links:,} links: colliding {links_bad * 1e3:.1f} ms, "
          f"random {links_good * 1e3:.1f} ms")
    print(f"read(), one event of {args.fields:,} fields: colliding {fields_bad * 1e3:.1f} ms, "
          f"random {fields_good * 1e3:.1f} ms")
    for label, rows in growth.items():
        for n, g_build, g_loads, g_replay in rows:
            print(f"{label}, {n:,} lines: construction {g_build * 1e3:.1f} ms, json.loads {g_loads * 1e3:.1f} ms, "
                  f"admin_state() {g_replay * 1e3:.1f} ms")
    print(f"ratio construction / json.loads:      {build / loads:.2f}x (goal <= 4)")
    print(f"ratio reader's construction / json.loads:   {r_build / r_loads:.2f}x (goal <= 4)")
    print(f"ratio reader's construction / admin_state(): {r_build / r_replay:.2f}x (goal < 1)")
    print(f"ratio catch-up / read:                {catch_up / read:.2f}x (goal <= 4)")
    print(f"ratio idle refresh / stat:            {idle / stat:.2f}x (goal <= 10)")
    print(f"ratio colliding / random vault links: {links_bad / links_good:.2f}x (goal <= 2)")
    print(f"ratio colliding / random field names: {fields_bad / fields_good:.2f}x (goal <= 2)")
    for label, rows in growth.items():
        (n0, b0, l0, r0), (n1, b1, l1, r1) = rows
        print(f"ratio {label} construction / json.loads: {b0 / l0:.2f}x at {n0:,}, {b1 / l1:.2f}x at {n1:,} "
              f"(goal <= 4 each); growth {b1 / l1 / (b0 / l0):.2f}x (goal <= 1.25)")
        print(f"ratio {label} construction / admin_state(): {b0 / r0:.2f}x at {n0:,}, {b1 / r1:.2f}x at {n1:,} "
              f"(goal < 1)")
    print(f"snapshot untouched by idle refreshes: {untouched}")


if __name__ == "__main__":
    main()
