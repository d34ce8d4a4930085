"""The files and folders the engine creates or reads: no symbolic link is
followed where the engine makes its own files, folders others can write are
refused, rotation happens once per log and process, hostile configurations
fail fast, what is planted where the engine keeps its files is never written
through nor waited on, what another user made first in a folder others can
write is refused, and a full disk leaves every log as it was."""

import errno
import fcntl
import json
import os
import pathlib
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import Ceremony, did_of, put_secret
from readme_blocks import block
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
    # A group's folder: sticky, or refused.
    (".qz/logs", 0o2770, "writable by other users (mode 2770); remove their write access (chmod go-w)"),
    (".qz/logs", 0o3770, None),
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


VAULT_CONFIG = "public_fields: [run_id, vault_identity, project_id, linked_at]\ngroups: {}\n"


def _in_child(code: str, timeout: float = 120) -> str:
    """Runs `code` in a fresh interpreter, bounded in time and memory, so that
    a planted file that stalls or floods a read cannot take this one with it;
    answers what it printed."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    done = subprocess.run([sys.executable, "-c", "from qz._native import core\nimport json\n" + code],
                          capture_output=True, text=True, timeout=timeout, preexec_fn=limit)
    assert done.returncode == 0, done.stderr
    return done.stdout


def _plant(path, plant: str, outside):
    if plant == "dangling link":
        os.symlink(outside / "created-through-the-link", path)
    elif plant == "link to a file":
        (outside / "kept").write_bytes(b"mine")
        os.symlink(outside / "kept", path)
    else:
        os.mkfifo(path)


def _kind(path) -> str:
    mode = os.lstat(path).st_mode
    return "link" if stat.S_ISLNK(mode) else "fifo" if stat.S_ISFIFO(mode) else "file" if stat.S_ISREG(mode) else "?"


@pytest.mark.parametrize("name", ["local.private", "index_master.key", "default.ryx.state", "default.ryx.mykit"])
@pytest.mark.parametrize("plant", ["fifo", "folder", "oversized"])
def test_what_is_planted_at_a_keystore_file_is_refused_at_once(ceremony, name, plant):
    ceremony.add_ryx_group("default")
    ceremony.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    path = ceremony.keys / name
    path.unlink()
    if plant == "fifo":
        os.mkfifo(path)  # no writer ever opens it: a blocking open would wait for ever
    elif plant == "folder":
        path.mkdir()
    else:
        with open(path, "wb") as f:
            f.truncate((16 << 20) + 1)
    said = _in_child(f"try:\n    core.Runtime.init({str(ceremony.yaml)!r})\n"
                     "except OSError as e:\n    print(type(e).__name__, e)\n", timeout=60)
    named = f"{ceremony.root}/./keys/{name}"  # as the configuration's "./keys" resolves
    expected = {"fifo": f"not a regular file: {named}", "folder": "Is a directory (os error 21)",
                "oversized": f"larger than 16777216 bytes: {named}"}[plant]
    assert said == f"OSError {expected}\n"


@pytest.mark.parametrize("name", ["local.private", "index_master.key"])
def test_a_link_at_a_device_key_stops_the_start(ceremony, tmp_path, name):
    """The device's own keys are read only from files of the keystore: a link
    there, even to the very same bytes, is refused."""
    ceremony.write_config()
    path = ceremony.keys / name
    outside = tmp_path / "outside"
    outside.write_bytes(path.read_bytes())
    path.unlink()
    os.symlink(outside, path)
    with pytest.raises(OSError) as e:
        core.Runtime.init(str(ceremony.yaml))
    assert str(e.value) == "Too many levels of symbolic links (os error 40)"
    path.unlink()
    outside.rename(path)
    core.Runtime.init(str(ceremony.yaml))


def _installed_over_the_plant(target, kit, plant: str, outside) -> None:
    """The kit took the name as a 0600 file; what was planted there is beside
    it, and nothing outside the keystore was touched."""
    assert _kind(target) == "file"
    assert target.read_bytes() == kit.read_bytes()
    assert os.stat(target).st_mode & 0o777 == 0o600
    aside = [p for p in target.parent.iterdir() if p.name.startswith(target.name + ".previous.")]
    assert [_kind(p) for p in aside] == ["fifo" if plant == "fifo" else "link"]
    assert sorted(os.listdir(outside)) == (["kept"] if plant == "link to a file" else [])
    if plant == "link to a file":
        assert (outside / "kept").read_bytes() == b"mine"


@pytest.mark.parametrize("plant", ["dangling link", "link to a file", "fifo"])
def test_what_is_planted_at_a_kit_name_is_moved_aside(make_ceremony, tmp_path, plant):
    a, b = make_ceremony(b"\x0a" * 32), make_ceremony(b"\x0b" * 32)
    a.add_ryx_group("default")
    ra = a.init()
    b.write_config()
    out = tmp_path / "k.qzpkg"
    ra.export(str(out), "kit_bundle", to_did=b.did)
    outside = tmp_path / "outside"
    outside.mkdir()
    target = b.keys / "default.ryx.mykit"

    # B takes A's kits first, which makes A the recorded publisher of "default"
    # (a stranger's bundle would be refused before any file is touched).
    assert core.Runtime.init(str(b.yaml)).absorb(str(out))["legacy_status"] == "enrolment_applied"
    target.unlink()
    _plant(target, plant, outside)

    # A's next bundle (the first one, absorbed before, may replace nothing).
    again = tmp_path / "k2.qzpkg"
    ra.export(str(again), "kit_bundle", to_did=b.did)
    assert again.read_bytes() != out.read_bytes()
    receipt = json.loads(_in_child(f"print(json.dumps(core.Runtime.init({str(b.yaml)!r}).absorb({str(again)!r})))"))
    assert (receipt["legacy_status"], receipt["accepted_count"]) == ("enrolment_applied", 1)
    _installed_over_the_plant(target, a.keys / "default.ryx.mykit", plant, outside)


@pytest.mark.parametrize("plant", ["dangling link", "link to a file", "fifo"])
def test_a_project_seed_moves_what_is_planted_at_a_key_name_aside(make_ceremony, tmp_path, plant):
    a = make_ceremony(b"\x0a" * 32)
    a.add_ryx_group("default")
    out = tmp_path / "seed.qzpkg"
    a.init().export(str(out), "project_seed", confirm_includes_secrets=True)
    a2 = make_ceremony(b"\x0a" * 32)  # a fresh folder of the same device
    a2.write_config()
    outside = tmp_path / "outside"
    outside.mkdir()
    target = a2.keys / "default.ryx.mykit"
    _plant(target, plant, outside)

    receipt = json.loads(_in_child(f"print(json.dumps(core.Runtime.init({str(a2.yaml)!r}).absorb({str(out)!r})))"))
    assert receipt["legacy_status"] == "enrolment_applied"
    _installed_over_the_plant(target, a.keys / "default.ryx.mykit", plant, outside)


@pytest.mark.parametrize("plant", ["dangling link", "fifo"])
def test_an_export_replaces_what_is_planted_at_its_path(ceremony, tmp_path, plant):
    ceremony.add_ryx_group("default")
    rt = ceremony.init()
    outside = tmp_path / "outside"
    outside.mkdir()
    out = tmp_path / "k.qzpkg"
    _plant(out, plant, outside)
    _in_child(f"core.Runtime.init({str(ceremony.yaml)!r}).export({str(out)!r}, 'kit_bundle')")
    assert _kind(out) == "file" and os.stat(out).st_mode & 0o777 == 0o600
    assert core.qzpkg_read(str(out))[0]["kind"] == "kit_bundle"
    assert os.listdir(outside) == []
    # A failed export leaves the path as it was and no temporary file.
    out.unlink()
    out.mkdir()
    with pytest.raises(OSError):
        rt.export(str(out), "kit_bundle")
    assert out.is_dir() and sorted(os.listdir(tmp_path)) == ["c", "k.qzpkg", "outside"]


@pytest.mark.parametrize("plant", ["/dev/zero", "fifo"])
def test_a_special_file_at_the_cache_snapshot_is_replaced_unread(ceremony, plant):
    ceremony.write_config()
    snap = ceremony.root / ".qz" / "admin" / "admin.lkv.json"
    snap.parent.mkdir(parents=True)
    if plant == "fifo":
        os.mkfifo(snap)
    else:
        os.symlink(plant, snap)
    seen = json.loads(_in_child(
        "import resource\n"
        f"state = core.Runtime.init({str(ceremony.yaml)!r}).admin_cache().state()\n"
        "print(json.dumps([state, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))"))
    state, peak_kib = seen
    assert list(state) == ["ceremony", "groups", "recipients", "rotations", "coupons", "enrolments", "vault_links"]
    # Nothing was read in: not the gigabytes of zeros until allocation fails.
    assert peak_kib < 512 * 1024
    assert _kind(snap) == "file"
    assert json.loads(snap.read_text())["version"] == 1


@pytest.mark.parametrize("mask", [0, 0o077])
def test_folders_made_by_absorb_and_the_cache_get_the_runtimes_modes(make_ceremony, tmp_path, mask):
    a, b = make_ceremony(b"\x0a" * 32), make_ceremony(b"\x0b" * 32)
    a.add_ryx_group("default")
    # B keeps its own admin events in its main log, so that it still knows A
    # (from the kit bundle's enrolment) once its admin folder is gone.
    ra, rb = a.init(VAULT_CONFIG), b.init(VAULT_CONFIG, ceremony_extra="  admin_log_location: main_log\n")
    ra.emit("info", "qz.vault.linked", {"vault_identity": "v1", "project_id": "p1",
                                        "linked_at": "2026-03-01T00:00:00Z"})
    kits, snap = str(tmp_path / "k.qzpkg"), str(tmp_path / "s.qzpkg")
    ra.export(kits, "kit_bundle", to_did=b.did)
    ra.export(snap, "admin_log_snapshot")
    admin = b.root / ".qz" / "admin"
    shutil.rmtree(b.keys)
    shutil.rmtree(admin, ignore_errors=True)
    old = os.umask(mask)
    try:
        assert rb.absorb(kits)["accepted_count"] == 1
        assert rb.absorb(snap)["accepted_count"] >= 1
        modes = {"keys": b.keys.stat().st_mode & 0o777, "admin by absorb": admin.stat().st_mode & 0o777}
        shutil.rmtree(admin)
        rb.admin_cache()
        modes["admin by the cache"] = admin.stat().st_mode & 0o777
    finally:
        os.umask(old)
    assert modes == {"keys": 0o700, "admin by absorb": 0o755, "admin by the cache": 0o755}


def test_folders_and_fifos_named_like_logs_are_not_read(ceremony):
    ceremony.init("public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./.qz/logs/{event_class}.ndjson\n") \
        .emit("info", "a.b", {"a": 1})
    (ceremony.root / ".qz" / "logs" / "x.ndjson").mkdir()
    os.mkfifo(ceremony.root / ".qz" / "logs" / "y.ndjson")
    read, state = json.loads(_in_child(
        f"rt = core.Runtime.init({str(ceremony.yaml)!r})\n"
        "print(json.dumps([[r['a'] for r in rt.read()], rt.admin_state()]))"))
    assert read == [1]
    assert state["ceremony"]["ceremony_id"] == "c1"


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
    a.add_ryx_group("default")
    ra = a.init(group)
    # B writes its own admin events into its main log and reads A's with a
    # kit of A's group (from A's kit bundle, which makes A a device B
    # knows): A's lines form an admin log of another device.
    b = Ceremony(small_disk / "b", b"\x0b" * 32)
    rb = b.init("public_fields: [run_id, n]\ngroups: {}\n", ceremony_extra="  admin_log_location: main_log\n")
    kits = str(tmp_path / "kits.qzpkg")
    ra.export(kits, "kit_bundle", to_did=b.did)
    assert rb.absorb(kits)["legacy_status"] == "enrolment_applied"
    rb.emit("info", "a.b", {"n": 0})
    absorbed = b.root / ".qz" / "admin" / "admin.ndjson"

    def snapshot(first, count):
        for leaf in range(first, first + count):
            ra.emit("info", "qz.recipient.added", {"group": "g", "leaf_index": leaf, "recipient_identity": None,
                                                   "kit_sha256": "sha256:" + "k" * 64, "cipher": "ryx"})
        out = str(tmp_path / f"snap{first}.qzpkg")
        ra.export(out, "admin_log_snapshot")
        return out

    assert rb.absorb(snapshot(0, 1))["accepted_count"] == 3  # A's init, its record of the kits it sent B, a recipient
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
    # B's own admin events (its init, its enrolment) share its main log.
    assert [e["n"] for e in events if e["event_type"] == "a.b"] == list(range(len(sent) + 1)) + ["after"]
    assert all(e["_valid"] == {"signature": True, "row_hash": True, "chain": True} for e in rb.read_with_verify())
    assert len(rb.secure_read("raise")) == len(events)
    assert len(rb.read(str(absorbed))) == 15  # A's init, its record of B's kits and thirteen recipients
    leaves = list(range(13))
    assert [r["leaf_index"] for r in rb.recipients("g")] == leaves
    assert [r["leaf_index"] for r in rb.admin_state()["recipients"]] == leaves
    assert [r["leaf_index"] for r in rb.admin_cache().recipients("g")] == leaves


@pytest.fixture
def dead_and_live_pid():
    """The id of a process that has ended (and been reaped), and of one that runs."""
    dead = subprocess.Popen([sys.executable, "-c", ""])
    dead.wait()
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    yield dead.pid, live.pid
    live.kill()
    live.wait()


def _plant_temps(folder, names) -> dict:
    for name in names:
        (folder / name).write_bytes(b"a whole key: " + name.encode())
    return {name: (folder / name).read_bytes() for name in names}


def _temps(folder) -> dict:
    return {p.name: p.read_bytes() for p in folder.iterdir() if ".tmp." in p.name}


def test_an_export_removes_what_dead_writers_of_its_path_left(ceremony, tmp_path, dead_and_live_pid):
    dead, live = dead_and_live_pid
    ceremony.add_ryx_group("default")
    rt = ceremony.init()
    _plant_temps(tmp_path, [f".k.qzpkg.tmp.{dead}", f".k.qzpkg.tmp.{dead}.0123456789abcdef"])
    kept = _plant_temps(tmp_path, [
        f".k.qzpkg.tmp.{live}",                 # a writer at work
        f".k.qzpkg.tmp.{os.getpid()}.ffffffffffffffff",  # this process's own
        f".other.qzpkg.tmp.{dead}",             # another target's
        f"k.qzpkg.tmp.{dead}", f".k.qzpkg.tmp.{dead}.x", f".k.qzpkg.tmp.0{dead}",  # not a temporary name
    ])
    rt.export(str(tmp_path / "k.qzpkg"), "kit_bundle")
    assert _temps(tmp_path) == kept
    assert core.qzpkg_read(str(tmp_path / "k.qzpkg"))[0]["kind"] == "kit_bundle"


@pytest.mark.parametrize("write", ["publisher state", "absorbed kit", "replaced key"])
def test_a_keystore_write_removes_what_dead_writers_left_in_the_keystore(make_ceremony, tmp_path, dead_and_live_pid,
                                                                         write):
    dead, live = dead_and_live_pid
    a, b = make_ceremony(b"\x0a" * 32), make_ceremony(b"\x0b" * 32)
    a.add_ryx_group("default")
    ra = a.init("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    keys = b.keys if write == "absorbed kit" else a.keys
    if write == "replaced key":
        # The device's own keystore restored over an index key that differs:
        # the one file the restore writes, and it replaces a present one.
        backup = str(tmp_path / "f.qzpkg")
        ra.export(backup, "full_keystore", confirm_includes_secrets=True)
        a.init().absorb(backup)
        put_secret(a.keys / "index_master.key", b"\x17" * 32)
    _plant_temps(keys, [f".local.private.tmp.{dead}", f".default.ryx.state.tmp.{dead}",
                        f".index_master.key.tmp.{dead}.0123456789abcdef", f".g.hibe.sk.previous.1.tmp.{dead}"])
    kept = _plant_temps(keys, [f".local.private.tmp.{live}", f".notes.txt.tmp.{dead}", f".local.private.tmp.x{dead}"])
    if write == "publisher state":
        ra.add_recipient("default", str(tmp_path / "r.ryx.mykit"))
    elif write == "absorbed kit":
        ra.export(str(tmp_path / "k.qzpkg"), "kit_bundle", to_did=b.did)
        assert b.init().absorb(str(tmp_path / "k.qzpkg"))["legacy_status"] == "enrolment_applied"
    else:
        assert a.init().absorb(backup)["accepted_count"] == 1
        assert len(list(keys.glob("index_master.key.previous.*"))) == 1
    assert _temps(keys) == kept


# ---- what another user put first in a folder others can write ----

NOBODY = 65534  # the planter
# The engine's users here: any ids but root's and the planter's.
USER, PEER, TEAM = 4321, 4322, 4400
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the engine as another user")
SHARED_LOG = "public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./qz.ndjson\n"
STALL = 30


def as_user(uid: int, call, *, gid: int | None = None, groups=(), umask: int = 0o022) -> str:
    """call() in a forked child that became user `uid` (the interpreter lies
    in root's home, so no new one can start as another user): answers
    "ok: <repr of its result>", "<exception class>: <text>", or "timed out"
    when it waits (on a lock) for STALL seconds."""
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover (the child)
        try:
            os.setgroups(list(groups))
            os.setgid(uid if gid is None else gid)
            os.setuid(uid)
            os.umask(umask)
            try:
                said = "ok: " + repr(call())
            except Exception as e:
                said = f"{type(e).__name__}: {e}"
            os.write(into, said.encode())
        finally:
            os._exit(0)
    os.close(into)
    with os.fdopen(out, "rb") as f:
        if not select.select([f], [], [], STALL)[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "timed out"
        said = f.read().decode()
    os.waitpid(pid, 0)
    return said


def emit_as_user(c, a: int = 1) -> str:
    return as_user(USER, lambda: core.Runtime.init(str(c.yaml)).emit("info", "a.b", {"a": a}) and "emitted")


def start_then_emit_as_user(c, meanwhile, a: int = 1) -> str:
    """USER starts a Runtime of `c`, `meanwhile()` runs here, then that
    Runtime emits its first line; answers as as_user does."""
    started, go = os.pipe(), os.pipe()

    def between():
        os.read(started[0], 1)
        try:
            meanwhile()
        finally:
            os.write(go[1], b"1")

    def start_then_emit():
        rt = core.Runtime.init(str(c.yaml))
        os.write(started[1], b"1")
        os.read(go[0], 1)
        return rt.emit("info", "a.b", {"a": a}) and "emitted"

    thread = threading.Thread(target=between)
    thread.start()
    try:
        return as_user(USER, start_then_emit)
    finally:
        thread.join()
        for fd in (*started, *go):
            os.close(fd)


def give(uid: int, gid: int, *paths) -> None:
    """Hands each path and everything under it to uid:gid."""
    for path in paths:
        os.chown(path, uid, gid)
        for root, dirs, files in os.walk(path):
            for name in dirs + files:
                os.chown(os.path.join(root, name), uid, gid, follow_symlinks=False)


@pytest.fixture
def open_base():
    """A folder every user may enter, in the system's temporary folder
    (pytest's own folders are root's alone)."""
    base = pathlib.Path(tempfile.mkdtemp())
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base)


def sticky_ceremony(base, rest: str = SHARED_LOG, **kw) -> Ceremony:
    """USER's ceremony in a folder every user can write, like the system's
    temporary folder: its ".qz" lies there, and by default its log."""
    shared = base / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    c = Ceremony(shared)
    c.write_config(rest, **kw)
    give(USER, USER, c.keys)
    return c


def shared_admin_folder(c) -> pathlib.Path:
    """USER's ".qz", with an admin folder every user can write."""
    admin = c.root / ".qz" / "admin"
    admin.mkdir(parents=True)
    give(USER, USER, c.root / ".qz")
    os.chown(admin, 0, 0)
    os.chmod(admin, 0o1777)
    return admin


def plant(path, *, folder: bool = False, link_to=None) -> None:
    """The planter's file (0666, as made under umask 0), folder (0777) or
    link at `path`."""
    if link_to is not None:
        os.symlink(link_to, path)
    elif folder:
        os.mkdir(path)
        os.chmod(path, 0o777)
    else:
        path.write_bytes(b"planted\n")
        os.chmod(path, 0o666)
    os.chown(path, NOBODY, NOBODY, follow_symlinks=False)


def hold_flock(path) -> int:
    """A process of the planter's that holds flock on `path`; answers its id."""
    ready, told = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover (the child)
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            fcntl.flock(os.open(path, os.O_RDONLY), fcntl.LOCK_EX)
            os.write(told, b"held")
            time.sleep(600)
        finally:
            os._exit(0)
    os.close(told)
    with os.fdopen(ready, "rb") as f:
        assert f.read(4) == b"held"
    return pid


def look(path):
    """A planted entry: its owner, group, mode and content (a folder's
    names, a link's target)."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        content = os.readlink(path)
    elif stat.S_ISDIR(st.st_mode):
        content = sorted(os.listdir(path))
    else:
        content = path.read_bytes()
    return st.st_uid, st.st_gid, st.st_mode, content


def refusal(kind: str, path) -> str:
    return f'{kind} "{path}" is owned by another user (uid {NOBODY}); it must belong to this user'


@needs_root
@pytest.mark.parametrize("case", ["log", "lock held by its owner", ".qz folder", "link at the log", "templated log",
                                  "admin log", ".qz linked to another user's folder"])
def test_what_another_user_put_first_in_a_shared_folder_is_refused(open_base, case):
    templated = "public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./{event_type}.ndjson\n"
    c = sticky_ceremony(open_base, templated if case == "templated log" else SHARED_LOG)
    shared = c.root
    log = f"{shared}/./qz.ndjson"  # as the configuration's "./qz.ndjson" resolves
    mine = open_base / "mine"
    mine.write_bytes(b"this user's own\n")
    give(USER, USER, mine)
    planted, said = {
        "log": (shared / "qz.ndjson", "ValueError: " + refusal("log file", log)),
        "lock held by its owner": (shared / "qz.ndjson.emit.lock",
                                   "ValueError: " + refusal("lock file", f"{log}.emit.lock")),
        ".qz folder": (shared / ".qz", "ValueError: " + refusal("folder", shared / ".qz")),
        "link at the log": (shared / "qz.ndjson",
                            f"OSError: log file {log}: Too many levels of symbolic links (os error 40)"),
        # Opened by the emit that writes it, after the start.
        "templated log": (shared / "a.b.ndjson", "OSError: " + refusal("log file", f"{shared}/./a.b.ndjson")),
        "admin log": (shared / ".qz" / "admin" / "admin.ndjson",
                      "ValueError: " + refusal("log file", f"{shared}/./.qz/admin/admin.ndjson")),
        # The planter's own folder: theirs to write whatever its mode.
        ".qz linked to another user's folder": (open_base / "theirs" / "admin",
                                                "ValueError: " + refusal("folder", shared / ".qz" / "admin")),
    }[case]
    if case == "admin log":
        shared_admin_folder(c)
    if case == ".qz linked to another user's folder":
        for folder in (planted.parent, planted):
            folder.mkdir()
            os.chown(folder, NOBODY, NOBODY)
        plant(shared / ".qz", link_to=planted.parent)
    else:
        plant(planted, folder=case == ".qz folder", link_to=mine if case == "link at the log" else None)
    holder = hold_flock(planted) if case == "lock held by its owner" else None
    before = look(planted)
    try:
        assert emit_as_user(c) == said
    finally:
        if holder is not None:
            os.kill(holder, signal.SIGKILL)
            os.waitpid(holder, 0)
    assert look(planted) == before
    assert mine.read_bytes() == b"this user's own\n"


@needs_root
@pytest.mark.parametrize("case", ["log", "lock held by its owner"])
def test_what_another_user_puts_in_a_shared_folder_after_the_start_is_refused(open_base, case):
    # The log and its lock are opened by the first emit: what was absent at
    # the start may be there by then.
    c = sticky_ceremony(open_base)
    planted = c.root / ("qz.ndjson" if case == "log" else "qz.ndjson.emit.lock")
    holder = []

    def planter():
        plant(planted)
        if case != "log":
            holder.append(hold_flock(planted))

    try:
        said = start_then_emit_as_user(c, planter)
    finally:
        for pid in holder:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    # The lock goes by its path as the storage normalises it.
    named = refusal("log file", f"{c.root}/./qz.ndjson") if case == "log" else \
        refusal("lock file", f"{c.root}/qz.ndjson.emit.lock")
    assert said == "OSError: " + named
    assert look(planted) == (NOBODY, NOBODY, stat.S_IFREG | 0o666, b"planted\n")


@needs_root
def test_a_cache_another_user_put_in_a_shared_folder_is_neither_read_nor_replaced(open_base):
    c = sticky_ceremony(open_base)
    cache = shared_admin_folder(c) / "admin.lkv.json"

    def vault_links():
        return core.Runtime.init(str(c.yaml)).admin_cache().state()["vault_links"]

    assert as_user(USER, vault_links) == "ok: []"
    # The same snapshot with a fact of the planter's, made theirs.
    doc = json.loads(cache.read_text())
    doc["state"]["vault_links"].append({"vault_identity": "planted"})
    cache.unlink()
    cache.write_text(json.dumps(doc))
    os.chown(cache, NOBODY, NOBODY)
    before = look(cache)
    assert as_user(USER, vault_links) == "OSError: " + refusal("file", cache)
    assert look(cache) == before


@needs_root
def test_an_absorbed_admin_log_another_user_put_in_a_shared_folder_is_refused(open_base, tmp_path):
    a = Ceremony(tmp_path / "a", b"\x0a" * 32)
    a.add_ryx_group("default")
    ra = a.init("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    # B keeps its own admin events in its main log: the admin log is where
    # other devices' lines go.
    b = sticky_ceremony(open_base, "public_fields: [a, run_id]\ngroups: {}\n",
                        ceremony_extra="  admin_log_location: main_log\n")
    planted = shared_admin_folder(b) / "admin.ndjson"
    kits, snap = open_base / "k.qzpkg", open_base / "s.qzpkg"
    ra.export(str(kits), "kit_bundle", to_did=b.did)
    ra.export(str(snap), "admin_log_snapshot")
    os.chmod(kits, 0o644)
    plant(planted)
    before = look(planted)

    def absorb():
        rb = core.Runtime.init(str(b.yaml))
        assert rb.absorb(str(kits))["legacy_status"] == "enrolment_applied"
        return rb.absorb(str(snap))

    assert as_user(USER, absorb) == "OSError: " + refusal("log file", planted)
    assert look(planted) == before


@needs_root
def test_a_label_another_user_put_beside_a_package_in_a_shared_folder_is_left_as_it_was(open_base):
    c = sticky_ceremony(open_base, "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
                                   "  qz.agents:\n    cipher: ryx\n")
    for group in ("default", "qz.agents"):
        c.add_ryx_group(group)
    give(USER, USER, c.keys)
    out = c.root / "agent.qzpkg"
    label = c.root / "agent.qzpkg.label"
    plant(label)
    before = look(label)
    said = as_user(USER, lambda: core.Runtime.init(str(c.yaml)).admin_add_agent_runtime(
        did_of(b"\x0b" * 32), ["default"], str(out), "the agent's label"))
    # A label is a convenience: the package stands without it.
    assert said == f"ok: {str(out)!r}"
    assert look(label) == before


@needs_root
@pytest.mark.parametrize("umask, log_mode", [(0o007, 0o660), (0o002, 0o664)], ids=["log 0660", "log 0664"])
def test_a_log_its_group_shares_in_the_groups_folder_takes_every_members_lines(open_base, umask, log_mode):
    team = open_base / "team"
    team.mkdir()
    os.chown(team, 0, TEAM)
    os.chmod(team, 0o1770)
    log = team / "qz.ndjson"
    members = {}
    for uid, seed in ((USER, b"\x01" * 32), (PEER, b"\x02" * 32)):
        c = Ceremony(open_base / str(uid), seed)
        c.write_config(f"public_fields: [a, run_id]\ngroups: {{}}\nlogs:\n  path: {log}\n")
        give(uid, uid, c.root)
        members[uid] = c

    def as_member(uid: int, call) -> str:
        return as_user(uid, lambda: call(core.Runtime.init(str(members[uid].yaml))), gid=TEAM, groups=[TEAM],
                       umask=umask)

    emitted = [as_member(uid, lambda rt, a=a: rt.emit("info", "a.b", {"a": a}) and "emitted")
               for uid, a in ((USER, 1), (PEER, 2), (USER, 3))]
    assert emitted == ["ok: 'emitted'"] * 3
    st, lock = os.stat(log), os.stat(f"{log}.emit.lock")
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (USER, TEAM, log_mode)
    assert (lock.st_uid, lock.st_gid, lock.st_mode & 0o777) == (USER, TEAM, 0o660)
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    dids = [members[uid].did for uid in (USER, PEER, USER)]
    assert [(e["a"], e["device_identity"]) for e in lines] == list(zip([1, 2, 3], dids))
    # Each device's chain goes on over its own lines alone, and each device
    # verifies its own lines.
    first = "sha256:" + "0" * 64
    assert [e["prev_hash"] for e in lines] == [first, first, lines[0]["row_hash"]]
    for uid, own in ((USER, [1, 3]), (PEER, [2])):
        def verified(rt, did=members[uid].did):
            return [r["a"] for r in rt.read_with_verify(str(log))
                    if r["device_identity"] == did and r["_valid"]["signature"] and r["_valid"]["row_hash"]]
        assert as_member(uid, verified) == f"ok: {own}"
        # Verification chains the type across the file: each line after
        # another writer's line of its type is a break, honest or not.
        def chains(rt):
            return [r["_valid"]["chain"] for r in rt.read_with_verify(str(log))]
        assert as_member(uid, chains) == "ok: [True, False, False]"


TEAM_FOLDER = ("A group shares a log folder", "- **`errno` on I/O errors.**")


@needs_root
@pytest.mark.parametrize("mode", [0o3770, 0o1770])
@pytest.mark.parametrize("umask", [0o002, 0o007])
def test_each_member_of_a_group_writes_and_verifies_its_own_file_in_the_groups_folder(open_base, mode, umask):
    # The folder as the README sets it up (then without setgid for 1770),
    # each member in its own primary group with the folder's as another.
    team = open_base / "team"
    setup = block(*TEAM_FOLDER, "sh").replace("/srv/qz-team", str(team)).replace("chgrp team ", f"chgrp {TEAM} ")
    subprocess.run(["sh", "-e", "-c", setup], check=True)
    assert (os.stat(team).st_gid, os.stat(team).st_mode & 0o7777) == (TEAM, 0o3770)
    os.chmod(team, mode)
    logs = block(*TEAM_FOLDER, "yaml").replace("/srv/qz-team", str(team))
    members = {}
    for uid, seed in ((USER, b"\x01" * 32), (PEER, b"\x02" * 32)):
        c = Ceremony(open_base / str(uid), seed)
        c.write_config("public_fields: [a, run_id]\ngroups: {}\n" + logs)
        give(uid, uid, c.root)
        members[uid] = c

    def as_member(uid: int, call) -> str:
        return as_user(uid, lambda: call(core.Runtime.init(str(members[uid].yaml))), groups=[TEAM], umask=umask)

    # One start per line, the members' starts between each other's.
    for uid, a in ((USER, 1), (PEER, 2), (USER, 3), (PEER, 4), (USER, 5)):
        assert as_member(uid, lambda rt, a=a: rt.emit("info", "a.b", {"a": a}) and "emitted") == "ok: 'emitted'"
    group = TEAM if mode & 0o2000 else None
    for uid, own in ((USER, [1, 3, 5]), (PEER, [2, 4])):
        log = team / (members[uid].did.removeprefix("did:key:")[:16] + ".ndjson")
        st = os.stat(log)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (uid, group or uid, 0o666 & ~umask)
        def verified(rt):
            return [(r["a"], r["device_identity"], r["_valid"]) for r in rt.read_with_verify()]
        valid = {"signature": True, "row_hash": True, "chain": True}
        assert as_member(uid, verified) == f"ok: {[(a, members[uid].did, valid) for a in own]}"


@needs_root
def test_own_records_another_user_put_in_a_shared_keystore_are_refused(open_base):
    # A keystore folder every user can write (sticky, so it passes the
    # start-up check): the planter's journal would name whom this device
    # trusts.
    from test_exchange_trust import S, bundle

    c = sticky_ceremony(open_base)
    os.chown(c.keys, 0, 0)
    os.chmod(c.keys, 0o1777)
    journal = c.keys / "own-records.jsonl"
    journal.write_text('{"own_records":1,"device":"%s"}\n{"kind":"peer","did":"%s"}\n' % (c.did, did_of(S)))
    os.chown(journal, NOBODY, NOBODY)
    before = look(journal)
    package = bundle(open_base / "s.qzpkg", S, c.did, {"sg.ryx.mykit": b"kit of S"})
    os.chmod(package, 0o644)

    def absorb():
        return core.Runtime.init(str(c.yaml)).absorb(package)["legacy_status"]

    # The keystore path as configured ("./keys") names it.
    assert as_user(USER, absorb) == "OSError: " + refusal("file", f"{c.root}/./keys/own-records.jsonl")
    assert look(journal) == before
    assert not (c.keys / "sg.ryx.mykit").exists()
