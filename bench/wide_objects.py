"""Cost of reading packages whose JSON objects hold very many members.

One run builds, in the same process, packages whose "manifest.json" holds
an object of N members (N = 10,000 and --keys, by default 160,000; about
2 MB of text at 160,000), once in the manifest's `state` and once in its
`clock`, and measures:
  - `core.qzpkg_read(<package bytes>)`: unpacking, reading the manifest and
    handing it to Python;
  - `Runtime.absorb(<package bytes>)`, which refuses the package because its
    signature does not verify, after reading it whole;
  - Python's `json.loads` of the same manifest text,
and prints the cost of each next to `json.loads` (goal: qzpkg_read <= 5x)
and how the cost per member grows from 10,000 members to N, next to how
json.loads's grows (goal: about 1; a cost growing with the square of N
shows about N / 10,000).

    .venv/bin/python bench/wide_objects.py [--keys N] [--rounds R]
"""

from __future__ import annotations

import io
import json
import pathlib
import tempfile
import zipfile

from qz._native import core

from admin_cache import best_of
from emit import bench_arguments, make_runtime

SMALL = 10_000


def manifest_text(keys: int, where: str) -> str:
    members = {f"k{i:06d}": i % 10 for i in range(keys)}
    doc = {
        "kind": "admin_log_snapshot", "version": 1,
        "publisher_identity": "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp",
        "ceremony_id": "bench", "as_of": "2026-03-04T05:06:07.890+00:00", "scope": "admin",
        "clock": {}, "event_count": 0, "manifest_signature_b64": "AAAA",
    }
    if where == "state":
        doc["state"] = members
    else:
        doc["clock"] = {"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp": members}
    return json.dumps(doc, separators=(",", ":"))


def package(text: str) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", text)
    return out.getvalue()


def costs(rt, keys: int, where: str, rounds: int) -> tuple[float, float, float]:
    text = manifest_text(keys, where)
    data = package(text)
    manifest, _ = core.qzpkg_read(data)
    assert len(manifest[where] if where == "state" else next(iter(manifest["clock"].values()))) == keys
    assert rt.absorb(data)["legacy_status"] == "rejected"
    return (best_of(lambda: core.qzpkg_read(data), rounds), best_of(lambda: rt.absorb(data), rounds),
            best_of(lambda: json.loads(text), rounds))


def main() -> None:
    args = bench_arguments(__doc__, 160_000, count="keys", rounds=3)

    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        rt = make_runtime(pathlib.Path(tmp) / "ceremony")
        for where in ("state", "clock"):
            read_s, absorb_s, loads_s = costs(rt, SMALL, where, args.rounds)
            read_l, absorb_l, loads_l = costs(rt, args.keys, where, args.rounds)
            print(f"manifest with {args.keys:,} members in its {where}:")
            print(f"  json.loads:  {loads_l * 1e3:9.1f} ms")
            print(f"  qzpkg_read:  {read_l * 1e3:9.1f} ms  {read_l / loads_l:5.2f}x json.loads (goal <= 5)")
            print(f"  absorb:      {absorb_l * 1e3:9.1f} ms  {absorb_l / loads_l:5.2f}x json.loads")
            # Cost per member at N over that at 10,000, divided by the same
            # growth of json.loads: caches make even a linear reader slower
            # per member on larger inputs, so the reference takes that out.
            growth = lambda large, small: (large / small) / (loads_l / loads_s)  # noqa: E731
            print(f"  per-member growth from {SMALL:,} to {args.keys:,} members, next to json.loads's: "
                  f"qzpkg_read {growth(read_l, read_s):.2f}, absorb {growth(absorb_l, absorb_s):.2f} "
                  f"(goal: about 1; a cost growing with the square shows about {args.keys / SMALL:.0f})")


if __name__ == "__main__":
    main()
