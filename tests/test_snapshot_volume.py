"""Admin-log snapshots that no other device's volume can stop: what would
pass the reader's size limits is left out, whole devices at a time, the
largest last; only this device's own lines past a limit fail the export."""

from __future__ import annotations

import base64
import hashlib
import json

import nacl.bindings
import pytest

from qz._native import core

from conftest import b58encode
from test_exchange_trust import READER, publisher_and_reader
from test_export_absorb import A, C, VAULT_CONFIG
from test_snapshot_delivery import MANIFEST_LIMIT, _manifest_bytes, _relayed, _status

ENTRY_LIMIT = 134217728
LINE_LIMIT = 1 << 20
ADMIN_PREFIXES = ("qz.ceremony.", "qz.group.", "qz.recipient.", "qz.rotation.", "qz.coupon.", "qz.enrolment.",
                  "qz.vault.")
HEADERS = ("device_identity", "timestamp", "event_id", "event_type", "level", "prev_hash")


def _scan(*paths) -> tuple:
    """The body, clock, event count and head row hash a snapshot of these
    logs carries, worked out from the logs alone."""
    body, clock, count, head, taken = [], {}, 0, None, set()
    for path in paths:
        if not path.exists():
            continue
        for text in path.read_text().split("\n"):
            text = text.removesuffix("\r").strip()
            if not text or len(text.encode()) > LINE_LIMIT:
                continue
            try:
                line = json.loads(text)
            except ValueError:
                continue
            if not isinstance(line, dict) or not str(line.get("event_type", "")).startswith(ADMIN_PREFIXES):
                continue
            rh, seq = line.get("row_hash"), line.get("sequence")
            if not isinstance(rh, str) or not rh or rh in taken or type(seq) is not int or seq < 0:
                continue
            taken.add(rh)
            body.append(text + "\n")
            inner = clock.setdefault(line.get("device_identity") if isinstance(line.get("device_identity"), str)
                                     else "", {})
            if seq > inner.get(line["event_type"], 0):
                inner[line["event_type"]] = seq
            count, head = count + 1, rh
    return "".join(body), clock, count, head


def _logs(c) -> tuple:
    return c.main_log, c.root / ".qz" / "admin" / "admin.ndjson"


def _without(c, dids: set, out) -> tuple:
    """What `_scan` of `c`'s logs gives once the lines of `dids` are left out."""
    kept = out.parent / (out.name + ".kept")
    kept.write_text("".join(line + "\n" for path in _logs(c) if path.exists()
                            for line in path.read_text().splitlines()
                            if not line.strip() or json.loads(line).get("device_identity") not in dids))
    return _scan(kept)


def _sent(out) -> tuple:
    manifest, body = core.qzpkg_read(str(out))
    return manifest, (body["body/admin.ndjson"].decode(), manifest["clock"], manifest["event_count"],
                      manifest.get("head_row_hash"))


def signed_line(seed: bytes, event_type: str, fields: dict) -> dict:
    """A device's first admin line, signed with `seed` as emit signs it."""
    public, secret = nacl.bindings.crypto_sign_seed_keypair(seed)
    line = {"device_identity": "did:key:z" + b58encode(b"\xed\x01" + public),
            "timestamp": "2026-03-01T00:00:00.000000Z", "event_id": "e-" + seed.hex()[:32],
            "event_type": event_type, "level": "info", "sequence": 1, "prev_hash": "sha256:" + "0" * 64}
    stream = b"".join(line[k].encode() + b"\0" for k in HEADERS)
    stream += b"".join(k.encode() + b"=" + v.encode() + b"\0" for k, v in sorted(fields.items()))
    line["row_hash"] = "sha256:" + hashlib.sha256(stream).hexdigest()
    signature = nacl.bindings.crypto_sign(line["row_hash"].encode(), secret)[:64]
    line["signature"] = base64.urlsafe_b64encode(signature).rstrip(b"=").decode()
    return {**line, **fields}


def _append_absorbed(c, lines: list) -> None:
    """Appends other devices' lines to `c`'s admin log as absorb appends them."""
    with open(_logs(c)[1], "a") as f:
        f.writelines(json.dumps(line, separators=(",", ":")) + "\n" for line in lines)


