"""What verification does not show (the README's section of that name):
each limitation, shown on a real log. If a change to the line format closes
one, its test fails here and the README needs the same change."""

import json

import pytest

TS = "2026-01-01T00:00:00.000000Z"
OK = {"signature": True, "row_hash": True, "chain": True}


def rewrite(path, edit):
    """Lets `edit` change the list of parsed lines, writes them back."""
    objs = [json.loads(t) for t in path.read_text().splitlines()]
    objs = edit(objs)
    path.write_text("".join(json.dumps(o, separators=(",", ":"), ensure_ascii=False) + "\n" for o in objs))


def flags(rt):
    return [r["_valid"] for r in rt.read_with_verify()]


@pytest.mark.parametrize("written, swapped", [(100, "100"), (False, "False"), (None, "None"), (1.5, "1.5")])
def test_a_public_values_type_is_not_hashed(ceremony, written, swapped):
    rt = ceremony.init()
    rt.emit("info", "a.b", {"a": written}, TS, "e-1")

    def swap(objs):
        objs[0]["a"] = swapped
        return objs

    rewrite(ceremony.main_log, swap)
    records = rt.read_with_verify()
    assert records[0]["a"] == swapped and records[0]["_valid"] == OK


def test_lines_cut_from_either_end_leave_a_valid_log(ceremony):
    rt = ceremony.init()
    for i in range(3):
        rt.emit("info", "t", {"a": i}, TS, f"t-{i}")
        rt.emit("info", "u", {"a": i}, TS, f"u-{i}")
    # The first line of "t" and the last two lines of the log go.
    rewrite(ceremony.main_log, lambda objs: objs[1:-2])
    assert [r["event_id"] for r in rt.read_with_verify()] == ["u-0", "t-1", "u-1"]
    assert flags(rt) == [OK] * 3


def test_a_line_of_another_ceremony_with_the_same_device_key_verifies(make_ceremony):
    mine, other = make_ceremony(), make_ceremony()
    rt = mine.init()
    rt.emit("info", "a.b", {"a": 1}, TS, "e-1")
    other.write_config()
    other.yaml.write_text(other.yaml.read_text().replace("id: c1", "id: another-ceremony"))
    foreign = other.init()
    foreign.emit("info", "c.d", {"a": 2}, TS, "f-1")
    mine.main_log.write_text(mine.main_log.read_text() + other.main_log.read_text())
    records = rt.read_with_verify()
    assert [r["event_id"] for r in records] == ["e-1", "f-1"]
    assert [r["_valid"] for r in records] == [OK, OK]


def test_the_sequence_number_is_not_hashed(ceremony):
    rt = ceremony.init()
    rt.emit("info", "a.b", {"a": 1}, TS, "e-1")
    rt.emit("info", "a.b", {"a": 2}, TS, "e-2")

    def renumber(objs):
        objs[0]["sequence"], objs[1]["sequence"] = 41, 7
        return objs

    rewrite(ceremony.main_log, renumber)
    records = rt.read_with_verify()
    assert [r["sequence"] for r in records] == [41, 7]
    assert [r["_valid"] for r in records] == [OK, OK]
