"""Names that all collide under the C++ standard library's string hash.

libstdc++'s std::hash of a string is a murmur hash with a fixed seed
(_Hash_bytes, 64-bit), which anyone can compute and invert: whoever writes
the names a table is keyed by can put them all into one bucket. Every step
of the hash inverts, so for any state and any first 8-byte block, the second
block that takes the state to a chosen value can be solved for.
"""

from __future__ import annotations

import random

M64 = (1 << 64) - 1
MUL = (0xC6A4A793 << 32) + 0x5BD1E995
INV = pow(MUL, -1, 1 << 64)
SEED = 0xC70F6907
PRINTABLE = bytes(c for c in range(0x21, 0x7F) if c not in b'"\\=')
IN_PRINTABLE = frozenset(PRINTABLE)
TAIL = 48


def _shift_mix(v: int) -> int:
    return v ^ (v >> 47)


def _block(h: int, k: int) -> int:
    return ((h ^ ((_shift_mix((k * MUL) & M64) * MUL) & M64)) * MUL) & M64


def std_hash(text: bytes) -> int:
    """std::hash<std::string_view> of `text` as libstdc++ computes it on a
    64-bit machine."""
    n = len(text)
    h = (SEED ^ (n * MUL)) & M64
    for i in range(0, n & ~7, 8):
        h = _block(h, int.from_bytes(text[i:i + 8], "little"))
    if n & 7:
        h = ((h ^ int.from_bytes(text[n & ~7:], "little")) * MUL) & M64
    return _shift_mix((_shift_mix(h) * MUL) & M64)


def _solve(h: int, target: int, rng: random.Random, ok, alphabet: bytes = PRINTABLE) -> bytes:
    """8 random bytes A of `alphabet` and the 8 bytes B that take the
    hash's inner state from `h` to `target`, once `ok` accepts B."""
    need = (target * INV) & M64
    while True:
        a = bytes(rng.choices(alphabet, k=8))
        d = need ^ _block(h, int.from_bytes(a, "little"))
        b = ((INV * _shift_mix((d * INV) & M64)) & M64).to_bytes(8, "little")
        if ok(b):
            return a + b


def _name_bytes(b: bytes) -> bool:
    """UTF-8 without NUL or "=" (what a field name may hold)."""
    if 0 in b or b"=" in b:
        return False
    try:
        b.decode()
    except UnicodeDecodeError:
        return False
    return True


def colliding_names(count: int, prefix: str, seed: int = 1) -> list[str]:
    """`count` distinct names (`prefix`, ASCII, a multiple of 8 bytes, then
    three 16-byte pieces) with one std::hash; with an 8-byte prefix, short
    enough for every table that keeps names (the Python key cache keeps
    names up to 64 bytes), and a long prefix makes each comparison of two
    of them cost more. The first
    two pieces are each one of two printable blocks that take the inner
    state to the same value (4 names per last piece); the last piece is 8
    random printable bytes and 8 bytes solved for a common target, kept
    when they are UTF-8 without NUL or "=" (about 1 in 120 tries)."""
    head = prefix.encode()
    assert len(head) % 8 == 0 and head.isascii()
    rng = random.Random(seed)
    h = (SEED ^ ((len(head) + TAIL) * MUL)) & M64
    for i in range(0, len(head), 8):
        h = _block(h, int.from_bytes(head[i:i + 8], "little"))
    pairs = []
    for _ in range(2):
        first = bytes(rng.choices(PRINTABLE, k=16))
        target = _block(_block(h, int.from_bytes(first[:8], "little")), int.from_bytes(first[8:], "little"))
        while (second := _solve(h, target, rng, IN_PRINTABLE.issuperset)) == first:
            pass
        pairs.append((first, second))
        h = target
    last = bytes(rng.choices(PRINTABLE, k=16))
    target = _block(_block(h, int.from_bytes(last[:8], "little")), int.from_bytes(last[8:], "little"))
    tails = {last}
    names: list[str] = []
    while len(names) < count:
        for p0, p1 in ((0, 0), (1, 0), (0, 1), (1, 1)):
            if len(names) < count:
                names.append((head + pairs[0][p0] + pairs[1][p1] + last).decode())
        while (last := _solve(h, target, rng, _name_bytes)) in tails:
            pass
        tails.add(last)
    return names


def random_names(count: int, prefix: str, seed: int = 2) -> list[str]:
    """`count` names as long as colliding_names makes them, hashing apart."""
    rng = random.Random(seed)
    return [prefix + bytes(rng.choices(PRINTABLE, k=TAIL)).decode() for _ in range(count)]


def colliding_names_of(alphabet: bytes, count: int, prefix: str, seed: int = 1) -> list[str]:
    """`count` distinct names made only of `alphabet` bytes (for texts with
    a narrow alphabet, such as event types) with one std::hash: `prefix`
    (ASCII, a multiple of 8 bytes), then k 16-byte pieces, each one of two
    blocks of `alphabet` that take the inner state to the same value; the
    pieces chosen independently give 2**k names. Each second block is
    solved for (1 in (256/len(alphabet))**8 tries hits the alphabet)."""
    head = prefix.encode()
    assert len(head) % 8 == 0 and head.isascii()
    pieces = max(1, (count - 1).bit_length())
    rng = random.Random(seed)
    h = (SEED ^ ((len(head) + 16 * pieces) * MUL)) & M64
    for i in range(0, len(head), 8):
        h = _block(h, int.from_bytes(head[i:i + 8], "little"))
    ok = frozenset(alphabet).issuperset
    pairs = []
    for _ in range(pieces):
        first = bytes(rng.choices(alphabet, k=16))
        target = _block(_block(h, int.from_bytes(first[:8], "little")), int.from_bytes(first[8:], "little"))
        while (second := _solve(h, target, rng, ok, alphabet)) == first:
            pass
        pairs.append((first, second))
        h = target
    return [(head + b"".join(pair[(n >> i) & 1] for i, pair in enumerate(pairs))).decode() for n in range(count)]


def random_names_of(alphabet: bytes, count: int, prefix: str, length: int, seed: int = 2) -> list[str]:
    """`count` names of `alphabet` bytes after `prefix`, `length` bytes in
    all, hashing apart."""
    rng = random.Random(seed)
    return [prefix + bytes(rng.choices(alphabet, k=length - len(prefix))).decode() for _ in range(count)]
