"""Shared fixtures: ceremonies built from scratch in a temporary folder.

A ceremony folder holds "qz.yaml" and "keys/" (the device seed in
"local.private", "index_master.key", and per ryx group its publisher state
and the device's own reader kit), exactly as an installation lays it out.
"""

from __future__ import annotations

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from qz import _native

ZERO_SEED_DID = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def did_of(seed: bytes) -> str:
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return "did:key:z" + b58encode(b"\xed\x01" + public)


def signed_line(line: dict, seed: bytes) -> dict:
    """`line` (public members of scalar values only, no group) with the row
    hash its content gives and the signature of `seed`'s key over it, as a
    writer holding that key writes it."""
    header = ("device_identity", "timestamp", "event_id", "event_type", "level", "prev_hash")
    members = ("device_identity", "timestamp", "event_id", "event_type", "level", "sequence", "prev_hash",
               "row_hash", "signature")

    def text(v) -> str:
        return v if isinstance(v, str) else {None: "None", True: "True", False: "False"}.get(v, str(v))

    feed = b"".join(line.get(k, "").encode() + b"\0" for k in header)
    for name in sorted((k for k in line if k not in members), key=str.encode):
        feed += name.encode() + b"=" + text(line[name]).encode() + b"\0"
    row_hash = "sha256:" + hashlib.sha256(feed).hexdigest()
    signature = Ed25519PrivateKey.from_private_bytes(seed).sign(row_hash.encode())
    return {**line, "row_hash": row_hash, "signature": base64.urlsafe_b64encode(signature).rstrip(b"=").decode()}


def put_secret(path: pathlib.Path, data: bytes) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def best_of(fn, rounds: int) -> float:
    """The shortest of `rounds` timed calls of fn: the least disturbed by the machine's load."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def build_shim(tmp_path_factory, name: str, source: str) -> str:
    """The C source `source` built as a shared object for LD_PRELOAD; skips
    the test without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / f"{name}.c").write_text(source)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(folder / f"{name}.so"), str(folder / f"{name}.c"), "-ldl"],
                   check=True)
    return str(folder / f"{name}.so")


class Ceremony:
    """A ceremony folder; `write_config` adds everything after the device block."""

    def __init__(self, root: pathlib.Path, seed: bytes = bytes(32)):
        self.root = root
        self.keys = root / "keys"
        self.keys.mkdir(parents=True)
        put_secret(self.keys / "local.private", seed)
        put_secret(self.keys / "index_master.key", b"\x42" * 32)
        self.did = did_of(seed)
        self.yaml = root / "qz.yaml"
        self.main_log = root / ".qz" / "logs" / "qz.ndjson"

    def add_ryx_group(self, group: str, *, own_kit: bool = True) -> bytes:
        state = _native.ryx.PublisherState()
        kit = state.mint()
        if own_kit:
            put_secret(self.keys / f"{group}.ryx.mykit", kit)
        put_secret(self.keys / f"{group}.ryx.state", state.to_bytes())
        return kit

    def write_config(self, rest: str = "public_fields: [a, run_id]\ngroups: {}\n", ceremony_extra: str = "") -> str:
        self.yaml.write_text(
            "ceremony:\n  id: c1\n  cipher: ryx\n" + ceremony_extra + "keystore:\n  path: ./keys\n"
            f"device:\n  device_identity: {self.did}\n" + rest
        )
        return str(self.yaml)

    def init(self, rest: str | None = None, **kw):
        if rest is not None or kw or not self.yaml.exists():
            self.write_config(*([rest] if rest is not None else []), **kw)
        return _native.core.Runtime.init(str(self.yaml))


@pytest.fixture(autouse=True)
def quiet_runtime_env(monkeypatch):
    """No stdout handler and a fixed run id for every test."""
    monkeypatch.setenv("QZ_NO_STDOUT", "1")
    monkeypatch.setenv("QZ_RUN_ID", "r1")
    monkeypatch.delenv("QZ_PERF_TRACE", raising=False)


@pytest.fixture
def ceremony(tmp_path):
    return Ceremony(tmp_path / "c")


@pytest.fixture
def make_ceremony(tmp_path):
    count = iter(range(1000))

    def make(seed: bytes = bytes(32)) -> Ceremony:
        return Ceremony(tmp_path / f"c{next(count)}", seed)

    return make
