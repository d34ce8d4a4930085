"""Start-of-session rotation: the log's name names a file of this device's
at every moment, a backup name another user took stops the rotation (never
the start) and is never read, a rotation stopped at any step leaves the
log's lines whole and once, and this device's records are kept before its
lines move aside."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

from qz._native import core

from conftest import build_shim, did_of
from fault_injection import COUNT, EIO, ENOSPC, FAULT_SHIM, KILL
from test_exchange_trust import READER
from test_file_safety import (NOBODY, SHARED_LOG, USER, as_user, emit_as_user, look, needs_root,  # noqa: F401
                              open_base, plant, start_then_emit_as_user, sticky_ceremony)
from test_kept_records import KEPT, MAIN_LOG, record

ROTATE = "handlers:\n  - kind: file\n    rotate_on_init: true\n    backup_count: {count}\n"
X0, X1 = did_of(b"\x1d" * 32), did_of(b"\x1e" * 32)


def own_lines_by_file(folder, did) -> dict:
    """The "a" of every line of `did`, by the file of `folder` it is in."""
    out = {}
    for path in sorted(folder.iterdir()):
        if path.is_symlink() or not path.is_file():
            continue
        found = []
        for line in path.read_bytes().splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if isinstance(entry, dict) and entry.get("device_identity") == did and "a" in entry:
                found.append(entry["a"])
        if found:
            out[path.name] = found
    return out


def log_files(folder) -> dict:
    """The log, its backups and temporary files by name: content and link count."""
    return {p.name: (p.read_bytes(), os.stat(p).st_nlink) for p in folder.iterdir()
            if p.name.startswith((".qz.ndjson", "qz.ndjson")) and not p.name.endswith(".lock")}


# ---- what another user does with the names of this device's logs ----

@needs_root
@pytest.mark.parametrize("rotate", [False, True], ids=["rotation off", "rotation on"])
@pytest.mark.parametrize("name, content", [("qz.ndjson.1", b""), ("qz.ndjson.5", b"planted\n")])
def test_a_backup_name_another_user_took_stops_nothing(open_base, rotate, name, content):
    c = sticky_ceremony(open_base, SHARED_LOG + (ROTATE.format(count=5) if rotate else ""))
    assert emit_as_user(c, 1) == "ok: 'emitted'"
    planted = c.root / name
    plant(planted)
    planted.write_bytes(content)
    before = look(planted)
    assert emit_as_user(c, 2) == "ok: 'emitted'"
    assert look(planted) == before
    # A rotation would have moved or removed it: that start did not rotate.
    assert own_lines_by_file(c.root, c.did) == {"qz.ndjson": [1, 2]}
    assert os.stat(c.root / "qz.ndjson").st_uid == USER


@needs_root
def test_a_backup_another_user_made_is_never_read(open_base):
    # Lines this device signed, cut from its log into another user's file
    # at a backup's name: they neither make the ceremony an old one nor go
    # into the records this device keeps.
    c = sticky_ceremony(open_base, SHARED_LOG, ceremony_extra=MAIN_LOG)
    assert as_user(USER, lambda: record(core.Runtime.init(str(c.yaml)), X0) or "recorded") == "ok: 'recorded'"
    log = c.root / "qz.ndjson"
    planted = c.root / "qz.ndjson.1"
    plant(planted)
    planted.write_bytes(log.read_bytes())
    assert b"qz.ceremony.init" in planted.read_bytes() and X0.encode() in planted.read_bytes()
    log.write_bytes(b"")
    (c.keys / KEPT).unlink()
    before = look(planted)

    def start():
        return [e["event_type"] for e in core.Runtime.init(str(c.yaml)).read()]

    assert as_user(USER, start) == "ok: ['qz.ceremony.init']"
    assert X0 not in (c.keys / KEPT).read_text()
    assert look(planted) == before


@needs_root
def test_right_after_a_rotating_start_the_logs_name_is_this_devices(open_base):
    c = sticky_ceremony(open_base, SHARED_LOG + ROTATE.format(count=5))
    log = c.root / "qz.ndjson"
    assert emit_as_user(c, 1) == "ok: 'emitted'"
    tried = []
    said = start_then_emit_as_user(
        c, lambda: tried.append(as_user(NOBODY, lambda: os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                                                                         0o666)))), a=2)
    assert tried == [f"FileExistsError: [Errno 17] File exists: '{log}'"]
    assert said == "ok: 'emitted'"
    assert own_lines_by_file(c.root, c.did) == {"qz.ndjson": [2], "qz.ndjson.1": [1]}
    for name in ("qz.ndjson", "qz.ndjson.1"):
        st = os.stat(c.root / name)
        assert (st.st_uid, st.st_mode & 0o777) == (USER, 0o644), name


# ---- a rotation stopped midway, and file systems that lack what it uses ----

START_CHILD = r"""
import ctypes, sys
shim = ctypes.CDLL(sys.argv[1])
from qz._native import core
shim.fault_arm(ctypes.c_long(int(sys.argv[4])), int(sys.argv[3]))
core.Runtime.init(sys.argv[2])
print("started", shim.fault_seen())
"""


@pytest.fixture
def rotating(ceremony):
    """A log of one line with backups 1 and 2, and a start that rotates
    with a count of 3; answers the log's content."""
    ceremony.init().emit("info", "a.b", {"a": 1})
    logs = ceremony.main_log.parent
    for n in (1, 2):
        (logs / f"qz.ndjson.{n}").write_text(f'{{"backup":{n}}}\n')
    ceremony.write_config("public_fields: [a, run_id]\ngroups: {}\n" + ROTATE.format(count=3))
    return ceremony.main_log.read_bytes()


