#!/usr/bin/env python3
"""Writes include/qz_bls12_381/detail/mulx.inc: the x86-64 BMI2/ADX forms of
the three 384-bit kernels of fields.hpp (Montgomery product, 768-bit product,
Montgomery reduction of a 768-bit value), as GCC inline assembly.

Each kernel keeps a window of seven accumulator registers and adds every
64x64-bit product with two independent carry chains: mulx leaves the flags
alone, adox carries the low halves through OF and adcx the high halves
through CF. The register names rotate from row to row instead of moving
values, so the generator unrolls every row. The instruction sequence is fixed:
no branch and no address depends on the operands.

    python3 crypto/qz-bls12-381/tools/gen_mulx.py > crypto/qz-bls12-381/include/qz_bls12_381/detail/mulx.inc
"""

T = [f"%[t{i}]" for i in range(7)]


def row_mul(t, src, first):
    """t[0..6] (+)= a * src, where src names the multiplier already in rdx."""
    out = []
    if first:
        # t = a * b0 with a plain carry chain; nothing to accumulate yet.
        out.append(f"mulxq 0(%[a]), {t[0]}, {t[1]}")
        for j in range(1, 6):
            out.append(f"mulxq {8 * j}(%[a]), %[lo], {t[j + 1]}")
            out.append(f"{'addq' if j == 1 else 'adcq'} %[lo], {t[j]}")
        out.append(f"adcq $0, {t[6]}")
        return out
    out.append(f"xorl %k[lo], %k[lo]")  # clears CF and OF
    out.append(f"movq %[lo], {t[6]}")
    for j in range(6):
        out.append(f"mulxq {8 * j}(%[a]), %[lo], %[hi]")
        out.append(f"adoxq %[lo], {t[j]}")
        out.append(f"adcxq %[hi], {t[j + 1]}")
    out.append("movl $0, %k[lo]")  # keeps the flags
    out.append(f"adoxq %[lo], {t[6]}")
    return out


def row_reduce(t):
    """t += m * p with m = t0 * (-p^-1) mod 2^64, which clears t0."""
    out = [f"movq {t[0]}, %%rdx", "imulq %[inv], %%rdx", "xorl %k[lo], %k[lo]"]
    for j in range(6):
        out.append(f"mulxq %[p{j}], %[lo], %[hi]")
        out.append(f"adoxq %[lo], {t[j]}")
        out.append(f"adcxq %[hi], {t[j + 1]}")
    out.append("movl $0, %k[lo]")
    out.append(f"adoxq %[lo], {t[6]}")
    return out


def rotate(t):
    return t[1:] + t[:1]


def emit(name, comment, lines, outputs, inputs, tail):
    print(comment)
    print(f"inline void {name} {{")
    print("  std::uint64_t t0, t1, t2, t3, t4, t5, t6, lo, hi;")
    print("  __asm__(")
    for i, l in enumerate(lines):
        print(f'      "{l}\\n\\t"' if i + 1 < len(lines) else f'      "{l}"')
    print(f"      : {outputs}")
    print(f"      : {inputs}")
    print('      : "rdx", "cc");')
    for l in tail:
        print(f"  {l}")
    print("}")
    print()


ACC_OUT = ('[t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),\n'
           '        [t6] "=&r"(t6), [lo] "=&r"(lo), [hi] "=&r"(hi)')
P_IN = ", ".join(f'[p{j}] "m"(kModulus[{j}])' for j in range(6)) + ', [inv] "m"(kModulusInv)'


def mont_mul():
    t = T[:]
    lines = []
    for i in range(6):
        lines.append(f"movq {8 * i}(%[b]), %%rdx")
        lines += row_mul(t, None, i == 0)
        lines += row_reduce(t)
        t = rotate(t)
    names = [x[2:-1] for x in t[:6]]
    emit("mont_mul_mulx(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6])",
         "// Montgomery product a*b/2^384 mod p for a, b < 2p, fully reduced; the\n"
         "// same algorithm and bounds as mont_mul.",
         lines, ACC_OUT,
         '[a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(a)),\n'
         '        "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(b)), ' + P_IN,
         [f"reduce_once_to(out, {', '.join(names)});"])


def mul_wide():
    t = T[:]
    lines = []
    for i in range(6):
        lines.append(f"movq {8 * i}(%[b]), %%rdx")
        lines += row_mul(t, None, i == 0)
        lines.append(f"movq {t[0]}, {8 * i}(%[r])")
        t = rotate(t)
    for j in range(6):
        lines.append(f"movq {t[j]}, {8 * (6 + j)}(%[r])")
    emit("mul_wide_mulx(std::uint64_t r[12], const std::uint64_t a[6], const std::uint64_t b[6])",
         "// The full 768-bit product of a, b < 2^384, as mul_wide.",
         lines, ACC_OUT + ',\n        "=m"(*reinterpret_cast<std::uint64_t(*)[12]>(r))',
         '[a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(a)),\n'
         '        "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(b))',
         ["(void)t0, (void)t1, (void)t2, (void)t3, (void)t4, (void)t5, (void)t6, (void)lo, (void)hi;"])


def redc_wide():
    t = T[:]
    lines = [f"movq {8 * j}(%[r]), {t[j]}" for j in range(6)]
    for i in range(6):
        lines.append(f"xorl %k[lo], %k[lo]")
        lines.append(f"movq %[lo], {t[6]}")
        lines += row_reduce(t)
        t = rotate(t)
    # Fold in the high half: the sum stays below 2p.
    for j in range(6):
        lines.append(f"{'addq' if j == 0 else 'adcq'} {8 * (6 + j)}(%[r]), {t[j]}")
    names = [x[2:-1] for x in t[:6]]
    emit("redc_wide_mulx(std::uint64_t out[6], const std::uint64_t r[12])",
         "// Montgomery reduction of a 768-bit r < p*2^384, fully reduced, as\n"
         "// redc_wide.",
         lines, ACC_OUT,
         '[r] "r"(r), "m"(*reinterpret_cast<const std::uint64_t(*)[12]>(r)), ' + P_IN,
         [f"reduce_once_to(out, {', '.join(names)});"])


print("// Generated by tools/gen_mulx.py; do not edit.")
print("// x86-64 BMI2/ADX kernels, used only where the processor has both")
print("// extensions (see use_mulx in fields.hpp).")
print()
mont_mul()
mul_wide()
redc_wide()
