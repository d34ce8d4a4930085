"""A group this installation can only read (its reader kit, no publisher
state) on the emit path: its admin facts are written public, any other field
routed to it refuses the emit, and nothing is left out of a line unsaid."""

from __future__ import annotations

import pytest

from test_exchange_trust import PUBLISHER, order_lines
from test_export_absorb import _admin_lines

A, B = bytes([0x2A]) * 32, bytes([0x2B]) * 32
# The reader declares the group it holds a kit of: the fallback of every
# field it does not list as public.
DECLARING = "public_fields: [a]\ngroups:\n  default:\n    cipher: ryx\n"


def refusal(names: str) -> str:
    return f'group "default" can only be read on this device; its fields cannot be written: {names}'


@pytest.fixture
def pair(make_ceremony, tmp_path, monkeypatch):
    """A publishes "default" and "qz.agents"; B was handed a kit of "default"
    and declares that group."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init(PUBLISHER)
    ra.add_recipient("default", str(b.keys / "default.ryx.mykit"), b.did)
    return (a, ra), (b, b.init(DECLARING))


@pytest.mark.parametrize("fields, aad, names", [
    ({"a": 1, "x": "s"}, None, "run_id, x"),
    ({"z": 1, "a": 1, "b": 2}, {"tenant": 7}, "b, run_id, z"),  # the reader cipher's refusal of an AAD
    ({"run_id": "mine", "a": 1}, None, "run_id"),               # a field the emit path would add itself
])
def test_fields_routed_to_a_group_read_here_refuse_the_emit(pair, fields, aad, names):
    (a, ra), (b, rb) = pair
    with pytest.raises(ValueError) as e:
        rb.emit("info", "order.created", fields, aad=aad)
    assert str(e.value) == refusal(names)
    assert not b.main_log.exists()


def test_admin_facts_of_a_group_read_here_are_written_public(pair, tmp_path):
    (a, ra), (b, rb) = pair
    # B's first contact: A's bundle of "qz.agents" alone; B records it with
    # its fields in clear.
    first = str(tmp_path / "agents1.qzpkg")
    ra.admin_add_agent_runtime(b.did, [], first)
    assert rb.absorb(first)["legacy_status"] == "enrolment_applied"
    record = _admin_lines(b, b.did)[-1]
    assert (record["event_type"], record["group"], record["publisher_identity"]) == \
        ("qz.enrolment.absorbed", "qz.agents", a.did)
    assert [(e["group"], e["peer_identity"]) for e in rb.admin_state()["enrolments"]] == [("qz.agents", a.did)]
    # So A, now its recorded publisher, may replace B's kit of the group.
    again = str(tmp_path / "agents2.qzpkg")
    ra.admin_add_agent_runtime(b.did, [], again)
    r = rb.absorb(again)
    assert (r["legacy_status"], r["legacy_reason"]) == ("enrolment_applied", "")
    # The declared group still reads A's lines.
    ra.emit("info", "order.created", {"a": 1, "x": "secret"})
    assert order_lines(rb, a.main_log) == [(1, "secret", None)]