def start_in_child(shim: str, root, mode: int = COUNT, at: int = 0, env=None) -> str:
    done = subprocess.run([sys.executable, "-c", START_CHILD, shim, str(root / "qz.yaml"), str(mode), str(at)],
                          env=dict(os.environ, LD_PRELOAD=shim, **(env or {})), capture_output=True, text=True,
                          timeout=60)
    return done.stdout


def test_a_rotation_stopped_at_any_step_leaves_each_line_once(tmp_path_factory, ceremony, rotating, tmp_path):
    # Killed, or failing as on a full disk, at each rename, link and sync;
    # then a rotating start runs undisturbed.
    shim = build_shim(tmp_path_factory, "fault", FAULT_SHIM)
    live = rotating

    def copy(name):
        root = tmp_path / name
        shutil.copytree(ceremony.root, root, symlinks=True)
        return root, root / ".qz" / "logs"

    root, _ = copy("count")
    steps = int(start_in_child(shim, root).split()[1])
    assert steps >= 4  # two backups moved, the link, the rename
    for mode in (KILL, ENOSPC):
        for at in range(1, steps + 1):
            root, logs = copy(f"run-{mode}-{at}")
            said = start_in_child(shim, root, mode, at)
            if mode == ENOSPC:
                # A failing rotation never fails the start, and leaves the
                # log in place or rotated whole.
                assert said.startswith("started"), (at, said)
                files = log_files(logs)
                assert all(links == 1 for _, links in files.values()), (at, files)
                log, first = files["qz.ndjson"][0], files.get("qz.ndjson.1", (None,))[0]
                assert log == live or (log == b"" and first == live), (at, files)
            core.Runtime.init(str(root / "qz.yaml"))
            files = log_files(logs)
            contents = [content for content, _ in files.values()]
            assert files["qz.ndjson"][0] == b"" and files["qz.ndjson.1"][0] == live, (mode, at, files)
            assert all(links == 1 for _, links in files.values()), (mode, at, files)
            assert len(set(contents)) == len(contents), (mode, at, files)


