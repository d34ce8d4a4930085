"""The admin cache and start-of-session rotation: admin lines written to the
main log after the cache's last catch-up, which a rotating start then moved
into the main log's backups, are taken at the cache's next catch-up, by a
cache restored from its snapshot and by one still alive from before. A
rotation happens once per process for a log, so a test's rotating starts
other than the one in this process run in child processes."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from qz._native import core

from conftest import build_shim
from fault_injection import COUNT, FAULT_SHIM, KILL
from test_admin_cache import CACHE_CHILD, MAIN_LOG, Q, ROTATING_MAIN_LOG, admin_line, h, link

ROTATE = "handlers:\n  - kind: file\n    rotate_on_init: true\n"

# One session of B in a child process: a start (rotating when configured),
# an event that is no admin event, then a vault link per argument, and no
# cache.
SESSION_CHILD = r"""
import sys
from qz._native import core
rt = core.Runtime.init(sys.argv[1])
rt.emit("info", "app.started", {})
for vault in sys.argv[2:]:
    rt.emit("info", "qz.vault.linked", {"vault_identity": vault, "project_id": "p",
                                        "linked_at": "2026-01-01T00:00:00Z"})
"""


def vaults(state) -> list[str]:
    return sorted(v["vault_identity"] for v in state["vault_links"])


def rotating(yaml: pathlib.Path) -> None:
    with open(yaml, "a") as f:
        f.write(ROTATE)


def session(yaml: pathlib.Path, *links: str) -> None:
    done = subprocess.run([sys.executable, "-c", SESSION_CHILD, str(yaml), *links], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


def backups(b) -> list[str]:
    return sorted(p.name for p in b.main_log.parent.glob("qz.ndjson.[0-9]*"))


def vault_session(ceremony):
    """B keeps its admin lines in its main log: it links V0, its cache
    catches up, then it links V1."""
    rb = ceremony.init(ROTATING_MAIN_LOG, ceremony_extra=MAIN_LOG)
    rb.emit("info", "qz.vault.linked", link("V0"))
    live = rb.admin_cache()
    assert live.refresh() == 0 and vaults(live.state()) == ["V0"]
    rb.emit("info", "qz.vault.linked", link("V1"))
    return rb, live


# After the session whose cache took V0 but not V1: sessions in child
# processes, each a start that rotates or not, then a vault link per name,
# and no cache; then a start in this process, rotating or not, whose caches
# are looked at; and the backups left then.
SESSIONS = {
    "one rotating start": ([], True, ["qz.ndjson.1"]),
    "two, the first linking V2": ([(True, ["V2"])], True, ["qz.ndjson.1", "qz.ndjson.2"]),
    "two, the first linking nothing": ([(True, [])], True, ["qz.ndjson.1", "qz.ndjson.2"]),
    "a rotating one linking V2, then one that does not rotate": ([(True, ["V2"])], False, ["qz.ndjson.1"]),
}


@pytest.mark.parametrize("sessions", SESSIONS)
def test_lines_written_after_the_last_catch_up_are_taken_after_a_rotating_start(ceremony, sessions):
    children, last_rotates, left = SESSIONS[sessions]
    rb, live = vault_session(ceremony)
    config = ceremony.yaml.read_text()
    for rotates, links in children:
        ceremony.yaml.write_text(config + (ROTATE if rotates else ""))
        session(ceremony.yaml, *links)
    ceremony.yaml.write_text(config + (ROTATE if last_rotates else ""))
    rb = core.Runtime.init(str(ceremony.yaml))
    assert backups(ceremony) == left
    assert b"V1" in ceremony.main_log.with_name(left[-1]).read_bytes()
    linked = [v for _, links in children for v in links]
    want = sorted(["V0", "V1"] + linked)

    # Restored from its snapshot, and the cache that lived on from before.
    restored = rb.admin_cache()
    assert vaults(restored.state()) == want
    assert vaults(live.state()) == want
    # Then the new log, and nothing twice.
    rb.emit("info", "qz.vault.linked", link("V3"))
    for cache in (restored, live, rb.admin_cache()):
        assert vaults(cache.state()) == want + ["V3"]
        assert cache.at_offset == restored.at_offset
    # The replay reads the logs present only.
    present = [] if last_rotates or not children else children[-1][1]
    assert vaults(rb.admin_state()) == present + ["V3"]
    # A cache that went on into the new log reads no backup again: even a
    # damaged one changes nothing.
    for name in left:
        with open(ceremony.main_log.with_name(name), "ab") as f:
            f.write(b"\xff\n")
    assert vaults(rb.admin_cache().state()) == want + ["V3"]


def test_a_catch_up_that_failed_takes_the_moved_lines_at_its_retry(ceremony):
    rb, live = vault_session(ceremony)
    rotating(ceremony.yaml)
    rb = core.Runtime.init(str(ceremony.yaml))
    rb.emit("info", "qz.vault.linked", link("V2"))
    # A log the catch-up cannot read: it fails, and takes nothing.
    absorbed = ceremony.root / ".qz" / "admin" / "admin.ndjson"
    absorbed.write_bytes(b"\xff\n")
    with pytest.raises(ValueError, match="UTF-8"):
        live.refresh()
    absorbed.unlink()
    assert live.refresh() == 2
    assert vaults(live.state()) == ["V0", "V1", "V2"]


def test_a_cache_first_built_after_the_rotation_starts_from_the_logs_present(ceremony):
    rb, _ = vault_session(ceremony)
    for name in ("admin.lkv.json", "admin.lkv.json.fold"):
        (ceremony.root / ".qz" / "admin" / name).unlink(missing_ok=True)
    rotating(ceremony.yaml)
    rb = core.Runtime.init(str(ceremony.yaml))
    # Another device's line beside the main log: the cache made anew takes
    # it, and the one restored from what that one saved holds no line of a
    # backup or of the new main log to go on from.
    absorbed = ceremony.root / ".qz" / "admin" / "admin.ndjson"
    absorbed.write_text(admin_line(5, "qz.vault.linked", 1, h(6), link("QV"), Q))
    for _ in range(2):
        assert vaults(rb.admin_cache().state()) == vaults(rb.admin_state()) == ["QV"]
    rb.emit("info", "qz.vault.linked", link("V2"))
    assert vaults(rb.admin_cache().state()) == vaults(rb.admin_state()) == ["QV", "V2"]


def test_a_cache_save_killed_at_any_step_then_a_rotating_start_loses_nothing(ceremony, tmp_path_factory, tmp_path):
    # B's cache holds another device's line too (absorbed beside the main
    # log), so each save writes its fold note, then its snapshot.
    shim = build_shim(tmp_path_factory, "fault", FAULT_SHIM)
    rb, _ = vault_session(ceremony)
    absorbed = ceremony.root / ".qz" / "admin" / "admin.ndjson"
    absorbed.write_text(admin_line(5, "qz.vault.linked", 1, h(6), link("QV"), Q))
    rb.admin_cache()
    assert (ceremony.root / ".qz" / "admin" / "admin.lkv.json.fold").exists()
    rb.emit("info", "qz.vault.linked", link("V2"))
    pristine = tmp_path / "pristine"
    shutil.copytree(ceremony.root, pristine)

    def run(root: pathlib.Path, mode: int, at: int) -> str:
        shutil.copytree(pristine, root)
        env = dict(os.environ, LD_PRELOAD=shim)
        return subprocess.run([sys.executable, "-c", CACHE_CHILD, shim, str(root / "qz.yaml"), str(mode), str(at)],
                              env=env, capture_output=True, text=True, timeout=60).stdout

    counted = run(tmp_path / "count", COUNT, 0)
    assert counted.startswith("done"), counted
    steps = int(counted.split()[1])
    assert steps >= 6  # a note and a snapshot: each written, synced, renamed, its folder synced
    for at in range(1, steps + 1):
        # Each stop in a folder of its own: its rotating start is its
        # log's first in this process.
        root = tmp_path / f"killed-{at}"
        run(root, KILL, at)
        rotating(root / "qz.yaml")
        rt = core.Runtime.init(str(root / "qz.yaml"))
        assert b"V2" in (root / ".qz" / "logs" / "qz.ndjson.1").read_bytes(), at
        assert vaults(rt.admin_cache().state()) == ["QV", "V0", "V1", "V2"], at
