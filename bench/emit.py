"""Emit throughput of qz next to the standard library's logging module.

One run measures, in the same process and the same temporary folder:
  - `Runtime.emit` with one ryx group and five string fields, signed;
  - the same, unsigned (the hash chain stays on);
  - `logging` writing the same five fields as one JSON line per event
    through a `FileHandler`.
and prints events per second and the two ratios to logging's rate.
Goals: signed >= 0.55x, unsigned >= 1.2x.

    .venv/bin/python bench/emit.py [--events N] [--rounds R]
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import pathlib
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from qz._native import core, ryx

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
FIELDS = {
    "order_id": "A-100042",
    "customer": "ada@example.com",
    "sku": "KB-7-BLACK",
    "status": "created",
    "region": "eu-west",
}


def did_key(seed: bytes) -> str:
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    n = int.from_bytes(b"\xed\x01" + public, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = BASE58[r] + out
    return "did:key:z" + out


def write_secret(path: pathlib.Path, data: bytes) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_ceremony(root: pathlib.Path, sign: bool | None = None) -> pathlib.Path:
    """A one-group ryx ceremony with fresh keys under `root`; its yaml path.
    `sign` set writes the ceremony's signing default."""
    keys = root / "keys"
    keys.mkdir(mode=0o700, parents=True)
    seed = os.urandom(32)
    write_secret(keys / "local.private", seed)
    write_secret(keys / "index_master.key", os.urandom(32))
    state = ryx.PublisherState()
    write_secret(keys / "default.ryx.mykit", state.mint())
    write_secret(keys / "default.ryx.state", state.to_bytes())
    signing = "" if sign is None else f"  sign: {'true' if sign else 'false'}\n"
    yaml = root / "qz.yaml"
    yaml.write_text(
        f"ceremony:\n  id: bench\n  cipher: ryx\n{signing}keystore:\n  path: ./keys\n"
        f"device:\n  device_identity: {did_key(seed)}\n"
        "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
    )
    return yaml


def make_runtime(root: pathlib.Path) -> core.Runtime:
    return core.Runtime.init(str(make_ceremony(root)))


class JsonLineFormatter(logging.Formatter):
    """One JSON object per record: time, level, event name and the fields."""

    def format(self, record: logging.LogRecord) -> str:
        return json.dumps({"timestamp": self.formatTime(record), "level": record.levelname,
                           "event_type": record.getMessage(), **record.fields})


def make_logger(path: pathlib.Path) -> logging.Logger:
    handler = logging.FileHandler(path)
    handler.setFormatter(JsonLineFormatter())
    logger = logging.getLogger("bench.emit")
    logger.handlers[:] = [handler]
    logger.setLevel(logging.INFO)
    logger.propagate = False
    return logger


def best_of(fn, rounds: int) -> float:
    """The shortest of `rounds` timed calls of fn: the least disturbed by the machine's load."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def rate(fn, events: int, rounds: int) -> float:
    """Best events per second over `rounds` runs of `events` calls."""
    def run():
        for _ in range(events):
            fn()
    return events / best_of(run, rounds)


def bench_arguments(doc: str, events: int, *, count: str = "events", rounds: int = 5) -> argparse.Namespace:
    """--events (or the --`count` given) and --rounds, and an environment
    without stdout handler or perf tracing."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument(f"--{count}", type=int, default=events)
    parser.add_argument("--rounds", type=int, default=rounds)
    args = parser.parse_args()
    os.environ["QZ_NO_STDOUT"] = "1"
    os.environ.pop("QZ_PERF_TRACE", None)
    return args


def main() -> None:
    args = bench_arguments(__doc__, 20_000)

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        folder = pathlib.Path(tmp)
        rt = make_runtime(folder / "ceremony")
        logger = make_logger(folder / "stdlib.jsonl")

        def qz_signed():
            rt.emit("info", "order.created", FIELDS, sign=True)

        def qz_unsigned():
            rt.emit("info", "order.created", FIELDS, sign=False)

        def stdlib():
            logger.info("order.created", extra={"fields": FIELDS})

        for fn in (qz_signed, qz_unsigned, stdlib):  # warm-up
            rate(fn, 1_000, 1)
        stdlib_rate = rate(stdlib, args.events, args.rounds)
        signed_rate = rate(qz_signed, args.events, args.rounds)
        unsigned_rate = rate(qz_unsigned, args.events, args.rounds)

    print(f"stdlib logging (JSON lines, FileHandler): {stdlib_rate:>10,.0f} events/s")
    print(f"qz emit, signed:                          {signed_rate:>10,.0f} events/s")
    print(f"qz emit, unsigned (chained):              {unsigned_rate:>10,.0f} events/s")
    print(f"ratio signed / stdlib:   {signed_rate / stdlib_rate:.2f}x (goal >= 0.55x)")
    print(f"ratio unsigned / stdlib: {unsigned_rate / stdlib_rate:.2f}x (goal >= 1.2x)")


if __name__ == "__main__":
    main()
