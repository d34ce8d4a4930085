"""Names another device chooses cannot be picked to collide in a table.

Vault identities reach the admin cache's vault index from any device's
snapshot (vault facts are ceremony-wide), field names reach the readers'
Python key cache from any line read, and event types reach the verifying
reader's chain table from any line of a log it checks. Names that all share one
standard-library hash would turn each lookup of such a table into a scan
of all of them; tables keyed per process cost the same for them as for
random names. Each check times the same work over colliding and random
names of one length: a flooded table shows 7x to 25x at these sizes, a
keyed one about 1x, and the bar sits between with room for a loaded machine.
"""

from __future__ import annotations

import json
import string

import pytest

from conftest import best_of
from std_hash_collisions import colliding_names, colliding_names_of, random_names, random_names_of, std_hash

# The key cache keeps up to 4096 names; a flooded index costs the square of
# the count, so more vaults show it further above random names.
COUNT = {"field": 4_000, "vault": 8_000, "event type": 8_192}
BAR = 3.0
ROUNDS = 3
ENCRYPTED = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"


# Field names short enough for the key cache; vault identities behind a
# long shared prefix, so that comparing two of them costs what it can.
PREFIXES = {"field": "name-000", "vault": "vault-id" * 32}
# Event types hold letters, digits, "_", "-" and "." only.
EVENT_TYPE_CHARS = (string.ascii_letters + string.digits + "_-.").encode()
EVENT_TYPE_PREFIX = "evt.type" * 8


@pytest.fixture(scope="module")
def names():
    made = {
        (use, kind): make(COUNT[use], prefix)
        for use, prefix in PREFIXES.items()
        for kind, make in (("colliding", colliding_names), ("random", random_names))
    }
    colliding = colliding_names_of(EVENT_TYPE_CHARS, COUNT["event type"], EVENT_TYPE_PREFIX)
    made["event type", "colliding"] = colliding
    made["event type", "random"] = random_names_of(EVENT_TYPE_CHARS, COUNT["event type"], EVENT_TYPE_PREFIX,
                                                   len(colliding[0]))
    return made


def test_the_names_collide_under_the_standard_hash(names):
    # std::hash<std::string_view> of these texts as libstdc++ gives them.
    assert std_hash(b"abc") == 3663726644998027833
    assert std_hash(b"abcdefghijk") == 3672398144843267301
    for use, prefix in PREFIXES.items():
        colliding, rand = names[use, "colliding"], names[use, "random"]
        assert len({std_hash(n.encode()) for n in colliding}) == 1
        assert len(set(colliding)) == COUNT[use]
        assert {len(n.encode()) for n in colliding + rand} == {len(prefix) + 48}
    colliding, rand = names["event type", "colliding"], names["event type", "random"]
    assert len({std_hash(n.encode()) for n in colliding}) == 1
    assert len(set(colliding)) == COUNT["event type"]
    assert len({len(n) for n in colliding + rand}) == 1
    assert set("".join(colliding + rand)) <= set(EVENT_TYPE_CHARS.decode())


def cache_over_links(make_ceremony, vaults):
    """A cache restored from a snapshot holding one link per vault."""
    c = make_ceremony()
    c.add_ryx_group("default")
    rt = c.init(ENCRYPTED)
    rt.admin_cache()
    snapshot = c.root / ".qz" / "admin" / "admin.lkv.json"
    doc = json.loads(snapshot.read_text())
    doc["state"]["vault_links"] = [
        {"vault_identity": v, "project_id": "p", "linked_at": "2026-01-01T00:00:00Z", "unlinked_at": None}
        for v in vaults
    ]
    snapshot.write_text(json.dumps(doc, indent=2))
    assert [link["vault_identity"] for link in rt.admin_cache().state()["vault_links"]] == vaults
    return lambda: rt.admin_cache().state()


def read_of_fields(how):
    def case(make_ceremony, fields):
        c = make_ceremony()
        c.add_ryx_group("default")
        rt = c.init(ENCRYPTED)
        rt.emit("info", "wide", {name: i for i, name in enumerate(fields)})
        read = rt.read if how == "read()" else (lambda: rt.read(str(c.main_log)))
        assert set(fields) <= set(read()[-1])
        return read
    return case


def secure_read_of_event_types(make_ceremony, types):
    # One line per event type: the verifying reader keeps each type's chain.
    c = make_ceremony()
    rt = c.init("public_fields: [run_id]\ngroups: {}\n")
    for event_type in types:
        rt.emit("info", event_type, {})
    assert [r["event_type"] for r in rt.secure_read("raise")] == types
    return lambda: rt.secure_read("raise")


CASES = {
    "admin cache over a snapshot's vault links": ("vault", cache_over_links),
    "read() of one event's field names": ("field", read_of_fields("read()")),
    "read(<path>) of one event's field names": ("field", read_of_fields("read(<path>)")),
    "secure_read() of a log of many event types": ("event type", secure_read_of_event_types),
}


@pytest.mark.parametrize("name", CASES)
def test_colliding_names_cost_what_random_names_cost(make_ceremony, names, name):
    use, case = CASES[name]
    costs = {kind: best_of(case(make_ceremony, names[use, kind]), ROUNDS) for kind in ("colliding", "random")}
    ratio = costs["colliding"] / costs["random"]
    assert ratio < BAR, f"{name}: colliding names cost {ratio:.1f}x random ones"
