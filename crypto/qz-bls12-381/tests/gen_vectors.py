#!/usr/bin/env python3
"""Writes data/py_ecc_vectors.json: scalar multiples in G1 and G2 and a few
pairings computed by py_ecc, an implementation independent of ours.

    pip install py_ecc && python3 gen_vectors.py

py_ecc is slow, so the test suite reads the committed file instead of
calling it. Scalars are 32-byte big-endian integers (reduced mod r by the
reader).

GT values: py_ecc's FQ12 is flat, Fp[w]/(w^12 - 2 w^6 + 2); our tower has
u = w^6 - 1, so a tower coefficient x + y u at w^k contributes x - y at w^k
and y at w^(k+6). Tower positions: c0.c0 = w^0, c1.c0 = w^1, c0.c1 = w^2,
c1.c1 = w^3, c0.c2 = w^4, c1.c2 = w^5. py_ecc's pairing is the inverse of the
conventional one (no conjugation for the negative curve parameter) and uses
the bare exponent (p^12 - 1)/r, while BLS12-381 libraries publish the cube of
that; the conventional value is therefore py_ecc's raised to r - 3. The
script checks this against the published e(G1, G2) digest before writing.
"""
import hashlib
import json
import os
import random

from py_ecc.bls.point_compression import compress_G1, compress_G2
from py_ecc.optimized_bls12_381 import G1, G2, curve_order, field_modulus, multiply, neg, pairing

R = curve_order
P = field_modulus
KNOWN_GT_DIGEST = "06fa588b89fdfb034dbc1c163ecb3dfac228f552b643c7294cc5f2c4dc170b84"


def g1_bytes(pt):
    return compress_G1(pt).to_bytes(48, "big").hex()


def g2_bytes(pt):
    z1, z2 = compress_G2(pt)
    return (z1.to_bytes(48, "big") + z2.to_bytes(48, "big")).hex()


def gt_bytes(py_value):
    e = py_value ** (R - 3)
    a = [int(c) for c in e.coeffs]
    by_power = []
    for k in range(6):
        y = a[k + 6]
        by_power.append(((a[k] + y) % P, y))
    out = b""
    for k in (0, 2, 4, 1, 3, 5):  # c0.c0, c0.c1, c0.c2, c1.c0, c1.c1, c1.c2
        x, y = by_power[k]
        out += x.to_bytes(48, "big") + y.to_bytes(48, "big")
    return out.hex()


def main():
    rng = random.Random(0x5EED)
    generator_gt = gt_bytes(pairing(G2, G1))
    assert hashlib.sha256(bytes.fromhex(generator_gt)).hexdigest() == KNOWN_GT_DIGEST

    scalars = [1, 2, R - 1, rng.randrange(R), rng.randrange(R), rng.randrange(R), rng.randrange(R)]
    # A digest-sized input above r: the reader reduces it.
    wide = (1 << 256) - 1 - rng.randrange(1 << 64)
    mults = []
    for k in scalars + [wide]:
        mults.append({
            "scalar": k.to_bytes(32, "big").hex(),
            "g1": g1_bytes(multiply(G1, k % R)),
            "g2": g2_bytes(multiply(G2, k % R)),
        })

    pairings = []
    for a, b in [(rng.randrange(R), rng.randrange(R)), (rng.randrange(R), rng.randrange(R))]:
        p, q = multiply(G1, a), multiply(G2, b)
        pairings.append({"g1": g1_bytes(p), "g2": g2_bytes(q), "gt": gt_bytes(pairing(q, p))})
    # A point and a negated point: the opener's e(B, A0) e(A1, C)^-1 shape.
    a = rng.randrange(R)
    pairings.append({"g1": g1_bytes(neg(multiply(G1, a))), "g2": g2_bytes(G2),
                     "gt": gt_bytes(pairing(G2, neg(multiply(G1, a))))})

    out = {"generator_gt": generator_gt, "multiples": mults, "pairings": pairings}
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "py_ecc_vectors.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
