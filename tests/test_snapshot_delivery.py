"""Admin-log snapshots that always travel and cannot be silenced: a sender's
state too large for the manifest is left out of it, a snapshot whose clock
looks old is still read for the lines it brings, and admin logs written
under a template travel whole."""

from __future__ import annotations

import json
import zipfile

import pytest

from qz._native import core

from conftest import did_of
from test_exchange_trust import PUBLISHER, READER, publisher_and_reader
from test_export_absorb import A, B, VAULT_CONFIG, _admin_lines, _resign, assert_refused

D = b"\x0d" * 32
MANIFEST_LIMIT = 2097152
KIT = "sha256:" + "ab" * 32


def _links(rt, count: int, vault: str = "did:key:zV", project: str = "p") -> None:
    for i in range(count):
        rt.emit("info", "qz.vault.linked",
                {"vault_identity": f"{vault}{i}", "project_id": project, "linked_at": "2026-03-01T00:00:00Z"})


def _recipients(rt, count: int) -> None:
    for i in range(count):
        rt.emit("info", "qz.recipient.added", {"group": "default", "leaf_index": 100 + i,
                                               "recipient_identity": f"did:key:zR{i}", "kit_sha256": KIT,
                                               "cipher": "ryx"})


def _export(rt, path) -> dict:
    """Exports a snapshot to `path` and answers its manifest."""
    rt.export(str(path), "admin_log_snapshot")
    manifest, _ = core.qzpkg_read(str(path))
    return manifest


def _manifest_bytes(path) -> int:
    with zipfile.ZipFile(path) as z:
        return z.getinfo("manifest.json").file_size


def _status(rt, group: str, identity: str) -> list:
    return [r["active_status"] for r in rt.admin_state()["recipients"]
            if r["group"] == group and r["recipient_identity"] == identity]


@pytest.mark.parametrize("grow, count, facts", [
    (_links, 16000, lambda s: len(s["vault_links"])),
    (_recipients, 6000, lambda s: sum(r["recipient_identity"].startswith("did:key:zR") for r in s["recipients"])),
], ids=["vault-links", "recipients"])
def test_a_large_state_stays_out_of_a_snapshot_its_reader_absorbs(make_ceremony, tmp_path, monkeypatch, grow,
                                                                  count, facts):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    grow(ra, count)
    out = tmp_path / "big.qzpkg"
    manifest = _export(ra, out)
    assert "state" not in manifest
    assert manifest["event_count"] == len(_admin_lines(a))
    r = rb.absorb(str(out))
    assert (r["legacy_reason"], r["noop"], r["derived_state"]) == ("", False, None)
    assert r["accepted_count"] == manifest["event_count"]
    # The body carried every line: the reader's replay has all the facts.
    assert facts(rb.admin_state()) == count


def test_the_state_stays_up_to_the_limit_exactly(make_ceremony, tmp_path):
    a = make_ceremony(A)
    ra = a.init(VAULT_CONFIG)
    for vault in ("v1", "v2"):
        _links(ra, 1, vault, "p" * 1000000)
    # A later link of v3 replaces its earlier one: the state grows by the
    # project's length, the clock and the count keep their digits.
    _links(ra, 1, "v3", "p")
    out = tmp_path / "s.qzpkg"
    assert "state" in _export(ra, out)
    room = MANIFEST_LIMIT - _manifest_bytes(out)
    _links(ra, 1, "v3", "p" * (1 + room))
    assert _export(ra, out)["state"] == ra.admin_state()
    assert _manifest_bytes(out) == MANIFEST_LIMIT
    _links(ra, 1, "v3", "p" * (2 + room))
    manifest = _export(ra, out)
    assert "state" not in manifest and manifest["event_count"] == 6


