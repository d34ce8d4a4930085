"""Costs of a big log, each as a ratio to a reference measured in the same run.

Builds, in a temporary folder, one ceremony with one ryx group and five
fields whose main log holds --lines unsigned lines (about 1.2 KB each), and
a second ceremony with 10,000 signed lines, then measures:

  - `Runtime.init` on the big log / reading the log's bytes once  (goal <= 3)
  - the first emit after `init` / a steady emit                   (goal <= 2)
  - `Runtime.read()` lines per second / `json.loads` over the raw
    lines, lines per second                                       (goal >= 1.0)
  - engine plain read per line / one AES-256-GCM open of 200 bytes (goal <= 8)
  - `read_with_verify` per line / one Ed25519 verification        (goal <= 0.75)
  - `read()` peak memory / `json.loads` of the same lines with the
    file's text held, each in a fresh process                      (goal <= 1.0)

The two engine rows come from `bench/read_bench` when its binary is given
(--read-bench, built with -DQZ_BUILD_BENCH=ON); without it they are measured
here through Python, against `cryptography`'s AES-GCM and Ed25519 (OpenSSL),
which adds the binding's cost to the numerator.

Every figure is the median of --rounds runs (the machine may be shared).

    .venv/bin/python bench/scale.py [--lines N] [--rounds R] [--read-bench PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from emit import make_ceremony  # noqa: E402

from qz._native import core  # noqa: E402

FIELDS = {
    "order_id": "A-100042-" + "7" * 40,
    "customer": "ada.lovelace@example.com " + "c" * 60,
    "sku": "KB-7-BLACK " + "k" * 60,
    "status": "created " + "s" * 60,
    "region": "eu-west " + "r" * 60,
}


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_of(rounds: int, fn) -> float:
    return statistics.median(timed(fn) for _ in range(rounds))


def fill(yaml: pathlib.Path, lines: int, sign: bool) -> pathlib.Path:
    rt = core.Runtime.init(str(yaml))
    types = ("order.created", "order.paid", "order.shipped")
    for i in range(lines):
        rt.emit("info", types[i % 3], FIELDS, sign=sign)
    return next((yaml.parent / ".qz" / "logs").glob("*.ndjson"))


# The child's own high-water mark of resident memory: VmHWM starts afresh
# with the new program, while getrusage's maxrss keeps the forking parent's
# peak across exec (this parent holds the whole log at that point).
PEAK_CHILD = r"""
import json, sys
from qz._native import core
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
kind, yaml, log = sys.argv[1:4]
base = hwm()
if kind == "read":
    rt = core.Runtime.init(yaml)
    records = rt.read()
else:
    text = open(log, encoding="utf-8").read()
    records = [json.loads(line) for line in text.splitlines() if line]