# Makes the file system lack no-replace renames ("no-noreplace") or hard
# links ("no-links"), or lets another user take each name a rename or link
# is about to make ("taken"), as QZ_TEST_FS says.
FS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int has(const char *what) {
  const char *m = getenv("QZ_TEST_FS");
  return m != NULL && strstr(m, what) != NULL;
}
static void take(const char *to) {
  if (!has("taken")) return;
  int fd = open(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) { (void)!write(fd, "taken\n", 6); close(fd); }
}
int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  static int (*real)(int, const char *, int, const char *, unsigned);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
  if (flags != 0 && has("no-noreplace")) { errno = EINVAL; return -1; }
  take(to);
  return real(fd1, from, fd2, to, flags);
}
int link(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
  if (has("no-links")) { errno = EPERM; return -1; }
  take(to);
  return real(from, to);
}
void fault_arm(long n, int m) { (void)n; (void)m; }
long fault_seen(void) { return 0; }
"""

ROTATED = {"qz.ndjson": "", "qz.ndjson.1": "LIVE", "qz.ndjson.2": '{"backup":1}\n', "qz.ndjson.3": '{"backup":2}\n'}
UNCHANGED = {"qz.ndjson": "LIVE", "qz.ndjson.1": '{"backup":1}\n', "qz.ndjson.2": '{"backup":2}\n'}


@pytest.mark.parametrize("fs, backups, want", [
    # NFS: a hard link stands in for the no-replace rename.
    ("no-noreplace", True, ROTATED),
    # The log is moved aside and its new one made at once.
    ("no-links", True, ROTATED),
    ("no-noreplace,no-links", True, UNCHANGED),
    # A name taken meanwhile is never replaced: the rotation stops there.
    ("taken", True, UNCHANGED | {"qz.ndjson.3": "taken\n"}),
    ("taken", False, {"qz.ndjson": "LIVE", "qz.ndjson.1": "taken\n"}),
    ("no-links,taken", False, {"qz.ndjson": "LIVE", "qz.ndjson.1": "taken\n"}),
])
def test_rotation_on_file_systems_without_its_tools_and_with_names_taken_meanwhile(tmp_path_factory, ceremony,
                                                                                   rotating, fs, backups, want):
    shim = build_shim(tmp_path_factory, "fs", FS_SHIM)
    logs = ceremony.main_log.parent
    if not backups:
        for n in (1, 2):
            (logs / f"qz.ndjson.{n}").unlink()
    assert start_in_child(shim, ceremony.root, env={"QZ_TEST_FS": fs}).startswith("started")
    live = rotating.decode()
    assert {name: content.decode() for name, (content, _) in log_files(logs).items()} == \
        {name: live if text == "LIVE" else text for name, text in want.items()}


# ---- this device's records are kept before its lines move aside ----

@pytest.mark.parametrize("mode, rotates", [(ENOSPC, False), (EIO, False), (COUNT, True)],
                         ids=["full disk", "failing disk", "no failure"])
def test_a_rotation_whose_records_cannot_be_kept_leaves_the_log_in_place(tmp_path_factory, ceremony, tmp_path,
                                                                        mode, rotates):
    shim = build_shim(tmp_path_factory, "fault", FAULT_SHIM)
    record(ceremony.init(READER, ceremony_extra=MAIN_LOG), X0)
    # The record of X0 is missing from the records file, as after an
    # append that failed: the rotating start appends it first, and that
    # append fails here.
    kept = ceremony.keys / KEPT
    kept.write_text("".join(line for line in kept.read_text().splitlines(True) if X0 not in line))
    ceremony.write_config(READER + ROTATE.format(count=5), ceremony_extra=MAIN_LOG)
    log = ceremony.main_log.read_bytes()
    records = kept.read_bytes()
    assert start_in_child(shim, ceremony.root, mode, 1).startswith("started")
    files = log_files(ceremony.main_log.parent)
    if rotates:
        assert (files["qz.ndjson"][0], files["qz.ndjson.1"][0]) == (b"", log)
        assert X0 in kept.read_text()
    else:
        assert files == {"qz.ndjson": (log, 1)}
        assert kept.read_bytes() == records


def test_a_rotating_start_without_records_makes_them_before_the_log_moves(ceremony):
    # An earlier build kept no records: X0's record is in the oldest
    # backup, which this rotation removes, X1's in the log.
    record(ceremony.init(READER, ceremony_extra=MAIN_LOG), X0)
    log = ceremony.main_log
    log.rename(log.with_name("qz.ndjson.1"))
    record(ceremony.init(), X1)
    (ceremony.keys / KEPT).unlink()
    ceremony.write_config(READER + ROTATE.format(count=1), ceremony_extra=MAIN_LOG)
    ceremony.init()
    assert X1.encode() in log.with_name("qz.ndjson.1").read_bytes()
    assert X0.encode() not in log.with_name("qz.ndjson.1").read_bytes()
    kept = (ceremony.keys / KEPT).read_text()
    assert X0 in kept and X1 in kept


@pytest.mark.parametrize("rotate", [False, True], ids=["rotation off", "rotation on"])
def test_a_log_named_by_start_time_tokens_is_the_file_each_start_works_on(ceremony, rotate):
    # "{did}" names one file, which every start looks at: it is rotated,
    # and the ceremony it holds (in the log or its backup) is not begun again.
    rest = "public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./logs/{did}-{ceremony_id}.ndjson\n"
    rt = ceremony.init(rest + (ROTATE.format(count=2) if rotate else ""), ceremony_extra=MAIN_LOG)
    assert rt.log_path().endswith("/logs/{did}-{ceremony_id}.ndjson")
    rt.emit("info", "a.b", {"a": 1})
    logs = ceremony.root / "logs"
    log = logs / f"{ceremony.did.removeprefix('did:key:')[:16]}-c1.ndjson"
    for _ in range(2):
        # A rotating start happens once per process.
        subprocess.run([sys.executable, "-c", "import sys\nfrom qz._native import core\n"
                        "core.Runtime.init(sys.argv[1]).emit('info', 'a.b', {'a': 2})", str(ceremony.yaml)],
                       check=True, timeout=60)
    files = sorted(p.name for p in logs.iterdir() if not p.name.endswith(".lock"))
    assert files == sorted([log.name] + ([f"{log.name}.1", f"{log.name}.2"] if rotate else []))
    types = [json.loads(line)["event_type"] for p in logs.iterdir() if not p.name.endswith(".lock")
             for line in p.read_text().splitlines()]
    assert types.count("qz.ceremony.init") == 1
    assert types.count("a.b") == 3