@pytest.fixture
def trio(make_ceremony, tmp_path, monkeypatch):
    """Publisher A with two readers: B, whose lines A took, and C."""
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    assert ra.absorb(rb.export(str(tmp_path / "b.qzpkg"), "admin_log_snapshot"))["accepted_count"] == 3
    c = make_ceremony(C)
    rc = c.init(READER)
    ra.admin_add_agent_runtime(c.did, ["default"], str(tmp_path / "c-agent.qzpkg"))
    assert rc.absorb(str(tmp_path / "c-agent.qzpkg"))["legacy_status"] == "enrolment_applied"
    return (a, ra), (b, rb), (c, rc)


def type_flood(tmp_path, a, ra, c, rc) -> set:
    """30 lines of 100,000-character event types, in two snapshots of C's."""
    for i in range(30):
        rc.emit("info", f"qz.vault.{i:02d}" + "t" * 99989, {"a": i})
    lines = [l for l in map(json.loads, _logs(c)[1].read_text().splitlines()) if len(l["event_type"]) == 100000]
    for half in (lines[:15], lines[15:]):
        assert ra.absorb(_relayed(tmp_path / "half.qzpkg", C, half))["accepted_count"] == 15
    return {c.did}


def big_lines(tmp_path, a, ra, c, rc) -> set:
    """132 admin lines of about 1 MiB."""
    for i in range(132):
        rc.emit("info", "qz.vault.blob", {"a": f"{i:03d}" + "x" * 1040000})
    _append_absorbed(a, [l for l in map(json.loads, _logs(c)[1].read_text().splitlines())
                         if l["event_type"] == "qz.vault.blob"])
    return {c.did}


def many_devices(tmp_path, a, ra, c, rc) -> set:
    """17,000 devices, each signing one admin line."""
    lines = [signed_line(hashlib.sha256(b"flood%d" % i).digest(), "qz.vault.flood." + "f" * 40, {"a": "p" * (i % 64)})
             for i in range(17000)]
    _append_absorbed(a, lines)
    return {l["device_identity"] for l in lines}


@pytest.mark.parametrize("flood", [type_flood, big_lines, many_devices])
def test_a_flood_is_left_out_and_the_publishers_revocation_still_travels(trio, tmp_path, flood):
    (a, ra), (b, rb), (c, rc) = trio
    flooders = flood(tmp_path, a, ra, c, rc)
    leaf = next(r["leaf_index"] for r in ra.admin_state()["recipients"]
                if r["group"] == "default" and r["recipient_identity"] == c.did)
    ra.revoke_recipient("default", leaf)
    ra = a.init()
    out = tmp_path / "a.qzpkg"
    ra.export(str(out), "admin_log_snapshot")
    manifest, sent = _sent(out)
    assert "state" not in manifest

    # What was left out is the flood alone, whole devices, the largest
    # (then the greatest identity) last, and no more than fits.
    left_out = flooders - set(manifest["clock"])
    assert left_out
    assert sent == _without(a, left_out, out)
    assert {a.did, b.did} <= set(manifest["clock"])
    size = {}
    for line in _scan(*_logs(a))[0].splitlines():
        device = json.loads(line)["device_identity"]
        size[device] = size.get(device, 0) + len(line)
    taken = flooders - left_out
    assert max(((size[d], d) for d in taken), default=(0, "")) < min((size[d], d) for d in left_out)
    room = MANIFEST_LIMIT - _manifest_bytes(out), ENTRY_LIMIT - len(sent[0].encode())
    assert room[0] >= 0 and room[1] >= 0
    if len(flooders) > 1:
        assert room[0] < 200

    r = rb.absorb(str(out))
    assert (r["legacy_reason"], r["noop"]) == ("", False)
    assert r["accepted_count"] == manifest["event_count"] - 3
    assert _status(rb, "default", c.did) == ["revoked"]


