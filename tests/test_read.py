"""Reads from Python: the flat records and their key order, the raw and
verified shapes, the secure read policies over tampered logs."""

import json
import shutil

import pytest

from qz._native import core

from conftest import ZERO_SEED_DID

TS = "2026-01-01T00:00:00.000000Z"
GROUP_CONFIG = "public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n"


def edit_event(path, event_id, old, new):
    lines = path.read_text().splitlines(keepends=True)
    hits = [i for i, line in enumerate(lines) if f'"event_id":"{event_id}"' in line]
    assert len(hits) == 1 and old in lines[hits[0]]
    lines[hits[0]] = lines[hits[0]].replace(old, new, 1)
    path.write_text("".join(lines))


@pytest.fixture
def grouped(ceremony):
    """A ryx group "default" that absorbs every field not listed public;
    the protocol events share the main log."""
    ceremony.add_ryx_group("default")
    rt = ceremony.init(GROUP_CONFIG, ceremony_extra="  admin_log_location: main_log\n")
    rt.emit("info", "order.created", {"a": 1, "x": "one", "y": {"k": [1, 2]}}, TS, "e-1")
    rt.emit("info", "order.created", {"a": 2, "x": "two"}, TS, "e-2")
    rt.emit("info", "order.paid", {"a": 3}, TS, "e-3")
    return ceremony, rt


def test_flat_records_and_key_order(grouped):
    c, rt = grouped
    records = rt.read()
    assert [r["event_type"] for r in records] == ["qz.ceremony.init", "order.created", "order.created", "order.paid"]
    e1 = records[1]
    assert list(e1) == ["timestamp", "event_type", "level", "sequence", "event_id", "device_identity", "a", "run_id",
                        "x", "y"]
    assert e1 == {"timestamp": TS, "event_type": "order.created", "level": "info", "sequence": 1, "event_id": "e-1",
                  "device_identity": ZERO_SEED_DID, "a": 1, "run_id": "r1", "x": "one", "y": {"k": [1, 2]}}
    assert rt.read(None) == records == rt.read(rt.log_path())

    verified = rt.read_with_verify()
    assert [list(v)[-1] for v in verified] == ["_valid"] * 4
    assert all(v.pop("_valid") == {"signature": True, "row_hash": True, "chain": True} for v in verified)
    assert verified == records

    raw = rt.read_raw()
    assert [list(r) for r in raw] == [["envelope", "plaintext"]] * 4
    line = json.loads(c.main_log.read_text().splitlines()[1])
    assert raw[1]["envelope"] == line and list(raw[1]["envelope"]) == list(line)
    assert list(line)[:9] == ["device_identity", "timestamp", "event_id", "event_type", "level", "sequence",
                              "prev_hash", "row_hash", "signature"]
    assert raw[1]["plaintext"] == {"default": {"x": "one", "y": {"k": [1, 2]}}}


def test_absent_logs_and_argument_errors(ceremony, tmp_path):
    rt = ceremony.init()
    missing = str(tmp_path / "nothing.ndjson")
    assert rt.read(missing) == rt.read_with_verify(missing) == rt.read_raw(missing) == []
    assert rt.secure_read() == [] and rt.read() == []
    for method in (rt.read, rt.read_with_verify, rt.read_raw):
        with pytest.raises(TypeError, match="'log_path'"):
            method(b"x")
    with pytest.raises(TypeError, match="'on_invalid'"):
        rt.secure_read(None)
    with pytest.raises(ValueError) as e:
        rt.secure_read("")
    assert str(e.value) == "qz.secure_read: unknown on_invalid=\"\"; expected 'skip' | 'raise' | 'forensic'"
    with pytest.raises(ValueError, match='on_invalid="Skip"'):
        rt.secure_read(on_invalid="Skip")


def test_hidden_group_without_a_kit(ceremony):
    ceremony.add_ryx_group("default", own_kit=False)
    rt = ceremony.init(GROUP_CONFIG)
    rt.emit("info", "x.y", {"a": 1, "secret": "s"})
    [rec] = rt.read()
    assert list(rec)[-1] == "_hidden_groups" and rec["_hidden_groups"] == ["default"]
    assert "secret" not in rec
    assert rt.read_raw()[0]["plaintext"] == {}  # no entry for a group nobody here can open


def test_tampered_deterministic_lines(ceremony):
    rt = ceremony.init()
    rt.emit("info", "order.created", {"a": 1}, TS, "e-1")
    rt.emit("info", "order.created", {"a": 1}, TS, "e-2")
    pristine = ceremony.main_log.read_text()
    ok = {"signature": True, "row_hash": True, "chain": True}

    def flags():
        return [r["_valid"] for r in rt.read_with_verify()]

    assert flags() == [ok, ok]
    edit_event(ceremony.main_log, "e-1", '"a":1', '"a":2')
    assert flags() == [ok | {"row_hash": False}, ok]
    ceremony.main_log.write_text(pristine)
    edit_event(ceremony.main_log, "e-1", "sha256:203887bd", "sha256:203887be")
    assert flags() == [ok | {"signature": False, "row_hash": False}, ok | {"chain": False}]
    # The same file read through its path, and a parse error in the plain read.
    ceremony.main_log.write_text(pristine + "garbage\n")
    assert [r["_valid"] for r in rt.read_with_verify(str(ceremony.main_log))][:2] == [ok, ok]
    last = rt.read()[-1]
    assert last["event_type"] == "<parse-error>" and last["_parse_error"]


