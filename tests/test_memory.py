"""No leaks through the Python face: after a warm-up, 100,000 emits and
1,000 reads keep the process's resident memory within 5%. Measures memory,
never time."""

import gc
import os

import pytest

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@pytest.mark.memory
def test_emits_and_reads_do_not_grow_resident_memory(make_ceremony):
    # The emits go to one ceremony's log; the reads go over a small log of
    # another, so that what is read stays the same size throughout.
    writer_c, reader_c = make_ceremony(os.urandom(32)), make_ceremony(os.urandom(32))
    config = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
    for c in (writer_c, reader_c):
        c.add_ryx_group("default")
    writer, reader = writer_c.init(config), reader_c.init(config)
    fields = {"order_id": "A-1", "customer": "ada@example.com", "sku": "KB-7", "status": "created", "n": 5,
              "blob": b"\x00\x01" * 16, "nested": {"a": [1, 2.5, None, True]}}
    for i in range(20):
        reader.emit("info", f"t.{i % 3}", fields)
    reader_c.main_log.write_text(reader_c.main_log.read_text() + "garbage\n")  # a parse-error entry too

    def reads(n):
        for i in range(n):
            match i % 5:
                case 0: assert len(reader.read()) == 21
                case 1: assert len(reader.read_with_verify(str(reader_c.main_log))) == 21
                case 2: assert len(reader.read_raw()) == 21
                case 3: assert len(reader.secure_read("forensic")) == 21
                case 4:
                    with pytest.raises(ValueError):
                        reader.secure_read("raise")

    def emits(n):
        for i in range(n):
            line = writer.emit("info", "order.created", fields, sign=i % 2 == 0, aad={"tenant": "t1"})
            assert line[-1:] == b"\n"
            if i % 1000 == 0:  # the error paths as well
                with pytest.raises(ValueError):
                    writer.emit("info", "order.created", {"bad": float("nan")})

    emits(10_000)
    reads(100)
    before = rss()
    emits(100_000)
    reads(1_000)
    after = rss()
    assert after <= before * 1.05, (before, after)
