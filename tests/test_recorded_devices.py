"""A device recorded by hand, as the README shows it: the README's own
snippet is run, the recorded device's snapshot is taken where it was refused
before, no key leaves the installation, and first contact is over."""

from __future__ import annotations

import pathlib

from readme_blocks import block, run
from test_exchange_trust import A, K, PUBLISHER, READER, S, publisher_and_reader, refused_unchanged, unknown
from test_export_absorb import _admin_lines

D = bytes([0x1D]) * 32


def record(rt, did: str) -> None:
    """Runs the Python block of the README's paragraph on whom to trust."""
    run(block("- **Know who to trust before the first package.**", "\n- **"), {"rt": rt, "did": did})


def files_of(folder: pathlib.Path) -> dict:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_a_recorded_co_reader_is_known_without_any_key_leaving(make_ceremony, tmp_path, monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    c = make_ceremony(K)
    rc = c.init(READER)
    ra.admin_add_agent_runtime(c.did, ["default"], str(tmp_path / "agent-c.qzpkg"))
    assert rc.absorb(str(tmp_path / "agent-c.qzpkg"))["legacy_status"] == "enrolment_applied"
    snap = str(tmp_path / "c.qzpkg")
    rc.export(snap, "admin_log_snapshot")
    # A co-reader that A enrolled is no known device of B.
    refused_unchanged(rb, b, snap, "admin_log_snapshot", unknown(c.did))

    admin = pathlib.Path(".qz") / "admin" / "admin.ndjson"
    before, lines_before = files_of(b.root), _admin_lines(b)
    outside = sorted(p.name for p in tmp_path.iterdir())
    record(rb, c.did)
    # One own line more, kept among the own records, and nothing else: no
    # package, no key file anywhere.
    after = files_of(b.root)
    kept = "keys/own-records.jsonl"
    assert {k: v for k, v in after.items() if k not in (str(admin), kept)} == \
        {k: v for k, v in before.items() if k not in (str(admin), kept)}
    assert after[kept].removeprefix(before[kept]) == b'{"kind":"peer","did":"%s"}\n' % c.did.encode()
    assert sorted(p.name for p in tmp_path.iterdir()) == outside
    [line] = _admin_lines(b)[len(lines_before):]
    assert (line["event_type"], line["device_identity"], line["peer_identity"]) == \
        ("qz.enrolment.compiled", b.did, c.did)
    assert ("default", c.did, "offered") in [(e["group"], e["peer_identity"], e["status"])
                                             for e in rb.admin_state()["enrolments"]]

    # C's snapshot is now taken.
    r = rb.absorb(snap)
    assert (r["legacy_status"], r["legacy_reason"]) == ("", "") and r["accepted_count"] > 0


def test_recording_a_device_ends_first_contact(make_ceremony, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, d, s = make_ceremony(A), make_ceremony(D), make_ceremony(S)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    s.add_ryx_group("default")
    ra, rd, rs = a.init(PUBLISHER), d.init(READER), s.init(READER)
    record(rd, a.did)
    # A stranger's kit bundle is no first contact any more...
    stranger = str(tmp_path / "s.qzpkg")
    rs.export(stranger, "kit_bundle", to_did=d.did)
    refused_unchanged(rd, d, stranger, "kit_bundle", unknown(s.did))
    # ...while the recorded publisher's is taken.
    agent = str(tmp_path / "agent.qzpkg")
    ra.admin_add_agent_runtime(d.did, ["default"], agent)
    assert rd.absorb(agent)["legacy_status"] == "enrolment_applied"