def test_secure_read_policies(grouped, tmp_path):
    c, rt = grouped
    edit_event(c.main_log, "e-2", '"a":2', '"a":5')
    tampered = c.main_log.read_text()

    with pytest.raises(ValueError) as e:
        rt.secure_read("raise")
    assert str(e.value) == ('malformed verification: qz.secure_read: envelope event_type="order.created" '
                            'event_id="e-2" failed verification: ["row_hash"]')

    forensic = rt.secure_read(on_invalid="forensic")
    assert [r["event_id"] for r in forensic[1:]] == ["e-1", "e-2", "e-3"]
    bad = forensic[2]
    assert list(bad)[-2:] == ["_valid", "_invalid_reasons"]
    assert bad["_valid"] == {"signature": True, "row_hash": False, "chain": True}
    assert bad["_invalid_reasons"] == ["row_hash"] and bad["a"] == 5 and bad["x"] == "two"
    assert "_valid" not in forensic[1] and "instructions" not in forensic[1]
    assert c.main_log.read_text() == tampered  # raise and forensic write nothing

    kept = rt.secure_read()
    assert [r.get("event_id") for r in kept][1:] == ["e-1", "e-3"]
    assert kept[1] == rt.read()[1]
    reports = [r for r in rt.read() if r["event_type"] == "qz.read.tampered_row_skipped"]
    assert len(reports) == 1
    report = reports[0]
    assert report["level"] == "warning"
    assert {k: report[k] for k in ("envelope_event_id", "envelope_device_identity", "envelope_event_type",
                                   "envelope_sequence", "invalid_reasons")} == {
        "envelope_event_id": "e-2", "envelope_device_identity": ZERO_SEED_DID,
        "envelope_event_type": "order.created", "envelope_sequence": 2, "invalid_reasons": ["row_hash"]}

    # A tampered report is dropped without a report of its own.
    edit_event(c.main_log, report["event_id"], '"level":"warning"', '"level":"warninG"')
    assert len(rt.secure_read("skip")) == 3
    assert sum(r["event_type"] == "qz.read.tampered_row_skipped" for r in rt.read()) == 2


def test_reader_checks_that_edits_must_not_pass(ceremony):
    # Each edit below passed a reader that skipped one of its checks.
    rt = ceremony.init()
    rt.emit("info", "order.created", {"a": 1}, TS, "e-1")
    rt.emit("info", "order.created", {"a": 2}, TS, "e-2")
    pristine = ceremony.main_log.read_text()
    ok = {"signature": True, "row_hash": True, "chain": True}
    cases = [
        # A blank signature in a signing ceremony.
        ("e-2", lambda line: line.replace(f'"signature":"{json.loads(line)["signature"]}"', '"signature":""'),
         [ok, ok | {"signature": False}]),
        # Another device named on this device's own line, nothing else changed.
        ("e-2", lambda line: line.replace(ZERO_SEED_DID, "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"),
         [ok, {"signature": False, "row_hash": False, "chain": True}]),
        # A blank previous hash.
        ("e-2", lambda line: line.replace(f'"prev_hash":"{json.loads(line)["prev_hash"]}"', '"prev_hash":""'),
         [ok, ok | {"chain": False, "row_hash": False}]),
    ]
    for event_id, edit, expected in cases:
        lines = pristine.splitlines(keepends=True)
        i = next(k for k, line in enumerate(lines) if f'"event_id":"{event_id}"' in line)
        edited = edit(lines[i])
        assert edited != lines[i]
        lines[i] = edited
        ceremony.main_log.write_text("".join(lines))
        assert [r["_valid"] for r in rt.read_with_verify()] == expected, edited


def test_a_log_cut_in_place_is_rescanned(ceremony):
    # Cut to its first lines under a running runtime (same file, shorter):
    # the next line must chain onto the last line left, not the old tip.
    rt = ceremony.init()
    for i in range(4):
        rt.emit("info", "order.created", {"a": i})
    kept = "".join(ceremony.main_log.read_text().splitlines(keepends=True)[:2])
    with open(ceremony.main_log, "r+") as f:
        f.truncate(0)
        f.write(kept)
    rt.emit("info", "order.created", {"a": 9})
    records = rt.read_with_verify()
    assert [r["a"] for r in records] == [0, 1, 9]
    assert all(r["_valid"]["chain"] for r in records)
