"""The admin face: core.admin (catalog, check, reducer) and Runtime.admin_state,
the admin state replayed from every log that holds admin events."""

import json
import sys

import pytest

from qz._native import core

admin = core.admin


def test_admin_submodule_shape():
    assert core.__all__[-1] == "admin" and core.admin is sys.modules["qz._native.core.admin"]
    assert admin.__name__ == "admin" and admin.__doc__ is None
    assert admin.__all__ == ["kinds", "reduce", "validate_emit"]
    for fn, sig in ((admin.kinds, "()"), (admin.reduce, "(envelope)"), (admin.validate_emit, "(event_type, fields)")):
        assert fn.__module__ == "admin" and fn.__doc__ is None and fn.__text_signature__ == sig
    with pytest.raises(TypeError):
        admin.kinds(1)
    with pytest.raises(TypeError, match="envelope"):
        admin.reduce([("event_type", "qz.group.added")])
    with pytest.raises(TypeError, match="event_type"):
        admin.validate_emit(b"qz.group.added", {})
    with pytest.raises(TypeError, match="fields"):
        admin.validate_emit("qz.group.added", None)


def test_kinds_lists_the_catalog():
    kinds = admin.kinds()
    assert len(kinds) == 12 and kinds == admin.kinds() and kinds is not admin.kinds()
    assert kinds[1] == {
        "event_type": "qz.group.added", "sign": True, "sync": True,
        "schema": [["group", "string"], ["cipher", "string"], ["publisher_identity", "string"],
                   ["added_at", "iso8601"]],
    }
    assert list(kinds[1]) == ["event_type", "sign", "sync", "schema"]
    last = kinds[-1]
    assert last["event_type"] == "qz.read.tampered_row_skipped" and last["sync"] is False
    assert last["schema"][-1] == ["envelope_sequence", "optional_int"]


ADDED = {"event_type": "qz.recipient.added", "group": "g", "recipient_identity": None, "kit_sha256": "k",
         "cipher": "ryx"}
COUPON = {"event_type": "qz.coupon.issued", "group": "h", "slot": None, "recipient_identity": "R", "issued_to": "x"}
INIT = {"event_type": "qz.ceremony.init", "ceremony_id": "c1", "cipher": "ryx", "created_at": ""}
GROUP = {"group": "g", "cipher": "ryx", "publisher_identity": "P", "added_at": "T"}


