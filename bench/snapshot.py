"""Cost of an admin-log snapshot exchange per admin event.

One run writes 10,000 admin events into the admin log of runtime A, then
measures in the same process:
  - `A.export(..., "admin_log_snapshot")` followed by `B.absorb(...)` into a
    fresh runtime B of the same ceremony (every line taken: parsed, its row
    hash recomputed, its signature verified, appended), per event;
  - one Ed25519 signature verification through Python `cryptography`
    (over a row-hash text, as absorb verifies it),
and prints both and their ratio (goal <= 1.5).

    .venv/bin/python bench/snapshot.py [--events N] [--rounds R]
"""

from __future__ import annotations

import pathlib
import tempfile
import time
from datetime import datetime, timezone

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from admin_state import write_events
from emit import bench_arguments, make_runtime, rate


def exchange_seconds(a, root: pathlib.Path, rounds: int, events: int) -> float:
    """Best round of export + absorb into a runtime that holds none of the lines."""
    best = float("inf")
    for i in range(rounds):
        b = make_runtime(root / f"b{i}")
        # B takes snapshots only from a device its own records know.
        b.emit("info", "qz.enrolment.compiled", {
            "group": "default", "peer_identity": a.did(), "package_sha256": "sha256:" + "0" * 64,
            "compiled_at": datetime.now(timezone.utc).isoformat(timespec="microseconds"),
        })
        pkg = str(root / f"snap{i}.qzpkg")
        start = time.perf_counter()
        a.export(pkg, "admin_log_snapshot")
        receipt = b.absorb(pkg)
        best = min(best, time.perf_counter() - start)
        assert receipt["accepted_count"] >= events and receipt["legacy_status"] == "", receipt["legacy_reason"]
    return best


def main() -> None:
    args = bench_arguments(__doc__, 10_000)

    key = Ed25519PrivateKey.generate()
    message = b"sha256:" + b"ab" * 32
    signature, public = key.sign(message), key.public_key()

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        root = pathlib.Path(tmp)
        a = make_runtime(root / "a")
        # Both runtimes need one ceremony: make_runtime names it "bench".
        write_events(a, args.events)
        exchange = exchange_seconds(a, root, args.rounds, args.events) / args.events
        verify = 1 / rate(lambda: public.verify(signature, message), 2000, args.rounds)

    print(f"export + absorb, per admin event: {exchange * 1e6:8.2f} us")
    print(f"Ed25519 verify (cryptography):    {verify * 1e6:8.2f} us")
    print(f"ratio exchange / verify: {exchange / verify:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
