"""The files and folders the engine creates or reads: no symbolic link is
followed where the engine makes its own files, folders others can write are
refused, rotation happens once per log and process, hostile configurations
fail fast, and a full disk leaves every log as it was."""

import errno
import json
import os
import re
import subprocess

import pytest

from conftest import Ceremony, put_secret
from qz._native import core

ROTATING = "handlers:\n  - kind: file\n    rotate_on_init: true\n    backup_count: {count}\n"


def test_a_planted_lock_link_is_refused(ceremony, tmp_path):
    rt = ceremony.init()
    logs = ceremony.main_log.parent
    logs.mkdir(parents=True, exist_ok=True)
    target = tmp_path / "outside" / "created-through-the-link"
    target.parent.mkdir()
    os.symlink(target, str(ceremony.main_log) + ".emit.lock")
    with pytest.raises(OSError, match="symbolic links"):
        rt.emit("info", "a.b", {"a": 1})
    assert not target.exists()
    assert not ceremony.main_log.exists()


def test_an_agents_policy_link_is_not_read(ceremony, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("# TOP SECRET\n")
    policy = ceremony.root / ".qz" / "config" / "agents.md"
    policy.parent.mkdir(parents=True)
    os.symlink(outside, policy)
    ceremony.add_ryx_group("default")
    rt = ceremony.init("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    logs = list((ceremony.root / ".qz").rglob("*.ndjson"))
    assert logs
    for log in logs:
        assert "TOP SECRET" not in json.dumps(rt.read(str(log)))
    # A regular policy file is read and published.
    policy.unlink()
    policy.write_text(outside.read_text())
    ceremony.init()
    assert any("TOP SECRET" in json.dumps(rt.read(str(log))) for log in (ceremony.root / ".qz").rglob("*.ndjson"))


@pytest.mark.parametrize("folder, mode, refused", [
    ("keys", 0o777, "writable by other users (mode 0777)"),
    ("keys", 0o770, "writable by other users (mode 0770)"),
    ("keys", 0o1777, None),
    ("keys", 0o700, None),
    (".qz/logs", 0o757, "writable by other users (mode 0757)"),
    (".qz/logs", 0o1777, None),
])
def test_folders_others_can_write_are_refused(ceremony, folder, mode, refused):
    ceremony.write_config()
    path = ceremony.root / folder
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, mode)
    if refused is None:
        ceremony.init().emit("info", "a.b", {"a": 1})
        return
    what = "keystore" if folder == "keys" else "log"
    with pytest.raises(ValueError, match=f'^{what} directory ".*{folder}" is {re.escape(refused)}'):
        ceremony.init()


def test_created_folders_are_not_writable_by_others(ceremony):
    old = os.umask(0)
    try:
        ceremony.init().emit("info", "a.b", {"a": 1})
    finally:
        os.umask(old)
    for folder in (".qz", ".qz/logs"):
        assert (ceremony.root / folder).stat().st_mode & 0o777 == 0o755, folder


def test_two_runtimes_in_one_process_rotate_once(ceremony, monkeypatch):
    # A relative configuration path, and a log folder that does not exist
    # at the first start: the second start must not rotate the live log.
    ceremony.write_config("public_fields: [a, run_id]\ngroups: {}\n" + ROTATING.format(count=3))
    monkeypatch.chdir(ceremony.root)
    first = core.Runtime.init("qz.yaml")
    first.emit("info", "a.b", {"a": 1})
    second = core.Runtime.init("./qz.yaml")
    first.emit("info", "a.b", {"a": 2})
    second.emit("info", "a.b", {"a": 3})
    assert [r["a"] for r in second.read()] == [1, 2, 3]
    backups = [p for p in ceremony.main_log.parent.iterdir() if p.name[10:].isdigit()]
    assert backups == []


@pytest.mark.parametrize("count, existing, after", [
    (3, [1, 2], [1, 2, 3]),
    (3, [1, 2, 3], [1, 2, 3]),
    (3, [2, 7], [1, 3, 7]),
    (2**64 - 1, [1, 3], [1, 2, 4]),
    (0, [1], [1]),
])
def test_rotation_moves_the_backups_that_exist(ceremony, count, existing, after):
    ceremony.write_config("public_fields: [a, run_id]\ngroups: {}\n" + ROTATING.format(count=count))
    log = ceremony.main_log
    log.parent.mkdir(parents=True)
    log.write_text('{"live":1}\n')
    for n in existing:
        (log.parent / f"qz.ndjson.{n}").write_text(f'{{"backup":{n}}}\n')
    (log.parent / "qz.ndjson.01").write_text('{"not_a_backup":1}\n')
    ceremony.init()
    found = sorted(int(p.name[10:]) for p in log.parent.iterdir() if p.name[10:].isdigit() and p.name[10] != "0")
    assert found == after
    assert (log.parent / "qz.ndjson.1").read_text() == '{"live":1}\n'
    assert (log.parent / "qz.ndjson.01").read_text() == '{"not_a_backup":1}\n'


def test_a_huge_backup_count_without_rotation_starts_at_once(ceremony):
    # The fresh-ceremony search looks only at the backups that exist.
    ceremony.write_config("public_fields: [a, run_id]\ngroups: {}\n"
                          "handlers:\n  - kind: file\n    backup_count: 18446744073709551615\n")
    ceremony.main_log.parent.mkdir(parents=True)
    (ceremony.main_log.parent / "qz.ndjson.2").write_text('{"event_type":"qz.ceremony.init"}\n')
    ceremony.init().emit("info", "a.b", {"a": 1})
    admin = [p for p in (ceremony.root / ".qz").rglob("*.ndjson") if p != ceremony.main_log]
    assert all(b"qz.ceremony.init" not in p.read_bytes() for p in admin)


def test_hostile_configuration_files_fail_fast(ceremony, tmp_path):
    big = tmp_path / "big.yaml"
    big.write_text("# " + "x" * (2 << 20) + "\n")
    fifo = tmp_path / "fifo.yaml"
    os.mkfifo(fifo)
    cases = [
        ("/dev/zero", "a configuration file must be a regular file"),
        (str(fifo), "a configuration file must be a regular file"),
        (str(big), "a configuration file may hold at most 1048576 bytes"),
    ]
    for target, message in cases:
        ceremony.write_config(f"extends: {target}\npublic_fields: [a]\ngroups: {{}}\n")
        with pytest.raises(ValueError, match=f"^{target}: {message}$"):
            ceremony.init()
    ceremony.write_config(f"extends: {tmp_path}\npublic_fields: [a]\ngroups: {{}}\n")
    with pytest.raises(OSError, match="Is a directory"):
        ceremony.init()
    # The configuration file itself.
    with pytest.raises(ValueError, match=f"^{big}: a configuration file may hold at most 1048576 bytes$"):
        core.Runtime.init(str(big))
    with pytest.raises(ValueError, match="^/dev/zero: a configuration file must be a regular file$"):
        core.Runtime.init("/dev/zero")
    # A file just under the limit still loads.
    ceremony.write_config("public_fields: [a, run_id]\ngroups: {}\n")
    text = ceremony.yaml.read_text()
    ceremony.yaml.write_text(text + "#" * ((1 << 20) - len(text.encode()) - 1) + "\n")
    ceremony.init()


@pytest.fixture
def small_disk(tmp_path):
    """A small tmpfs of its own, where this machine lets us mount one."""
    disk = tmp_path / "disk"
    disk.mkdir()
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", str(disk)],
                              capture_output=True, text=True)
    except OSError as e:
        pytest.skip(f"cannot mount a tmpfs here: {e}")
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + (done.stderr.strip() or f"mount exited {done.returncode}"))
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


