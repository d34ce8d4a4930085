"""A small, independent model of the ryx tree broadcast encryption scheme.

Written from the scheme's definition alone, on top of the `cryptography`
package (HKDF, AES key wrap, AES-GCM), to cross-check the C++ library: kits
and states must match byte for byte, and ciphertexts must open in both
directions. Clarity over speed; not a library.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import InvalidUnwrap, aes_key_unwrap, aes_key_wrap
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidTag

HEIGHT = 8
LEAVES = 1 << HEIGHT
MAGIC, VERSION = 0xB7, 0x01


def H(x: bytes, info: str) -> bytes:
    return HKDF(hashes.SHA256(), 32, None, info.encode()).derive(x)


def L(x: bytes) -> bytes:
    return H(x, "ryx.v1.kdt.L")


def R(x: bytes) -> bytes:
    return H(x, "ryx.v1.kdt.R")


def M(x: bytes) -> bytes:
    return H(x, "ryx.v1.kdt.M")


def walk(x: bytes, frm: tuple[int, int], to: tuple[int, int]) -> bytes:
    """W(x, frm -> to): one step per level, top bit of the remaining path first."""
    steps = to[0] - frm[0]
    assert steps >= 0 and (to[1] >> steps) == frm[1]
    for s in range(1, steps + 1):
        x = R(x) if (to[1] >> (steps - s)) & 1 else L(x)
    return x


def publisher_id(seed: bytes) -> bytes:
    return H(seed, "ryx.v1.publisher_id")


def node_label(seed: bytes, node: tuple[int, int]) -> bytes:
    return walk(H(seed, "ryx.v1.root"), (0, 0), node)


def subset_key(seed: bytes, i: tuple[int, int], j: tuple[int, int]) -> bytes:
    return M(walk(M(node_label(seed, i)), i, j))


def full_tree_key(seed: bytes) -> bytes:
    return H(seed, "ryx.v1.fulltree")


# ---- kits ----


def path_keys(seed: bytes, leaf: int) -> list[tuple[tuple[int, int], tuple[int, int], bytes]]:
    keys = []
    for b in range(HEIGHT):
        i = (b, leaf >> (HEIGHT - b))
        sigma = M(node_label(seed, i))
        for d in range(b + 1, HEIGHT + 1):
            k = (d, (leaf >> (HEIGHT - d)) ^ 1)
            keys.append((i, k, walk(sigma, i, k)))
    return keys


def kit_bytes(seed: bytes, leaf: int, epoch: int = 0) -> bytes:
    keys = path_keys(seed, leaf)
    out = bytes([MAGIC, VERSION, 2]) + publisher_id(seed) + struct.pack(">IQH", epoch, leaf, len(keys))
    for i, k, label in keys:
        out += struct.pack(">BQBQ", i[0], i[1], k[0], k[1]) + label
    return out + full_tree_key(seed)


@dataclass
class Kit:
    publisher_id: bytes
    epoch: int
    leaf: int
    keys: list
    full_tree_key: bytes


def parse_kit(b: bytes) -> Kit:
    assert b[:3] == bytes([MAGIC, VERSION, 2])
    pid = b[3:35]
    epoch, leaf, n = struct.unpack(">IQH", b[35:49])
    keys, off = [], 49
    for _ in range(n):
        idp, iix, kdp, kix = struct.unpack(">BQBQ", b[off : off + 18])
        keys.append(((idp, iix), (kdp, kix), b[off + 18 : off + 50]))
        off += 50
    assert len(b) == off + 32
    return Kit(pid, epoch, leaf, keys, b[off:])


def state_bytes(seed: bytes, next_leaf: int, issued, revoked, epoch: int = 0) -> bytes:
    out = bytes([MAGIC, VERSION, 3]) + seed + struct.pack(">IQ", epoch, next_leaf)
    for leaves in (sorted(set(issued)), sorted(set(revoked))):
        out += struct.pack(">I", len(leaves)) + b"".join(struct.pack(">Q", x) for x in leaves)
    return out


# ---- cover ----


def cover(revoked) -> list:
    """The cover entries: "full", or (i, j) node pairs in walk order."""
    r = {x for x in revoked if 0 <= x < LEAVES}
    if not r:
        return ["full"]
    if len(r) == LEAVES:
        return []
    steiner = set()
    for leaf in r:
        for d in range(HEIGHT, -1, -1):
            steiner.add((d, leaf >> (HEIGHT - d)))
    out = []

    def visit(d: int, a: int) -> None:
        while True:
            left, right = (d + 1, 2 * a), (d + 1, 2 * a + 1)
            lin, rin = left in steiner, right in steiner
            if lin and rin:
                if d == HEIGHT - 1:
                    return
                visit(*left)
                d, a = right
            elif lin or rin:
                c = left if lin else right
                out.append(((d, a), c))
                if d == HEIGHT - 1:
                    return
                d, a = c
            else:
                return

    visit(0, 0)
    return out


# ---- ciphertexts ----


@dataclass
class Ciphertext:
    publisher_id: bytes
    epoch: int
    entries: list  # ("full" | (i, j), wrapped)
    nonce: bytes
    body: bytes


def encode_ciphertext(ct: Ciphertext) -> bytes:
    out = bytes([MAGIC, VERSION, 1]) + ct.publisher_id + struct.pack(">IH", ct.epoch, len(ct.entries))
    for label, wrapped in ct.entries:
        if label == "full":
            out += b"\x00"
        else:
            (i, j) = label
            out += b"\x01" + struct.pack(">BQBQ", i[0], i[1], j[0], j[1])
        out += wrapped
    return out + ct.nonce + struct.pack(">I", len(ct.body)) + ct.body


def parse_ciphertext(b: bytes) -> Ciphertext:
    assert b[:3] == bytes([MAGIC, VERSION, 1])
    pid = b[3:35]
    epoch, n = struct.unpack(">IH", b[35:41])
    off, entries = 41, []
    for _ in range(n):
        tag = b[off]
        off += 1
        if tag == 0:
            label = "full"
        else:
            assert tag == 1
            idp, iix, jdp, jix = struct.unpack(">BQBQ", b[off : off + 18])
            label = ((idp, iix), (jdp, jix))
            off += 18
        entries.append((label, b[off : off + 40]))
        off += 40
    nonce = b[off : off + 12]
    (length,) = struct.unpack(">I", b[off + 12 : off + 16])
    body = b[off + 16 : off + 16 + length]
    assert off + 16 + length == len(b)
    return Ciphertext(pid, epoch, entries, nonce, body)


def encrypt(seed: bytes, revoked, plaintext: bytes, aad: bytes = b"", epoch: int = 0) -> bytes:
    cek = os.urandom(32)
    entries = []
    for label in cover(revoked):
        kek = full_tree_key(seed) if label == "full" else subset_key(seed, *label)
        entries.append((label, aes_key_wrap(kek, cek)))
    nonce = os.urandom(12)
    body = AESGCM(cek).encrypt(nonce, plaintext, aad)
    return encode_ciphertext(Ciphertext(publisher_id(seed), epoch, entries, nonce, body))


def is_ancestor_or_self(k, j) -> bool:
    return k[0] <= j[0] and j[0] - k[0] <= 63 and (j[1] >> (j[0] - k[0])) == k[1]


def decrypt(kit_blob: bytes, ct_blob: bytes, aad: bytes = b"") -> bytes | None:
    """The plaintext, or None when the kit is not entitled."""
    kit, ct = parse_kit(kit_blob), parse_ciphertext(ct_blob)
    if kit.publisher_id != ct.publisher_id or kit.epoch != ct.epoch:
        return None
    for label, wrapped in ct.entries:
        if label == "full":
            kek = kit.full_tree_key
        else:
            i, j = label
            match = next((p for p in kit.keys if p[0] == i and is_ancestor_or_self(p[1], j)), None)
            if match is None:
                continue
            kek = M(walk(match[2], match[1], j))
        try:
            cek = aes_key_unwrap(kek, wrapped)
            return AESGCM(cek).decrypt(ct.nonce, ct.body, aad)
        except (InvalidUnwrap, InvalidTag, ValueError):
            continue
    return None
