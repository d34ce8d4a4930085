"""Cost of one `ryx.build_envelope_line` call next to one Ed25519 signature.

Both are measured in the same process, through their Python calls: the
builder with five string fields for one ryx group (encryption, five index
tokens, the row hash and its signature), and one libsodium Ed25519 signature
of a row-hash text through PyNaCl. Prints microseconds per call and the
ratio (goal <= 1.5).

    .venv/bin/python bench/envelope.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import json
import time

from nacl.signing import SigningKey

from qz._native import ryx

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
FIELDS = [
    ["order_id", "A-100042"],
    ["customer", "ada@example.com"],
    ["sku", "KB-7-BLACK"],
    ["status", "created"],
    ["region", "eu-west"],
]


def did_key(public: bytes) -> str:
    n = int.from_bytes(b"\xed\x01" + public, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = BASE58[r] + out
    return "did:key:z" + out


def per_call(fn, calls: int, rounds: int) -> float:
    """Best seconds per call over `rounds` runs of `calls` calls."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - start)
    return best / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    signing_key = SigningKey.generate()
    seed = bytes(signing_key)
    did = did_key(bytes(signing_key.verify_key))
    state = ryx.PublisherState()
    state.mint()
    index_key = bytes(range(32))
    fields_json = json.dumps(FIELDS).encode()
    row_hash = "sha256:" + "ab" * 32
    counter = iter(range(1 << 62))

    def build():
        ryx.build_envelope_line(state, seed, did, index_key, "order.created", "2026-01-01T00:00:00.000000Z",
                                "0190a4c2-7d3e-7b1a-9c55-3f7e2d9a1b00", next(counter), row_hash, "info",
                                fields_json)

    def sign():
        signing_key.sign(row_hash.encode())

    for fn in (build, sign):  # warm-up
        per_call(fn, 1_000, 1)
    sign_s = per_call(sign, args.calls, args.rounds)
    build_s = per_call(build, args.calls, args.rounds)

    print(f"Ed25519 signature (PyNaCl):  {sign_s * 1e6:8.2f} us/call")
    print(f"ryx.build_envelope_line:     {build_s * 1e6:8.2f} us/call")
    print(f"ratio build / signature:     {build_s / sign_s:8.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    main()
