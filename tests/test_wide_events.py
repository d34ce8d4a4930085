"""Events of very many fields cost time linear in their field count on every
path: emit (public and encrypted fields, signed and unsigned), the reads of
the runtime's own log and of another device's, the verified and secure reads,
and the admin log snapshot's export and absorb.

Each check times a path at SMALL and LARGE fields and divides the growth of
its cost by the growth of Python's json over the same sizes in the same run:
a linear path shows about 1, one that looks every field up by scanning the
others up to LARGE / SMALL (16; 6 to 14 measured, the fixed costs weighing
at the small size). The bar sits far from both, so that a loaded machine
does not make the check flaky."""

from __future__ import annotations

import json

import pytest

from conftest import best_of
SMALL, LARGE = 2_000, 32_000
BAR = 3.5
ROUNDS = 5
PUBLIC = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n    policy: public\n"
ENCRYPTED = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
ADMIN_ONLY = "public_fields: [run_id, vault_identity, project_id, linked_at]\ngroups: {}\n"
LINK = {"vault_identity": "v1", "project_id": "p1", "linked_at": "2026-03-01T00:00:00Z"}


def fields_of(n: int) -> dict:
    return {f"f{i:06d}": i % 10 for i in range(n)}


def seeded(make_ceremony, rest: str, seed: int):
    c = make_ceremony(bytes([seed]) * 32)
    c.add_ryx_group("default")
    return c, c.init(rest)


def emit_case(public: bool, sign: bool):
    def case(make_ceremony, n):
        _, rt = seeded(make_ceremony, PUBLIC if public else ENCRYPTED, 1)
        fields = fields_of(n)
        return (lambda: rt.emit("info", "wide", fields, sign=sign)), (lambda: json.dumps(fields))
    return case


def read_case(public: bool, how: str):
    def case(make_ceremony, n):
        c, rt = seeded(make_ceremony, PUBLIC if public else ENCRYPTED, 1)
        fields = fields_of(n)
        rt.emit("info", "wide", fields, sign=True)
        line = c.main_log.read_text().splitlines()[-1]
        if how == "other device":
            _, reader = seeded(make_ceremony, PUBLIC, 2)
            path = str(c.main_log)
            read = lambda: reader.read(path)  # noqa: E731
        else:
            read = getattr(rt, how)
        record = read()[-1]
        assert {k: record[k] for k in fields} == fields
        return read, (lambda: json.loads(line))
    return case


def snapshot_case(step: str):
    def case(make_ceremony, n):
        sender, rt = seeded(make_ceremony, ADMIN_ONLY, 1)
        sender.add_ryx_group("intro")
        rt.emit("info", "qz.vault.linked", {**LINK, **fields_of(n)})
        line = (sender.root / ".qz" / "admin" / "admin.ndjson").read_text().splitlines()[-1]
        packages = iter(range(1000))

        def export() -> str:
            out = str(sender.root / f"snap-{next(packages)}.qzpkg")
            rt.export(out, "admin_log_snapshot")
            return out

        if step == "export":
            return export, (lambda: json.loads(line))
        package = export()
        # A receiver each time: a second absorb of the same lines only dedupes.
        receivers = []
        for i in range(ROUNDS):
            receiver, rr = seeded(make_ceremony, ADMIN_ONLY, 10 + i)
            bundle = str(sender.root / f"intro-{i}.qzpkg")
            rt.export(bundle, "kit_bundle", to_did=receiver.did, groups=["intro"])
            assert rr.absorb(bundle)["legacy_status"] == "enrolment_applied"
            receivers.append(rr)
        left = iter(receivers)

        def absorb():
            assert next(left).absorb(package)["accepted_count"] == 2

        return absorb, (lambda: json.loads(line))
    return case


def admin_state_case(make_ceremony, n):
    # The fold merges each admin line's decrypted fields into its envelope.
    c, rt = seeded(make_ceremony, ENCRYPTED, 1)
    rt.emit("info", "qz.vault.linked", {**LINK, **fields_of(n)})
    line = (c.root / ".qz" / "admin" / "admin.ndjson").read_text().splitlines()[-1]
    assert rt.admin_state()["vault_links"]
    return rt.admin_state, (lambda: json.loads(line))


CASES = {
    "emit public signed": emit_case(True, True),
    "emit public unsigned": emit_case(True, False),
    "emit encrypted signed": emit_case(False, True),
    "emit encrypted unsigned": emit_case(False, False),
    "read public": read_case(True, "read"),
    "read encrypted": read_case(False, "read"),
    "read another device's log": read_case(True, "other device"),
    "read_with_verify public": read_case(True, "read_with_verify"),
    "read_with_verify encrypted": read_case(False, "read_with_verify"),
    "secure_read encrypted": read_case(False, "secure_read"),
    "snapshot export": snapshot_case("export"),
    "snapshot absorb": snapshot_case("absorb"),
    "admin state of an encrypted admin event": admin_state_case,
}
# An encrypted admin line takes about 110 bytes a field and must stay under
# 1 MiB: smaller sizes, so a lower bar (a scanning merge shows about 5).
SIZES = {"admin state of an encrypted admin event": (600, 9_000, 3.0)}


@pytest.mark.parametrize("name", CASES)
def test_cost_per_field_grows_like_json(make_ceremony, name):
    small, large, bar = SIZES.get(name, (SMALL, LARGE, BAR))
    costs = {}
    for n in (small, large):
        run, reference = CASES[name](make_ceremony, n)
        costs[n] = (best_of(run, ROUNDS), best_of(reference, ROUNDS))
    growth = (costs[large][0] / costs[small][0]) / (costs[large][1] / costs[small][1])
    assert growth < bar, f"{name}: cost per field grew {growth:.1f}x json's from {small:,} to {large:,} fields"
