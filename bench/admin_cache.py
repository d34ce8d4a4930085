"""Catch-up cost of the admin state cache next to reading the admin log.

One run, in one temporary folder (one ryx group, the admin fields
encrypted):
  - 10,000 admin events of four types are emitted after the cache was made;
    one `refresh()` then reads, decrypts and folds them and writes the
    snapshot: its time per line, as a ratio to `Runtime.read(<admin log>)`
    per line (goal <= 2);
  - `refresh()` with nothing new, as a ratio to one `os.stat` from Python
    (goal <= 10), and whether the snapshot file was left alone (same inode
    and modification time).

    .venv/bin/python bench/admin_cache.py [--events N] [--rounds R]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import tempfile
import time

from emit import make_runtime


def admin_event(i: int) -> tuple[str, dict]:
    kind = i % 4
    if kind == 0:
        return "qz.group.added", {"group": f"g{i}", "cipher": "ryx", "publisher_identity": "did:key:zP",
                                  "added_at": "2026-01-01T00:00:00Z"}
    if kind == 1:
        return "qz.recipient.added", {"group": "g", "leaf_index": i, "recipient_identity": None,
                                      "kit_sha256": "sha256:" + "ab" * 32, "cipher": "ryx"}
    if kind == 2:
        return "qz.coupon.issued", {"group": "g", "slot": i, "recipient_identity": "did:key:zR", "issued_to": "ops"}
    return "qz.vault.linked", {"vault_identity": f"vault-{i}", "project_id": "p", "linked_at": "2026-01-01T00:00:00Z"}


def best_of(fn, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-calls", type=int, default=20_000)
    args = parser.parse_args()
    os.environ["QZ_NO_STDOUT"] = "1"
    os.environ.pop("QZ_PERF_TRACE", None)

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        root = pathlib.Path(tmp) / "ceremony"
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

    untouched = (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
    print(f"admin lines:                           {lines:>10,}")
    print(f"refresh() catch-up, per line:          {catch_up / lines * 1e6:>10.2f} us")
    print(f"Runtime.read(admin log), per line:     {read / lines * 1e6:>10.2f} us")
    print(f"refresh() with nothing new:            {idle * 1e6:>10.2f} us")
    print(f"os.stat from Python:                   {stat * 1e6:>10.2f} us")
    print(f"ratio catch-up / read:     {catch_up / read:.2f}x (goal <= 2)")
    print(f"ratio idle refresh / stat: {idle / stat:.2f}x (goal <= 10)")
    print(f"snapshot untouched by idle refreshes: {untouched}")


if __name__ == "__main__":
    main()