@pytest.mark.parametrize("call, message", [
    (lambda: admin.reduce({"event_type": 7}), "envelope missing event_type"),
    (lambda: admin.reduce({}), "envelope missing event_type"),
    (lambda: admin.reduce(ADDED), 'schema violation: missing required field "leaf_index"'),
    (lambda: admin.reduce(COUPON), 'schema violation: field "slot": expected Int, got null'),
    (lambda: admin.reduce(INIT), 'schema violation: field "created_at": expected Iso8601, got ""'),
    (lambda: admin.validate_emit("QZ.group.added", {}), 'unknown admin event_type "QZ.group.added"'),
    (lambda: admin.validate_emit("qz.group.added", {**GROUP, "group": ""}),
     'field "group": expected String, got ""'),
    (lambda: admin.validate_emit("qz.coupon.issued", {**COUPON, "slot": True}),
     'field "slot": expected Int, got true'),
    (lambda: admin.validate_emit("qz.coupon.issued", {**COUPON, "slot": -1}),
     'field "slot": expected Int, got -1'),
    (lambda: admin.validate_emit("qz.coupon.issued", {**COUPON, "slot": 3.0}),
     'field "slot": expected Int, got 3.0'),
    # The first failing field in catalog order, whatever the dict's order.
    (lambda: admin.validate_emit("qz.group.added", {"added_at": "", "group": 1}),
     'field "group": expected String, got 1'),
])
def test_refusals_are_value_errors_with_the_engine_texts(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_reduce_and_validate_results():
    assert admin.reduce({"event_type": "QZ.RECIPIENT.ADDED"}) == {"kind": "unknown",
                                                                 "event_type": "QZ.RECIPIENT.ADDED"}
    delta = admin.reduce({**ADDED, "leaf_index": None, "extra": [1]})
    assert list(delta.items()) == [("kind", "recipient_added"), ("group", "g"), ("leaf_index", None),
                                   ("recipient_identity", None), ("kit_sha256", "k"), ("cipher", "ryx")]
    assert admin.reduce({**COUPON, "slot": 2**63 - 1})["slot"] == 2**63 - 1
    assert admin.validate_emit("qz.group.added", {**GROUP, "unrelated": [1, {"x": None}]}) is None
    assert admin.validate_emit("qz.recipient.revoked", {"group": "g", "leaf_index": None,
                                                         "recipient_identity": ""}) is None


def t(n: int) -> str:
    return f"2090-01-01T00:00:0{n}Z"


@pytest.fixture
def both_logs(ceremony):
    """Runtime M on main.yaml writes admin events into the main log, A on
    qz.yaml into .qz/admin/admin.ndjson; both replay both logs. Its own group
    record names P as the publisher of "g"; its own facts about "g" count all
    the same."""
    ceremony.add_ryx_group("default")
    ceremony.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    main_yaml = ceremony.root / "main.yaml"
    main_yaml.write_text(ceremony.yaml.read_text().replace("  cipher: ryx\nkeystore",
                                                           "  cipher: ryx\n  admin_log_location: main_log\nkeystore", 1))
    m = core.Runtime.init(str(main_yaml))
    a = core.Runtime.init(str(ceremony.yaml))

    def emit(rt, n, event_id, event_type, fields):
        assert rt.emit("info", event_type, fields, timestamp=t(n), event_id=event_id) is not None

    emit(m, 2, "e2", "qz.group.added", {"group": "g", "cipher": "ryx", "publisher_identity": "P", "added_at": t(2)})
    emit(m, 3, "e3b", "qz.recipient.revoked", {"group": "g", "leaf_index": 1, "recipient_identity": None})
    emit(m, 7, "e7", "qz.vault.unlinked", {"vault_identity": "V", "project_id": "p2", "reason": None,
                                          "unlinked_at": t(7)})
    emit(m, 4, "e4", "qz.enrolment.compiled", {"group": "g", "peer_identity": "Q", "package_sha256": "s1",
                                              "compiled_at": t(4)})
    emit(a, 1, "e1", "qz.ceremony.init", {"ceremony_id": "c1", "cipher": "ryx", "created_at": t(1)})
    emit(a, 3, "e3a", "qz.recipient.added", {"group": "g", "leaf_index": 1, "recipient_identity": "R1",
                                            "kit_sha256": "k1", "cipher": "ryx"})
    emit(a, 5, "e5", "qz.recipient.added", {"group": "g", "leaf_index": 10, "recipient_identity": None,
                                           "kit_sha256": "k10", "cipher": "ryx"})
    emit(a, 5, "e5c", "qz.recipient.added", {"group": "g", "leaf_index": 9, "recipient_identity": None,
                                            "kit_sha256": "k9", "cipher": "ryx"})
    emit(a, 6, "e6", "qz.rotation.completed", {"group": "g", "cipher": "ryx", "generation": 2,
                                              "previous_kit_sha256": "k0", "old_pool_size": 3, "new_pool_size": None,
                                              "rotated_at": t(6)})
    emit(a, 6, "e6b", "qz.enrolment.absorbed", {"group": "g", "publisher_identity": "Q", "package_sha256": "s2",
                                               "absorbed_at": t(6)})
    emit(a, 2, "e2v", "qz.vault.linked", {"vault_identity": "V", "project_id": "p1", "linked_at": t(2)})
    emit(a, 8, "e8", "qz.coupon.issued", {"group": "h", "slot": 0, "recipient_identity": "R3", "issued_to": "x"})
    emit(a, 9, "e9", "qz.group.renamed", {"group": "g"})
    return ceremony, m, a


def as_tuples(records):
    return [tuple(r.values()) for r in records]


def test_admin_state_replays_both_logs(both_logs):
    ceremony, m, a = both_logs
    state = a.admin_state()
    assert list(state) == ["ceremony", "groups", "recipients", "rotations", "coupons", "enrolments", "vault_links"]
    assert state["ceremony"] == {"ceremony_id": "c1", "cipher": "ryx", "device_identity": a.did(),
                                 "created_at": t(1)}
    assert list(state["ceremony"]) == ["ceremony_id", "cipher", "device_identity", "created_at"]
    assert as_tuples(state["groups"]) == [("g", "ryx", "P", t(2))]
    assert as_tuples(state["recipients"]) == [
        ("g", 1, "R1", "k1", t(3), "revoked", t(3), None),
        ("g", 9, None, "k9", t(5), "retired", None, t(6)),
        ("g", 10, None, "k10", t(5), "retired", None, t(6)),
    ]
    assert list(state["recipients"][0]) == ["group", "leaf_index", "recipient_identity", "kit_sha256", "minted_at",
                                            "active_status", "revoked_at", "retired_at"]
    assert as_tuples(state["rotations"]) == [("g", "ryx", 2, "k0", t(6))]
    assert as_tuples(state["coupons"]) == [("h", 0, "R3", "x", t(8))]
    assert as_tuples(state["enrolments"]) == [("g", "Q", "s1", "absorbed", t(4), t(6))]
    assert as_tuples(state["vault_links"]) == [("V", "p1", t(2), t(7))]
    # The same events whichever runtime replays them; fresh dicts every call.
    again = m.admin_state()
    assert again == state and again is not state and again["groups"][0] is not state["groups"][0]
    again["groups"].clear()
    assert a.admin_state()["groups"]

    h = a.admin_state("h")
    assert h == {"ceremony": state["ceremony"], "groups": [], "recipients": [], "rotations": [],
                 "coupons": state["coupons"], "enrolments": [], "vault_links": state["vault_links"]}
    assert a.admin_state(group="G")["groups"] == [] and a.admin_state("")["recipients"] == []
    with pytest.raises(TypeError, match="group"):
        a.admin_state(1)
    assert core.Runtime.admin_state.__doc__.splitlines()[0] == "Return the full local admin state by replaying the log."


def test_admin_state_keeps_large_integers_and_defaults_to_the_configuration(ceremony):
    ceremony.add_ryx_group("default")
    rt = ceremony.init("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    state = rt.admin_state()
    # The fresh ceremony's own initialisation.
    assert state["ceremony"]["ceremony_id"] == "c1" and state["ceremony"]["created_at"] is not None
    assert all(state[k] == [] for k in list(state)[1:])

    # A line written by hand: the reducer reads integers over the whole
    # unsigned 64-bit range, and so must the dict.
    admin_log = ceremony.root / ".qz" / "admin" / "admin.ndjson"
    line = {"timestamp": t(1), "event_type": "qz.recipient.added", "event_id": "x", "device_identity": rt.did(),
            "group": "big", "leaf_index": 2**64 - 1, "recipient_identity": None, "kit_sha256": "kb"}
    with open(admin_log, "a") as f:
        f.write(json.dumps(line) + "\n")
    (recipient,) = rt.admin_state("big")["recipients"]
    assert recipient["leaf_index"] == 2**64 - 1 and type(recipient["leaf_index"]) is int
    assert recipient["minted_at"] == t(1)

    admin_log.unlink()
    (ceremony.root / ".qz" / "logs" / "qz.ndjson").unlink(missing_ok=True)
    fallback = rt.admin_state()["ceremony"]
    assert fallback == {"ceremony_id": "c1", "cipher": "ryx", "device_identity": rt.did(), "created_at": None}
