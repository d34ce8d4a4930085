"""Cost of the recipient verbs, as a ratio to one Ed25519 signature.

One run measures, in the same process and the same temporary folder:
  - one Ed25519 signature of a row hash text (PyNaCl), the reference;
  - `Runtime.add_recipient`: mint from the state file, write the state and
    the kit (each synced to disk with its directory), rebuild and swap the
    group cipher, emit the signed admin event;
  - `Runtime.revoke_recipient` of each leaf just added, the same way.
and prints the time per call and its ratio to the signature. Report only:
both verbs are bound by the disk syncs (about 40-60x on a local disk).

    .venv/bin/python bench/admin.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import tempfile

from nacl.signing import SigningKey

from emit import make_runtime
from envelope import per_call


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=50, help="adds (and revocations) per round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    # One epoch holds 256 leaves and the device's own kit takes the first.
    if args.calls * args.rounds > 255:
        parser.error("--calls x --rounds must stay within 255 leaves")
    os.environ["QZ_NO_STDOUT"] = "1"
    os.environ.pop("QZ_PERF_TRACE", None)

    key = SigningKey.generate()
    row_hash = ("sha256:" + "ab" * 32).encode()
    sign = per_call(lambda: key.sign(row_hash), 20_000, 5)

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        folder = pathlib.Path(tmp)
        rt = make_runtime(folder / "ceremony")
        kits = folder / "kits"
        added: list[int] = []

        def add() -> None:
            added.append(rt.add_recipient("default", str(kits / f"r{len(added)}.ryx.mykit")))

        to_revoke = iter(added)

        def revoke() -> None:
            rt.revoke_recipient("default", next(to_revoke))

        add_s = per_call(add, args.calls, args.rounds)
        revoke_s = per_call(revoke, args.calls, args.rounds)

    print(f"Ed25519 signature (reference): {sign * 1e6:9.1f} us")
    print(f"add_recipient:                 {add_s * 1e6:9.1f} us  ({add_s / sign:.1f}x a signature)")
    print(f"revoke_recipient:              {revoke_s * 1e6:9.1f} us  ({revoke_s / sign:.1f}x a signature)")


if __name__ == "__main__":
    main()
