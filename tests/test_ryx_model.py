"""Cross-check of the C++ ryx library against the Python model in ryx_model.py.

The model's own vectors always run. The cross-checks need the test-only
`ryx_vectors` executable named by QZ_RYX_VECTORS (CTest sets it) and are
skipped without it.
"""

import functools
import hashlib
import os
import random
import subprocess

import pytest

import ryx_model as m

SEED = bytes(range(32))
VECTORS = os.environ.get("QZ_RYX_VECTORS")
needs_cpp = pytest.mark.skipif(not VECTORS, reason="QZ_RYX_VECTORS is not set")


def cpp(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([VECTORS, *args], capture_output=True, text=True, timeout=60)


def cpp_hex(*args: str) -> bytes:
    r = cpp(*args)
    assert r.returncode == 0, r.stderr
    return bytes.fromhex(r.stdout.strip())


@functools.lru_cache(maxsize=None)
def kit(leaf: int) -> bytes:
    return m.kit_bytes(SEED, leaf)


def revoked_arg(revoked) -> str:
    return ",".join(str(x) for x in sorted(revoked)) or "-"


def test_model_reproduces_the_published_vectors():
    assert m.publisher_id(SEED).hex() == "d7d11af3d677df9d8d0cf1eb2a4bb6f5ada725a6e913187b65571fa3e1496d67"
    assert m.publisher_id(bytes(32)).hex() == "79e0c271d3fd4f49d03b82b964d111e30dbc14f3f251fd889512f807aab5ac66"
    kit = m.kit_bytes(SEED, 0)
    assert len(kit) == 1881
    assert hashlib.sha256(kit).hexdigest() == "58afce623dbf9380b3dc2e77e0e9e66b3fb605c00c2887d2c946068e6b817177"
    assert len(m.encrypt(SEED, [], b"")) == 114
    assert len(m.state_bytes(SEED, 0, [], [])) == 55
    assert [len(m.cover(r)) for r in ([0], [0, 255], [0, 1], [5, 300], list(range(256)))] == [8, 14, 7, 8, 0]
    assert m.cover([5, 300]) == m.cover([5])


@needs_cpp
@pytest.mark.parametrize("leaf", [0, 1, 77, 128, 255])
def test_kits_match_byte_for_byte(leaf):
    assert cpp_hex("kit", SEED.hex(), str(leaf)) == kit(leaf)


@needs_cpp
def test_states_match_byte_for_byte():
    assert cpp_hex("state", SEED.hex(), "3,9,200") == m.state_bytes(SEED, 0, [], [3, 9, 200])


def revoked_sets():
    rng = random.Random(7)
    yield set()
    yield {0}
    yield {0, 255}
    yield {5, 17, 200}
    yield set(range(256)) - {42}
    for n in (3, 30, 120):
        yield set(rng.sample(range(256), n))


@needs_cpp
@pytest.mark.parametrize("revoked", list(revoked_sets()), ids=lambda r: f"{len(r)}-revoked")
def test_cpp_ciphertexts_open_in_the_model(revoked):
    pt, aad = b"cross-check \x00\xff", b"aad"
    ct = cpp_hex("encrypt", SEED.hex(), revoked_arg(revoked), pt.hex(), aad.hex())
    parsed = m.parse_ciphertext(ct)
    assert [label for label, _ in parsed.entries] == m.cover(revoked)
    for leaf in range(256):
        got = m.decrypt(kit(leaf), ct, aad)
        assert got == (None if leaf in revoked else pt), leaf
    assert m.decrypt(kit(min(set(range(256)) - revoked)), ct, b"") is None


@needs_cpp
@pytest.mark.parametrize("revoked", list(revoked_sets()), ids=lambda r: f"{len(r)}-revoked")
def test_model_ciphertexts_open_in_cpp(revoked):
    pt, aad = os.urandom(200), b""
    ct = m.encrypt(SEED, revoked, pt, aad)
    rng = random.Random(len(revoked))
    leaves = {0, 255} | set(rng.sample(range(256), 6)) | set(list(revoked)[:2])
    for leaf in sorted(leaves):
        r = cpp("decrypt", kit(leaf).hex(), ct.hex(), aad.hex())
        if leaf in revoked:
            assert r.returncode == 3
            assert r.stderr.startswith("reader kit is not entitled to decrypt this ciphertext.")
        else:
            assert r.returncode == 0, r.stderr
            assert bytes.fromhex(r.stdout.strip()) == pt


@needs_cpp
def test_aad_binds_in_both_directions():
    k9 = kit(9)
    ct = m.encrypt(SEED, [1], b"secret", b"marker")
    assert cpp_hex("decrypt", k9.hex(), ct.hex(), b"marker".hex()) == b"secret"
    assert cpp("decrypt", k9.hex(), ct.hex(), "").returncode == 3
    ct2 = cpp_hex("encrypt", SEED.hex(), "1", b"secret".hex(), b"marker".hex())
    assert m.decrypt(k9, ct2, b"marker") == b"secret"
    assert m.decrypt(k9, ct2, b"") is None
