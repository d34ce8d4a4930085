"""Cost of `Runtime.admin_state()` per admin event next to `Runtime.read`.

One run writes 10,000 admin events (group additions, recipient additions
and revocations, rotations, coupons; every field in the ryx group "default")
into the ceremony's admin log, then measures in the same process:
  - `Runtime.admin_state()`: the whole replay (list the logs, read and
    decrypt every line, order, reduce, fold, build the dicts), per event;
  - `Runtime.read(<admin log>)`: reading, decrypting and flattening the same
    log into Python dicts, per line.
and prints both and their ratio (goal <= 1.2).

    .venv/bin/python bench/admin_state.py [--events N] [--rounds R]
"""

from __future__ import annotations

import pathlib
import tempfile

from emit import bench_arguments, make_runtime, rate


def write_events(rt, events: int) -> None:
    groups = [f"g{i}" for i in range(20)]
    for i in range(events):
        g = groups[i % len(groups)]
        step = i % 10
        if step == 0:
            rt.emit("info", "qz.group.added", {"group": g, "cipher": "ryx", "publisher_identity": rt.did(),
                                               "added_at": "2090-01-01T00:00:00Z"})
        elif step < 6:
            rt.emit("info", "qz.recipient.added", {"group": g, "leaf_index": i % 256, "recipient_identity": None,
                                                   "kit_sha256": "sha256:" + "ab" * 32, "cipher": "ryx"})
        elif step < 8:
            rt.emit("info", "qz.recipient.revoked", {"group": g, "leaf_index": (i - 3) % 256,
                                                     "recipient_identity": None})
        elif step == 8:
            rt.emit("info", "qz.rotation.completed", {"group": g, "cipher": "ryx", "generation": i,
                                                      "previous_kit_sha256": "sha256:" + "cd" * 32,
                                                      "old_pool_size": 8, "new_pool_size": None,
                                                      "rotated_at": "2090-01-01T00:00:00Z"})
        else:
            rt.emit("info", "qz.coupon.issued", {"group": g, "slot": i, "recipient_identity": rt.did(),
                                                 "issued_to": "bench"})


def main() -> None:
    args = bench_arguments(__doc__, 10_000)

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        root = pathlib.Path(tmp) / "ceremony"
        rt = make_runtime(root)
        write_events(rt, args.events)
        admin_log = str(root / ".qz" / "admin" / "admin.ndjson")
        lines = len(rt.read(admin_log))
        state = rt.admin_state()
        assert len(state["groups"]) == args.events // 10 and len(rt.read(admin_log)) >= args.events

        rt.admin_state(), rt.read(admin_log)  # warm-up
        # rate() of one call per round: calls per second of the best round.
        replay = 1 / rate(rt.admin_state, 1, args.rounds) / args.events
        read = 1 / rate(lambda: rt.read(admin_log), 1, args.rounds) / lines

    print(f"admin_state(), per admin event:   {replay * 1e6:8.2f} us")
    print(f"read(<admin log>), per line:      {read * 1e6:8.2f} us")
    print(f"ratio admin_state / read: {replay / read:.2f} (goal <= 1.2)")


if __name__ == "__main__":
    main()