def test_a_readers_flood_leaves_the_publishers_snapshots_working(make_ceremony, tmp_path, monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # The publisher's state is a little under the limit.
    _links(ra, 1600, "did:key:zA", "p" * 1000)
    before = tmp_path / "before.qzpkg"
    assert _export(ra, before)["state"] == ra.admin_state()
    assert MANIFEST_LIMIT - 300000 < _manifest_bytes(before) <= MANIFEST_LIMIT
    # The reader sends 2,000 small links; vault facts count ceremony-wide.
    _links(rb, 2000, "did:key:zB")
    flood = tmp_path / "flood.qzpkg"
    _export(rb, flood)
    assert ra.absorb(str(flood))["accepted_count"] == 2000 + 3
    assert len(ra.admin_state()["vault_links"]) == 3600

    # The publisher still exports, also after a restart, and its next
    # revocation reaches the reader.
    leaf = next(r["leaf_index"] for r in ra.admin_state()["recipients"]
                if r["group"] == "default" and r["recipient_identity"] == b.did)
    ra.revoke_recipient("default", leaf)
    ra = a.init()
    out = tmp_path / "after.qzpkg"
    assert "state" not in _export(ra, out)
    r = rb.absorb(str(out))
    assert (r["legacy_reason"], r["derived_state"]) == ("", None)
    assert _status(rb, "default", b.did) == ["revoked"]


def _relayed(path, seed: bytes, lines: list) -> str:
    """A snapshot of `lines` as the device of `seed` would send it, its
    manifest summing up the body exactly as export does."""
    clock: dict = {}
    for line in lines:
        inner = clock.setdefault(line["device_identity"], {})
        if line["sequence"] > inner.get(line["event_type"], 0):
            inner[line["event_type"]] = line["sequence"]
    m = {"kind": "admin_log_snapshot", "version": 1, "publisher_identity": did_of(seed), "ceremony_id": "c1",
         "as_of": "2026-03-04T05:06:07.890+00:00", "scope": "admin", "clock": clock, "event_count": len(lines),
         "head_row_hash": lines[-1]["row_hash"]}
    body = "".join(json.dumps(line, separators=(",", ":")) + "\n" for line in lines).encode()
    core.qzpkg_write(str(path), _resign(m, seed), {"body/admin.ndjson": body})
    return str(path)


def test_a_relayed_high_sequence_does_not_hide_the_publishers_next_revocation(make_ceremony, tmp_path,
                                                                              monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # B knows a relay D (it recorded an enrolment for it).
    rb.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": did_of(D),
                                              "package_sha256": "sha256:" + "0" * 64,
                                              "compiled_at": "2026-03-01T00:00:00Z"})
    leaves = {r["group"]: r["leaf_index"] for r in ra.admin_state()["recipients"] if r["recipient_identity"] == b.did}
    ra.revoke_recipient("qz.agents", leaves["qz.agents"])
    # D passes on A's genuine lines, which B does not hold yet, each with a
    # sequence (outside the row hash) of 10^15.
    _, body = core.qzpkg_read(str(ra.export(str(tmp_path / "a1.qzpkg"), "admin_log_snapshot")))
    genuine = [json.loads(line) for line in body["body/admin.ndjson"].splitlines()]
    raised = [dict(line, sequence=10**15) for line in genuine]
    r = rb.absorb(_relayed(tmp_path / "relay.qzpkg", D, raised))
    assert (r["legacy_reason"], r["accepted_count"]) == ("", len(genuine))
    assert _status(rb, "qz.agents", b.did) == ["revoked"]

    # A's next revocation: its snapshot's clock is dominated at B, and still read.
    ra.revoke_recipient("default", leaves["default"])
    out = ra.export(str(tmp_path / "a2.qzpkg"), "admin_log_snapshot")
    new = [l for l in _admin_lines(a) if l["row_hash"] not in {g["row_hash"] for g in genuine}]
    assert [l["event_type"] for l in new] == ["qz.recipient.revoked"]
    r = rb.absorb(out)
    assert r == {"kind": "admin_log_snapshot", "accepted_count": 1, "deduped_count": len(genuine), "noop": False,
                 "derived_state": ra.admin_state(), "conflicts": [], "legacy_status": "", "legacy_reason": ""}
    assert _status(rb, "default", b.did) == ["revoked"]
    # Nothing new in it any more: today's no-op receipt.
    noop = {"kind": "admin_log_snapshot", "accepted_count": 0, "deduped_count": 0, "noop": True,
            "derived_state": None, "conflicts": [], "legacy_status": "", "legacy_reason": ""}
    assert rb.absorb(out) == noop
    assert rb.absorb(str(tmp_path / "a1.qzpkg")) == noop

    # A dominated snapshot's new lines are checked like any other's.
    fake = dict(genuine[-1], row_hash="sha256:" + "1" * 64)
    assert_refused(rb, b.root, _relayed(tmp_path / "fake.qzpkg", D, genuine + [fake]), "admin_log_snapshot",
                   f"admin_log_snapshot line {len(genuine) + 1} refused: row hash does not match its content")


