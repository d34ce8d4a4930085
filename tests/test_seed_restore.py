"""A project seed or a full keystore restored into a fresh installation of
its device, stopped at any call that changes a file (killed, or the disk
full): the folder still starts a runtime, as it was or as restored, and a
retry of the absorb ends with the files, bytes and modes of a clean
restore."""

from __future__ import annotations

import itertools
import os
import re
import shutil
import stat

import pytest

from conftest import put_secret
from fault_injection import COUNT, ENOSPC, KILL, absorb_in_child, fault_shim  # noqa: F401 (a fixture)

A = b"\x5a" * 32
STAMP = re.compile(r"\.previous\.\d{8}T\d{6}Z")


def entries(root) -> list:
    """Every entry under `root` by its name there, backup stamps blanked."""
    return sorted((STAMP.sub(".previous.*", str(p.relative_to(root))), p) for p in root.rglob("*"))


def tree(root) -> list:
    """Every entry with its mode and bytes; a list, so that two backups of
    one file do not fold into one."""
    return [(n, p.lstat().st_mode, None if p.is_dir() else p.read_bytes()) for n, p in entries(root)]


@pytest.fixture(params=["project_seed", "full_keystore"])
def seed_and_fresh(request, make_ceremony, tmp_path):
    """A publisher's backup with two groups, and a fresh installation of the
    same device: its own qz.yaml without groups (which a project seed
    replaces) and an index key of its own, which the backup replaces."""
    a = make_ceremony(A)
    a.add_ryx_group("default")
    a.add_ryx_group("ops")
    ra = a.init("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n  ops:\n    cipher: ryx\n")
    ra.emit("info", "order.created", {"a": 1, "b": 2})
    package = str(tmp_path / "seed.qzpkg")
    ra.export(package, request.param, confirm_includes_secrets=True)
    fresh = make_ceremony(A)
    put_secret(fresh.keys / "index_master.key", b"\x17" * 32)
    fresh.init()
    return a, fresh, package, request.param


def test_a_restore_stopped_at_any_step_starts_and_completes_on_retry(fault_shim, seed_and_fresh, tmp_path):
    a, fresh, package, kind = seed_and_fresh
    pristine = tmp_path / "pristine"
    shutil.copytree(fresh.root, pristine, symlinks=True)
    old_yaml = fresh.yaml.read_bytes()
    new_yaml = a.yaml.read_bytes() if kind == "project_seed" else old_yaml

    counted = absorb_in_child(fault_shim, fresh, package, COUNT, 0)
    assert counted.stdout.startswith("done "), counted
    steps = int(counted.stdout.split()[1])
    assert steps > 0
    clean = tree(fresh.root)
    assert fresh.yaml.read_bytes() == new_yaml
    # The restored installation opens the publisher's lines (a full keystore
    # leaves the configuration without groups as it was).
    if kind == "project_seed":
        assert [(e["a"], e["b"]) for e in fresh.init().read(str(a.main_log))] == [(1, 2)]
    assert [n for n, _, _ in clean if ".previous." in n] == ["keys/index_master.key.previous.*"] + \
        (["qz.yaml.previous.*"] if kind == "project_seed" else [])

    for mode, at in itertools.product((KILL, ENOSPC), range(1, steps + 1)):
        shutil.rmtree(fresh.root)
        shutil.copytree(pristine, fresh.root, symlinks=True)
        stopped = absorb_in_child(fault_shim, fresh, package, mode, at, retry=False)
        if mode == KILL:
            assert stopped.returncode == -9, (at, stopped)
        else:
            # Out of space, the absorb raises with the configuration as it
            # was, and the write that failed left neither its temporary
            # file nor a backup that is a second name of the file it was to
            # replace.
            outcome = stopped.stdout.split()[0]
            assert (outcome, fresh.yaml.read_bytes()) == ("failed", old_yaml), (at, stopped)
            left = [(n, p.stat().st_nlink) for n, p in entries(fresh.root) if p.is_file()]
            assert [n for n, links in left if links > 1 or ".tmp." in n] == [], (at, left)
        # As it was, or as restored: never a mix that cannot start.
        assert fresh.yaml.read_bytes() in (old_yaml, new_yaml), (mode, at)
        rt = fresh.init()
        r = rt.absorb(package)
        assert r["legacy_status"] in ("enrolment_applied", "no_op"), (mode, at, r)
        fresh.init()
        assert tree(fresh.root) == clean, (mode, at)


def test_a_seed_over_a_configuration_with_another_name_backs_it_up_itself(make_ceremony, tmp_path):
    a = make_ceremony(A)
    a.add_ryx_group("default")
    a.init("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    package = str(tmp_path / "seed.qzpkg")
    a.init().export(package, "project_seed", confirm_includes_secrets=True)
    fresh = make_ceremony(A)
    rt = fresh.init()
    old = fresh.yaml.read_bytes()
    # The configuration has a second name elsewhere, and an older one's
    # backup lies beside it: that backup is no name of the file replaced.
    os.link(fresh.yaml, tmp_path / "qz.yaml.link")
    older = fresh.root / "qz.yaml.previous.20200101T000000Z"
    older.write_bytes(b"# an older configuration\n")

    assert rt.absorb(package)["legacy_status"] == "enrolment_applied"
    assert fresh.yaml.read_bytes() == a.yaml.read_bytes()
    backups = {p.name: p.read_bytes() for p in fresh.root.glob("qz.yaml.previous.*")}
    assert backups.pop(older.name) == b"# an older configuration\n"
    assert [(STAMP.sub(".previous.*", n), b) for n, b in backups.items()] == [("qz.yaml.previous.*", old)]
    # The configuration is one, not a secret.
    assert stat.S_IMODE(fresh.yaml.stat().st_mode) == 0o644
