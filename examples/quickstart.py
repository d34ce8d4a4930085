"""Quickstart for qz: a new ceremony from nothing, a few events, reading them
back with verification, and what tampering looks like.

Everything happens in a temporary folder that is removed at the end:

    <tmp>/keys/local.private      this device's Ed25519 seed (random, mode 0600)
    <tmp>/keys/index_master.key   the master key of the searchable index tokens
    <tmp>/keys/default.ryx.state  the publisher state of the ryx group "default"
    <tmp>/keys/default.ryx.mykit  this device's own reader kit for that group
    <tmp>/qz.yaml                 the ceremony configuration
    <tmp>/.qz/logs/qz.ndjson      the event log the runtime writes

Run it with `scripts/quickstart` (or `.venv/bin/python examples/quickstart.py`
after a build).
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import tempfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from qz._native import core, ryx

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
BASICS = ("timestamp", "event_type", "level", "did", "sequence", "event_id", "device_identity", "run_id")


def base58btc(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = BASE58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def did_key(seed: bytes) -> str:
    """The did:key of an Ed25519 seed: "z" + base58btc(0xED 0x01 || public key)."""
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return "did:key:z" + base58btc(b"\xed\x01" + public)


def write_secret(path: pathlib.Path, data: bytes) -> None:
    """Creates `path` with mode 0600 from the start (never readable by others)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_ceremony(root: pathlib.Path) -> None:
    keys = root / "keys"
    keys.mkdir(mode=0o700)

    seed = os.urandom(32)
    write_secret(keys / "local.private", seed)
    write_secret(keys / "index_master.key", os.urandom(32))

    # The ryx group "default": mint this device's own reader kit first, then
    # save the state, which now records that leaf as issued.
    state = ryx.PublisherState()
    write_secret(keys / "default.ryx.mykit", state.mint())
    write_secret(keys / "default.ryx.state", state.to_bytes())

    (root / "qz.yaml").write_text(
        "ceremony:\n"
        "  id: quickstart\n"
        "  cipher: ryx\n"
        "keystore:\n"
        "  path: ./keys\n"
        "device:\n"
        f"  device_identity: {did_key(seed)}\n"
        "public_fields: [service, run_id]\n"
        "groups:\n"
        "  default:\n"
        "    cipher: ryx\n"
    )


def show(record: dict) -> str:
    fields = ", ".join(f"{k}={v!r}" for k, v in record.items() if k not in BASICS and not k.startswith("_"))
    return f"  #{record.get('sequence', '?'):<2} {record['event_type']:<16} {record['level']:<8} {fields}"


def show_valid(valid: dict) -> str:
    return " ".join(("ok " if ok else "BAD ") + name for name, ok in valid.items())


def main() -> None:
    # Keep the console for this script's own output (the runtime would
    # otherwise echo every event through its stdout handler).
    os.environ.setdefault("QZ_NO_STDOUT", "1")

    with tempfile.TemporaryDirectory(prefix="qz-quickstart-") as tmp:
        root = pathlib.Path(tmp) / "ceremony"
        root.mkdir()
        make_ceremony(root)
        rt = core.Runtime.init(str(root / "qz.yaml"))
        print(f"ceremony in {root}")
        print(f"device     {rt.did()}")
        print(f"log        {rt.log_path()}\n")

        # Chains run per event type: the sequence counts events of one type.
        line = rt.emit("info", "order.created",
                       {"service": "shop", "order_id": "A-1001", "amount_cents": 4200, "email": "ada@example.com"})
        rt.emit("info", "order.created",
                {"service": "shop", "order_id": "A-1002", "amount_cents": 1999, "email": "alan@example.com"})
        rt.emit("info", "order.paid", {"service": "shop", "order_id": "A-1001", "method": "card"})
        rt.emit("warning", "stock.low", {"service": "warehouse", "sku": "KB-7", "left": 3})
        rt.emit("info", "order.created",
                {"service": "shop", "order_id": "A-1003", "amount_cents": 500, "email": "grace@example.com"})

        envelope = json.loads(line)
        print("one line as stored: public fields in clear, the rest sealed for the group 'default'")
        print("  keys:", ", ".join(envelope))
        print("  default.ciphertext:", envelope["default"]["ciphertext"][:48] + "...\n")

        print("read(): flat records, decrypted with this device's kit")
        for record in rt.read():
            print(show(record))

        print("\nread_with_verify(): signature, row hash and chain of every line")
        for record in rt.read_with_verify():
            print(f"  #{record['sequence']:<2} {record['event_type']:<16} {show_valid(record['_valid'])}")

        # A copy of the whole ceremony in which one public value of the
        # first line was changed after the fact.
        copy = pathlib.Path(tmp) / "tampered"
        shutil.copytree(root, copy)
        log = copy / ".qz" / "logs" / "qz.ndjson"
        log.write_text(log.read_text().replace('"service":"shop"', '"service":"sh0p"', 1))
        tampered = core.Runtime.init(str(copy / "qz.yaml"))
        print("\nsecure_read('forensic') on a copy of the log with one line altered")
        for record in tampered.secure_read("forensic"):
            status = "ok" if "_invalid_reasons" not in record else "FAILED " + ", ".join(record["_invalid_reasons"])
            print(f"  #{record['sequence']:<2} {record['event_type']:<16} {status}")
        try:
            tampered.secure_read("raise")
        except ValueError as e:
            print(f"\nsecure_read('raise') refuses the log:\n  {e}")


if __name__ == "__main__":
    main()
