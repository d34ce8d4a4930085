"""Admin-log snapshots that always travel: a sender's state too large for
the manifest is left out of it."""

from __future__ import annotations

import zipfile

import pytest

from qz._native import core

from test_exchange_trust import publisher_and_reader
from test_export_absorb import A, VAULT_CONFIG, _admin_lines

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

