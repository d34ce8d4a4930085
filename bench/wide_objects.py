"""Cost of packages and events whose JSON objects hold very many members.

Packages. One run builds, in the same process, packages whose
"manifest.json" holds an object of N members (N = 10,000 and --keys, by
default 160,000; about 2 MB of text at 160,000), once in the manifest's
`state` and once in its `clock`, and measures:
  - `core.qzpkg_read(<package bytes>)`: unpacking, reading the manifest and
    handing it to Python;
  - `Runtime.absorb(<package bytes>)`, which refuses the package because its
    signature does not verify, after reading it whole;
  - Python's `json.loads` of the same manifest text,
and prints the cost of each next to `json.loads` (goal: qzpkg_read <= 5x)
and how the cost per member grows from 10,000 members to N, next to how
json.loads's grows (goal: about 1; a cost growing with the square of N
shows about N / 10,000).

Events. The same run emits events of 10,000 and --fields (by default
160,000) fields and measures, next to Python's `json.dumps` of the fields
(emits) or `json.loads` of the line written (reads):
  - `emit` of public fields, signed and unsigned, and of fields encrypted
    for a ryx group, signed and unsigned;
  - `read()` of the runtime's own log (public and encrypted), `read(<path>)`
    of another device's log, `read_with_verify()` and `secure_read()`;
  - `export("admin_log_snapshot")` and its `absorb` by another device, of an
    admin event of 4,000 and 64,000 fields (an admin line must stay under
    1 MiB), next to json.loads of the line;
  - `admin_state()` over an admin event of 600 and 9,600 fields encrypted
    for a ryx group.
For each it prints the cost next to the reference (goals at --fields:
emit of public fields <= 10x json.dumps, read() of it <= 5x json.loads)
and the growth of the cost per field from the small size to the large one,
divided by the reference's own growth (goal: at most 1.5).

    .venv/bin/python bench/wide_objects.py [--keys N] [--fields F] [--rounds R] [--only packages|events]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import pathlib
import sys
import tempfile
import zipfile

from qz._native import core, ryx

from admin_cache import best_of
from emit import bench_arguments, did_key, make_ceremony, make_runtime, write_secret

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


def package_report(tmp: str, keys: int, rounds: int) -> None:
    rt = make_runtime(pathlib.Path(tmp) / "ceremony")
    for where in ("state", "clock"):
        read_s, absorb_s, loads_s = costs(rt, SMALL, where, rounds)
        read_l, absorb_l, loads_l = costs(rt, keys, where, rounds)
        print(f"manifest with {keys:,} members in its {where}:")
        print(f"  json.loads:  {loads_l * 1e3:9.1f} ms")
        print(f"  qzpkg_read:  {read_l * 1e3:9.1f} ms  {read_l / loads_l:5.2f}x json.loads (goal <= 5)")
        print(f"  absorb:      {absorb_l * 1e3:9.1f} ms  {absorb_l / loads_l:5.2f}x json.loads")
        # Cost per member at N over that at 10,000, divided by the same
        # growth of json.loads: caches make even a linear reader slower
        # per member on larger inputs, so the reference takes that out.
        growth = lambda large, small: (large / small) / (loads_l / loads_s)  # noqa: E731
        print(f"  per-member growth from {SMALL:,} to {keys:,} members, next to json.loads's: "
              f"qzpkg_read {growth(read_l, read_s):.2f}, absorb {growth(absorb_l, absorb_s):.2f} "
              f"(goal: about 1; a cost growing with the square shows about {keys / SMALL:.0f})")


# ---- events ----

SNAPSHOT_FIELDS = (4_000, 64_000)
# An encrypted field takes about 110 bytes of an admin line, which stays under 1 MiB.
ENCRYPTED_ADMIN_FIELDS = (600, 9_600)
PUBLIC_GROUPS = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n    policy: public\n"
ADMIN_ONLY = "public_fields: [run_id, vault_identity, project_id, linked_at]\ngroups: {}\n"


def fields_of(n: int) -> dict:
    return {f"f{i:06d}": i % 10 for i in range(n)}


def ceremony_with(root: pathlib.Path, rest: str | None, seed: bytes | None = None) -> core.Runtime:
    """A ceremony under `root` (a ryx group "default" when `rest` is None,
    else a configuration ending with `rest`); its runtime."""
    if rest is None:
        return core.Runtime.init(str(make_ceremony(root)))
    keys = root / "keys"
    keys.mkdir(mode=0o700, parents=True)
    seed = seed or os.urandom(32)
    write_secret(keys / "local.private", seed)
    write_secret(keys / "index_master.key", os.urandom(32))
    # A group of public policy is still a ryx group with its files.
    state = ryx.PublisherState()
    write_secret(keys / "default.ryx.mykit", state.mint())
    write_secret(keys / "default.ryx.state", state.to_bytes())
    yaml = root / "qz.yaml"
    yaml.write_text(f"ceremony:\n  id: bench\n  cipher: ryx\nkeystore:\n  path: ./keys\n"
                    f"device:\n  device_identity: {did_key(seed)}\n" + rest)
    return core.Runtime.init(str(yaml))


def main_log(root: pathlib.Path) -> pathlib.Path:
    return root / ".qz" / "logs" / "qz.ndjson"


def last_line(path: pathlib.Path) -> str:
    return path.read_text().splitlines()[-1]


def event_costs(root: pathlib.Path, n: int, rounds: int) -> dict[str, tuple[float, float]]:
    """Each case's cost at `n` fields, with its reference's cost."""
    fields = fields_of(n)
    dumps = best_of(lambda: json.dumps(fields), rounds)
    out: dict[str, tuple[float, float]] = {}
    for name, rest in (("public", PUBLIC_GROUPS), ("encrypted", None)):
        rt = ceremony_with(root / f"emit-{name}-{n}", rest)
        for sign in (False, True):
            label = f"emit {name}, {'signed' if sign else 'unsigned'}"
            out[label] = (best_of(lambda: rt.emit("info", "wide", fields, sign=sign), rounds), dumps)
        # A log of one line for the reads.
        folder = root / f"read-{name}-{n}"
        rt = ceremony_with(folder, rest)
        rt.emit("info", "wide", fields, sign=True)
        line = last_line(main_log(folder))
        loads = best_of(lambda: json.loads(line), rounds)
        assert len(rt.read()[-1]) > n
        out[f"read() {name}"] = (best_of(rt.read, rounds), loads)
        out[f"read_with_verify() {name}"] = (best_of(rt.read_with_verify, rounds), loads)
        out[f"secure_read() {name}"] = (best_of(rt.secure_read, rounds), loads)
        if name == "public":
            other = ceremony_with(root / f"other-{n}", PUBLIC_GROUPS)
            path = str(main_log(folder))
            assert len(other.read(path)[-1]) > n
            out["read(<path>) of another device"] = (best_of(lambda: other.read(path), rounds), loads)
    return out


def snapshot_costs(root: pathlib.Path, n: int, rounds: int) -> dict[str, tuple[float, float]]:
    """Export and absorb of an admin log snapshot holding one admin event of
    `n` fields, next to json.loads of that line."""
    sender_root = root / f"snap-sender-{n}"
    sender = ceremony_with(sender_root, ADMIN_ONLY)
    fields = {"vault_identity": "v1", "project_id": "p1", "linked_at": "2026-03-01T00:00:00Z", **fields_of(n)}
    sender.emit("info", "qz.vault.linked", fields)
    line = last_line(sender_root / ".qz" / "admin" / "admin.ndjson")
    loads = best_of(lambda: json.loads(line), rounds)
    paths = iter(str(root / f"snap-{n}-{i}.qzpkg") for i in range(rounds + 1))
    export = best_of(lambda: sender.export(next(paths), "admin_log_snapshot"), rounds)
    package = str(root / f"snap-{n}-{rounds}.qzpkg")
    sender.export(package, "admin_log_snapshot")
    # Each absorb by a receiver of its own, which knows the sender from a
    # kit bundle: a second absorb of the same lines would only dedupe them.
    state = ryx.PublisherState()
    write_secret(sender_root / "keys" / "intro.ryx.mykit", state.mint())
    write_secret(sender_root / "keys" / "intro.ryx.state", state.to_bytes())
    receivers = []
    for i in range(rounds):
        receiver_root = root / f"snap-receiver-{n}-{i}"
        receiver = ceremony_with(receiver_root, ADMIN_ONLY)
        bundle = str(root / f"intro-{n}-{i}.qzpkg")
        did = did_key((receiver_root / "keys" / "local.private").read_bytes())
        sender.export(bundle, "kit_bundle", to_did=did, groups=["intro"])
        assert receiver.absorb(bundle)["legacy_status"] == "enrolment_applied"
        receivers.append(receiver)
    left = iter(receivers)
    receipts = []
    absorb = best_of(lambda: receipts.append(next(left).absorb(package)), rounds)
    assert all(r["accepted_count"] >= 2 for r in receipts), receipts
    return {"export admin_log_snapshot": (export, loads), "absorb admin_log_snapshot": (absorb, loads)}


def admin_state_costs(root: pathlib.Path, n: int, rounds: int) -> dict[str, tuple[float, float]]:
    """`admin_state()` over an admin event of `n` fields encrypted for a ryx
    group (the fold merges them into the envelope), next to json.loads of
    that line."""
    folder = root / f"admin-state-{n}"
    rt = ceremony_with(folder, None)
    rt.emit("info", "qz.vault.linked",
            {"vault_identity": "v1", "project_id": "p1", "linked_at": "2026-03-01T00:00:00Z", **fields_of(n)})
    line = last_line(folder / ".qz" / "admin" / "admin.ndjson")
    return {"admin_state()": (best_of(rt.admin_state, rounds), best_of(lambda: json.loads(line), rounds))}


def print_growth(label: str, small: dict, large: dict, sizes: tuple[int, int], goals: dict[str, float]) -> None:
    print(f"{label} ({sizes[0]:,} and {sizes[1]:,} fields):")
    for case, (cost_l, ref_l) in large.items():
        cost_s, ref_s = small[case]
        ratio = cost_l / ref_l
        growth = (cost_l / cost_s) / (ref_l / ref_s)
        goal = f" (goal <= {goals[case]:g})" if case in goals else ""
        print(f"  {case:34s} {cost_l * 1e3:9.1f} ms  {ratio:6.2f}x reference{goal:14s}"
              f"  per-field growth {growth:5.2f} (goal <= 1.5)")


def event_report(tmp: str, fields: int, rounds: int) -> None:
    root = pathlib.Path(tmp)
    small = event_costs(root, SMALL, rounds)
    large = event_costs(root, fields, rounds)
    print("references: json.dumps of the fields for emits, json.loads of the line for reads")
    print_growth("events", small, large, (SMALL, fields),
                 {"emit public, unsigned": 10, "emit public, signed": 10, "read() public": 5})
    sizes = SNAPSHOT_FIELDS
    print_growth("admin log snapshots", snapshot_costs(root, sizes[0], rounds), snapshot_costs(root, sizes[1], rounds),
                 sizes, {})
    sizes = ENCRYPTED_ADMIN_FIELDS
    print_growth("encrypted admin events", admin_state_costs(root, sizes[0], rounds),
                 admin_state_costs(root, sizes[1], rounds), sizes, {})


def main() -> None:
    events = argparse.ArgumentParser(add_help=False)
    events.add_argument("--fields", type=int, default=160_000)
    events.add_argument("--only", choices=("packages", "events"))
    options, sys.argv[1:] = events.parse_known_args()
    args = bench_arguments(__doc__, 160_000, count="keys", rounds=3)
    only = options.only
    with tempfile.TemporaryDirectory(prefix="qz-bench-") as tmp:
        if only in (None, "packages"):
            package_report(tmp, args.keys, args.rounds)
        if only in (None, "events"):
            event_report(tmp, options.fields, args.rounds)


if __name__ == "__main__":
    main()