def fill(disk):
    """Takes every free block of the disk; removing the file frees them."""
    filler = disk / "filler"
    with open(filler, "ab", buffering=0) as f:
        with pytest.raises(OSError) as full:
            while True:
                f.write(b"\0" * 4096)
    assert full.value.errno == errno.ENOSPC
    return filler


def until_full(call):
    """Repeats `call` until the disk refuses it; the last free bytes of a
    file's block go first, so the failing call stops in mid-write."""
    for _ in range(64):
        try:
            call()
        except OSError as e:
            assert "(os error 28)" in str(e)  # ENOSPC
            return
    pytest.fail("the disk never filled")


def test_a_full_disk_then_a_retry_leaves_every_reader_whole(small_disk, tmp_path):
    group = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
    a = Ceremony(tmp_path / "a", b"\x0a" * 32)
    kit = a.add_ryx_group("default")
    ra = a.init(group)
    # B writes its own admin events into its main log and reads A's with a
    # kit of A's group: A's lines form an admin log of another device.
    b = Ceremony(small_disk / "b", b"\x0b" * 32)
    put_secret(b.keys / "default.ryx.mykit", kit)
    rb = b.init("public_fields: [run_id, n]\ngroups: {}\n", ceremony_extra="  admin_log_location: main_log\n")
    rb.emit("info", "a.b", {"n": 0})
    absorbed = b.root / ".qz" / "admin" / "admin.ndjson"

    def snapshot(first, count):
        for leaf in range(first, first + count):
            ra.emit("info", "qz.recipient.added", {"group": "g", "leaf_index": leaf, "recipient_identity": None,
                                                   "kit_sha256": "sha256:" + "k" * 64, "cipher": "ryx"})
        out = str(tmp_path / f"snap{first}.qzpkg")
        ra.export(out, "admin_log_snapshot")
        return out

    assert rb.absorb(snapshot(0, 1))["accepted_count"] == 2
    filler = fill(small_disk)
    sent = []
    until_full(lambda: sent.append(rb.emit("info", "a.b", {"n": len(sent) + 1})))
    main_before = b.main_log.read_bytes()
    assert main_before.endswith(b"\n")
    # Enough lines for more than the last block's free bytes.
    snap = snapshot(1, 12)
    admin_before = absorbed.read_bytes()
    with pytest.raises(OSError, match=r"\(os error 28\)"):
        rb.absorb(snap)
    assert absorbed.read_bytes() == admin_before

    filler.unlink()
    rb.emit("info", "a.b", {"n": "after"})
    assert rb.absorb(snap)["accepted_count"] == 12

    events = rb.read()
    assert "<parse-error>" not in [e["event_type"] for e in events]
    assert [e["n"] for e in events] == list(range(len(sent) + 1)) + ["after"]
    assert all(e["_valid"] == {"signature": True, "row_hash": True, "chain": True} for e in rb.read_with_verify())
    assert len(rb.secure_read("raise")) == len(events)
    assert len(rb.read(str(absorbed))) == 14  # A's init and thirteen recipients
    leaves = list(range(13))
    assert [r["leaf_index"] for r in rb.recipients("g")] == leaves
    assert [r["leaf_index"] for r in rb.admin_state()["recipients"]] == leaves
    assert [r["leaf_index"] for r in rb.admin_cache().recipients("g")] == leaves