def test_a_dominated_snapshot_brings_a_new_line_followed_by_lines_already_held(make_ceremony, tmp_path,
                                                                               monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    # A once sent B a kit bundle: B stays known to A after its revocation.
    ra.emit("info", "qz.enrolment.compiled", {"group": "default", "peer_identity": b.did,
                                              "package_sha256": "sha256:" + "0" * 64,
                                              "compiled_at": "2026-03-01T00:00:00Z"})
    leaves = {r["group"]: r["leaf_index"] for r in ra.admin_state()["recipients"] if r["recipient_identity"] == b.did}
    ra.revoke_recipient("qz.agents", leaves["qz.agents"])
    # A relay raised B's clock past everything A will send (as above).
    _, body = core.qzpkg_read(ra.export(str(tmp_path / "a1.qzpkg"), "admin_log_snapshot"))
    genuine = [json.loads(line) for line in body["body/admin.ndjson"].splitlines()]
    rb.absorb(_relayed(tmp_path / "relay.qzpkg", A, [dict(line, sequence=10**15) for line in genuine]))
    # A revokes B, then takes B's newer lines: they follow the revocation.
    ra.revoke_recipient("default", leaves["default"])
    rb.emit("info", "qz.vault.note", {"a": 1})
    assert ra.absorb(rb.export(str(tmp_path / "b.qzpkg"), "admin_log_snapshot"))["accepted_count"] == 4
    out = ra.export(str(tmp_path / "a2.qzpkg"), "admin_log_snapshot")
    sent = [json.loads(line) for line in core.qzpkg_read(out)[1]["body/admin.ndjson"].splitlines()]
    assert [l["device_identity"] for l in sent[-5:]] == [a.did] + [b.did] * 4
    assert sent[-5]["event_type"] == "qz.recipient.revoked"

    r = rb.absorb(out)
    assert (r["legacy_reason"], r["noop"], r["accepted_count"]) == ("", False, 1)
    assert _status(rb, "default", b.did) == ["revoked"]


def test_a_dominated_snapshot_with_a_line_without_a_row_hash_is_refused(make_ceremony, tmp_path, monkeypatch):
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    out = ra.export(str(tmp_path / "a.qzpkg"), "admin_log_snapshot")
    assert rb.absorb(out)["legacy_reason"] == ""
    held = [json.loads(line) for line in core.qzpkg_read(out)[1]["body/admin.ndjson"].splitlines()]
    # Every sequence of its clock is one B holds.
    unhashed = {k: v for k, v in held[0].items() if k != "row_hash"}
    assert_refused(rb, b.root, _relayed(tmp_path / "r.qzpkg", A, [unhashed] + held), "admin_log_snapshot",
                   "admin_log_snapshot line 1 refused: missing row_hash")


ADMIN_PREFIXES = ("qz.ceremony.", "qz.group.", "qz.recipient.", "qz.rotation.", "qz.coupon.", "qz.enrolment.",
                  "qz.vault.")


def _admin_row_hashes(c) -> set:
    """The row hashes of the admin lines in every log file of the ceremony, wherever a template put them."""
    found = set()
    for path in c.root.rglob("*.ndjson"):
        for text in path.read_text().splitlines():
            line = json.loads(text)
            if line["event_type"].startswith(ADMIN_PREFIXES):
                found.add(line["row_hash"])
    return found


def _sent(path) -> list:
    return [json.loads(line) for line in core.qzpkg_read(str(path))[1]["body/admin.ndjson"].splitlines()]


@pytest.mark.parametrize("ceremony_extra, logs", [
    ("  admin_log_location: ./.qz/admin/{event_type}.ndjson\n", ""),
    # The file absorb appends to is none of the template's own files.
    ("  admin_log_location: ./.qz/admin/{event_class}/{event_type}.ndjson\n", ""),
    ("  admin_log_location: ./adm/{date}/admin.ndjson\n", ""),
    ("  admin_log_location: main_log\n", "logs:\n  path: ./.qz/logs/{event_type}.ndjson\n"),
], ids=["event_type", "event_class", "date", "templated-main-log"])
def test_templated_admin_logs_travel_whole_and_on(make_ceremony, tmp_path, monkeypatch, ceremony_extra, logs):
    # A publisher and its reader, both writing their admin lines under the template.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init(PUBLISHER + logs, ceremony_extra=ceremony_extra)
    rb = b.init(READER + logs, ceremony_extra=ceremony_extra)
    ra.admin_add_agent_runtime(b.did, ["default"], str(tmp_path / "agent.qzpkg"))
    assert rb.absorb(str(tmp_path / "agent.qzpkg"))["legacy_status"] == "enrolment_applied"
    leaf = next(r["leaf_index"] for r in ra.admin_state()["recipients"]
                if r["group"] == "default" and r["recipient_identity"] == b.did)
    ra.revoke_recipient("default", leaf)

    # The publisher's snapshot carries every admin line it replays.
    out = tmp_path / "a.qzpkg"
    manifest = _export(ra, out)
    held = _admin_row_hashes(a)
    assert len(held) == 4
    assert {l["row_hash"] for l in _sent(out)} == held
    assert manifest["event_count"] == len(held)

    # The reader learns the revocation, in its replay and in its cache, and
    # counts what it absorbed as held.
    r = rb.absorb(str(out))
    assert (r["legacy_reason"], r["accepted_count"]) == ("", len(held))
    assert _status(rb, "default", b.did) == ["revoked"]
    assert rb.admin_cache().state() == rb.admin_state()
    assert rb.absorb(str(out))["noop"]

    # Its next snapshot sends the publisher's lines on.
    onward = tmp_path / "b.qzpkg"
    _export(rb, onward)
    assert held <= {l["row_hash"] for l in _sent(onward)}
    # The publisher takes back only the reader's own lines: its own count as
    # held wherever its template put them.
    r = ra.absorb(str(onward))
    assert (r["legacy_reason"], r["accepted_count"], r["deduped_count"]) == \
        ("", len(_admin_row_hashes(b) - held), len(held))
    assert _admin_row_hashes(a) == _admin_row_hashes(b)