def test_without_a_flood_the_snapshot_is_the_whole_scan_with_the_state(trio, tmp_path):
    (a, ra), (b, rb), (c, rc) = trio
    assert ra.absorb(rc.export(str(tmp_path / "c.qzpkg"), "admin_log_snapshot"))["accepted_count"] == 3
    out = tmp_path / "a.qzpkg"
    ra.export(str(out), "admin_log_snapshot")
    manifest, sent = _sent(out)
    assert sent == _scan(*_logs(a))
    assert {a.did, b.did, c.did} == set(manifest["clock"])
    assert manifest["state"] == ra.admin_state()


def test_own_lines_past_a_limit_fail_the_export_with_the_readers_text(trio, tmp_path):
    (a, ra), _, _ = trio
    for i in range(30):
        ra.emit("info", f"qz.vault.{i:02d}" + "t" * 99989, {"a": i})
    out = tmp_path / "a.qzpkg"
    with pytest.raises(Exception, match=r"manifest\.json declares an uncompressed size of \d+ bytes, exceeding "
                                        r"the manifest size limit of 2097152 bytes"):
        ra.export(str(out), "admin_log_snapshot")
    assert not out.exists()


def _own_and_unknown(make_ceremony, devices: dict) -> tuple:
    """A device with ten admin lines of its own, whose admin log then holds
    the lines of `devices` (name -> lines), devices its records do not know."""
    a = make_ceremony(A)
    ra = a.init(VAULT_CONFIG)
    for i in range(9):
        ra.emit("info", "qz.vault.linked", {"vault_identity": f"did:key:zV{i}", "project_id": "p",
                                            "linked_at": "2026-03-01T00:00:00Z"})
    _append_absorbed(a, [line for lines in devices.values() for line in lines])
    return a, ra, {name: lines[0]["device_identity"] for name, lines in devices.items()}


def _long_types(name: str, count: int, length: int = 100000) -> list:
    """`count` lines of one device, each of its own event type `length` characters long."""
    seed = hashlib.sha256(name.encode()).digest()
    return [signed_line(seed, f"qz.vault.{i:02d}" + "t" * (length - 11), {"a": str(i)}) for i in range(count)]


def test_devices_are_left_out_by_what_they_add_to_body_and_clock_together(make_ceremony, tmp_path):
    # Y's 22 long event types weigh 2.2 MB in the body and as much in the
    # clock, more than the manifest takes; X's three long lines weigh more
    # in the body, less in all.
    seed = hashlib.sha256(b"X").digest()
    x = [signed_line(seed, "qz.vault.blob", {"a": f"{i}" + "x" * 900000}) for i in range(3)]
    a, ra, did = _own_and_unknown(make_ceremony, {"X": x, "Y": _long_types("Y", 22)})
    out = tmp_path / "a.qzpkg"
    ra.export(str(out), "admin_log_snapshot")
    manifest, sent = _sent(out)
    assert set(manifest["clock"]) == {a.did, did["X"]}
    assert sent == _without(a, {did["Y"]}, out)


def test_a_device_that_brings_the_manifest_to_its_limit_exactly_is_taken(make_ceremony, tmp_path):
    # Z's clock brings the manifest up to the limit, W's (larger) past it.
    a, ra, _ = _own_and_unknown(make_ceremony, {})
    own = _logs(a)[1].read_text()
    w = _long_types("W", 22)
    out = tmp_path / "a.qzpkg"

    def taken(length: int) -> set:
        """The devices a snapshot takes when Z's last event type is `length` characters long."""
        z = _long_types("Z", 20) + [signed_line(hashlib.sha256(b"Z").digest(), "qz.vault.zz" + "z" * length, {})]
        _logs(a)[1].write_text(own)
        _append_absorbed(a, z + w)
        ra.export(str(out), "admin_log_snapshot")
        return set(core.qzpkg_read(str(out))[0]["clock"]) - {a.did}

    z_did = _long_types("Z", 1)[0]["device_identity"]
    assert taken(90000) == {z_did}
    exact = 90000 + MANIFEST_LIMIT - _manifest_bytes(out)
    assert taken(exact) == {z_did}
    assert _manifest_bytes(out) == MANIFEST_LIMIT
    # One byte more, and Z is left out with W.
    assert taken(exact + 1) == set()
