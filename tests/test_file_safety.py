"""The files and folders the engine creates or reads: no symbolic link is
followed where the engine makes its own files, folders others can write are
refused, rotation happens once per log and process, and hostile
configurations fail fast."""

import json
import os
import re

import pytest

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
