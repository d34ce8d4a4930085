"""Two installations: a publisher A and a reader B, each with its own device key.

A writes a log whose private fields are sealed for its group "default". It gives
B a revocable reader kit of its own, B reads A's log with it, B takes A's admin
history in, and then A revokes B: B no longer reads what A writes after that.

    A  <tmp>/a/qz.yaml      groups "default" and "qz.agents" (A publishes both)
    B  <tmp>/b/qz.yaml      the same ceremony id, B's own device key, groups: {}

Packages travel as files (".qzpkg"); here they are handed over through the
temporary folder, which is removed at the end. Each step prints one line.

Run it with `.venv/bin/python examples/two_installations.py` after
`scripts/quickstart` (or a build).
"""

from __future__ import annotations

import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from quickstart import did_key, write_secret  # noqa: E402

from qz._native import core, ryx  # noqa: E402

CEREMONY = "shop"


def new_device(root: pathlib.Path) -> str:
    """A keystore with a fresh device key and index master key; returns the did:key."""
    keys = root / "keys"
    keys.mkdir(mode=0o700, parents=True)
    seed = os.urandom(32)
    write_secret(keys / "local.private", seed)
    write_secret(keys / "index_master.key", os.urandom(32))
    return did_key(seed)


def write_config(root: pathlib.Path, did: str, rest: str) -> None:
    """qz.yaml of an installation of the ceremony with device `did`; `rest` adds fields and groups."""
    (root / "qz.yaml").write_text(
        "ceremony:\n"
        f"  id: {CEREMONY}\n"
        "  cipher: ryx\n"
        "keystore:\n"
        "  path: ./keys\n"
        "device:\n"
        f"  device_identity: {did}\n" + rest
    )


def make_publisher(root: pathlib.Path) -> None:
    did = new_device(root)
    keys = root / "keys"
    # A publishes "default" (the data) and "qz.agents" (needed to mint kits
    # for other runtimes); it keeps its own reader kit of each.
    for group in ("default", "qz.agents"):
        state = ryx.PublisherState()
        write_secret(keys / f"{group}.ryx.mykit", state.mint())
        write_secret(keys / f"{group}.ryx.state", state.to_bytes())
    write_config(root, did, "public_fields: [service]\n"
                            "groups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n")


def make_reader(root: pathlib.Path) -> None:
    # A reader publishes nothing: no groups of its own. The kits it absorbs
    # land in its keystore and are picked up when it reads another device's log.
    write_config(root, new_device(root), "groups: {}\n")


def short(did: str) -> str:
    return did[:16] + "..." + did[-4:]


def receipt(r: dict) -> str:
    text = f"legacy_status={r['legacy_status']!r} accepted={r['accepted_count']} deduped={r['deduped_count']}"
    return text + (f" reason={r['legacy_reason']!r}" if r["legacy_reason"] else "")


def orders(records: list[dict]) -> str:
    out = []
    for r in records:
        if r["event_type"] != "order.created":
            continue
        if "order_id" in r:
            out.append(f"{r['order_id']} amount_cents={r['amount_cents']}")
        else:
            out.append(f"#{r['sequence']} sealed (hidden groups {r.get('_hidden_groups', [])})")
    return "; ".join(out)


def main() -> None:
    os.environ.setdefault("QZ_NO_STDOUT", "1")

    with tempfile.TemporaryDirectory(prefix="qz-two-") as tmp:
        tmp = pathlib.Path(tmp)
        make_publisher(tmp / "a")
        make_reader(tmp / "b")
        a = core.Runtime.init(str(tmp / "a" / "qz.yaml"))
        b = core.Runtime.init(str(tmp / "b" / "qz.yaml"))
        print(f"1. A is {short(a.did())}, B is {short(b.did())}, both in ceremony {CEREMONY!r}")

        a.emit("info", "order.created", {"service": "shop", "order_id": "A-1001", "amount_cents": 4200})
        print("2. A emits order A-1001 (order_id and amount_cents sealed for 'default')")

        # One revocable kit per group for B, packed into a kit bundle sealed to B's device key.
        bundle = a.admin_add_agent_runtime(b.did(), ["default"], str(tmp / "kits-for-b.qzpkg"))
        _manifest, body = core.qzpkg_read(bundle)
        members = sorted(body)
        print(f"3. A mints B's kits and seals them to B: the package holds {members}")

        print(f"4. B absorbs the kit bundle: {receipt(b.absorb(bundle))}")
        print(f"5. B reads A's log: {orders(b.read(a.log_path()))}")

        snapshot = a.export(str(tmp / "a-admin.qzpkg"), "admin_log_snapshot")
        print(f"6. A exports its admin log; B absorbs it: {receipt(b.absorb(snapshot))}")
        state = b.admin_state()
        readers = ", ".join(f"{r['group']} leaf {r['leaf_index']} {r['active_status']}"
                            for r in state["recipients"] if r["recipient_identity"] == b.did())
        enrolled_by = sorted({short(e["peer_identity"]) for e in state["enrolments"]})
        print(f"7. B's admin_state(): enrolled by {', '.join(enrolled_by)}; B's kits: {readers}")

        stranger = tmp / "c"
        make_publisher(stranger)
        c = core.Runtime.init(str(stranger / "qz.yaml"))
        forged = c.admin_add_agent_runtime(b.did(), ["default"], str(tmp / "from-c.qzpkg"))
        print(f"8. A stranger C sends B a kit bundle: {receipt(b.absorb(forged))}")

        leaf = next(r["leaf_index"] for r in a.recipients("default") if r["recipient_identity"] == b.did())
        a.revoke_recipient("default", leaf)
        a.emit("info", "order.created", {"service": "shop", "order_id": "A-1002", "amount_cents": 1999})
        print(f"9. A revokes B's leaf {leaf} of 'default' and emits order A-1002")
        print(f"10. B reads A's log again: {orders(b.read(a.log_path()))}")


if __name__ == "__main__":
    main()