print(hwm() - base, len(records))
"""


def peak_bytes(kind: str, yaml: pathlib.Path, log: pathlib.Path) -> int:
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, kind, str(yaml), str(log)], check=True,
                         capture_output=True, text=True, env={**os.environ, "QZ_NO_STDOUT": "1"}).stdout
    return int(out.split()[0])


def engine_rows(read_bench: str | None, rounds: int) -> list[tuple[str, float, float, str]]:
    if read_bench:
        out = subprocess.run([read_bench, f"--benchmark_repetitions={rounds}"], check=True, capture_output=True,
                             text=True).stdout
        rows = []
        for line in out.splitlines():
            if "per line =" in line:
                value = float(line.split("=")[1].split("x")[0])
                if "BM_PlainRead" in line:
                    rows.append(("engine plain read per line / AES-256-GCM open 200 B", value, 8.0, "<="))
                elif "BM_ReadWithVerify" in line:
                    rows.append(("engine verified read per line / Ed25519 verify", value, 0.75, "<="))
        return rows
    return []


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=306_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--read-bench", default=None)
    args = parser.parse_args()
    os.environ["QZ_NO_STDOUT"] = "1"
    os.environ.pop("QZ_PERF_TRACE", None)

    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    rows: list[tuple[str, float, float, str]] = []

    def report(row: tuple[str, float, float, str]) -> None:
        name, value, goal, sense = row
        met = value <= goal if sense == "<=" else value >= goal
        print(f"{name:<56} {value:6.2f}  (goal {sense} {goal}: {'met' if met else 'missed'})", flush=True)

    def add(row: tuple[str, float, float, str]) -> None:
        rows.append(row)
        report(row)

    with tempfile.TemporaryDirectory(prefix="qz-scale-") as tmp:
        folder = pathlib.Path(tmp)
        big_yaml = make_ceremony(folder / "big", sign=False)
        big_log = fill(big_yaml, args.lines, sign=False)
        signed_yaml = make_ceremony(folder / "signed", sign=True)
        fill(signed_yaml, 10_000, sign=True)
        size = big_log.stat().st_size
        print(f"log: {args.lines:,} lines, {size / 1e6:,.0f} MB", flush=True)

        # Start-up against reading the bytes once (page cache warm).
        read_bytes = median_of(args.rounds, big_log.read_bytes)
        init = median_of(args.rounds, lambda: core.Runtime.init(str(big_yaml)))
        add(("Runtime.init / reading the log's bytes", init / read_bytes, 3.0, "<="))

        # The first emit after init against a steady one.
        firsts, steadies = [], []
        for _ in range(args.rounds):
            rt = core.Runtime.init(str(big_yaml))
            firsts.append(timed(lambda: rt.emit("info", "order.created", FIELDS, sign=False)))
            steady = [timed(lambda: rt.emit("info", "order.created", FIELDS, sign=False)) for _ in range(200)]
            steadies.append(statistics.median(steady))
        add(("first emit after init / steady emit", statistics.median(firsts) / statistics.median(steadies),
                     2.0, "<="))

        # Reading from Python against json.loads of the raw lines.
        rt = core.Runtime.init(str(big_yaml))
        text = big_log.read_text(encoding="utf-8")
        raw_lines = [line for line in text.splitlines() if line]
        loads = median_of(args.rounds, lambda: [json.loads(line) for line in raw_lines])
        del text
        count = len(raw_lines)
        del raw_lines
        read = median_of(args.rounds, rt.read)
        add(("Runtime.read() lines/s / json.loads lines/s", (count / read) / (count / loads), 1.0, ">="))
        del rt

        # The engine's per-line costs.
        bench_rows = engine_rows(args.read_bench, args.rounds)
        if bench_rows:
            for row in bench_rows:
                add(row)
        else:
            key = AESGCM(os.urandom(32))
            nonce = os.urandom(12)
            sealed = key.encrypt(nonce, b"a" * 200, None)
            aes = median_of(args.rounds, lambda: [key.decrypt(nonce, sealed, None) for _ in range(10_000)]) / 10_000
            srt = core.Runtime.init(str(signed_yaml))
            plain = median_of(args.rounds, srt.read) / 10_000
            add(("plain read per line (Python) / AES-256-GCM open 200 B", plain / aes, 8.0, "<="))
            private = Ed25519PrivateKey.generate()
            public = private.public_key()
            message = b"sha256:" + b"ab" * 32
            signature = private.sign(message)
            verify = median_of(args.rounds, lambda: [public.verify(signature, message) for _ in range(2_000)]) / 2_000
            checked = median_of(args.rounds, srt.read_with_verify) / 10_000
            add(("read_with_verify per line (Python) / Ed25519 verify", checked / verify, 0.75, "<="))

        # Peak memory, each in a fresh process.
        read_peak = statistics.median(peak_bytes("read", big_yaml, big_log) for _ in range(min(args.rounds, 3)))
        loads_peak = statistics.median(peak_bytes("loads", big_yaml, big_log) for _ in range(min(args.rounds, 3)))
        add(("read() peak memory / json.loads with the text held", read_peak / loads_peak, 1.0, "<="))
        print(f"read() peak {read_peak / 1e9:.2f} GB, json.loads peak {loads_peak / 1e9:.2f} GB")

    print("--")
    for row in rows:
        report(row)


if __name__ == "__main__":
    main()
