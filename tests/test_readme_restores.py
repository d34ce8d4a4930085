"""The README's restores and routes, run as it writes them: an installation
brought back into an empty folder from each backup kind, a HIBE group made
for a publisher, a HIBE member key minted for the group's path (and what a
key on another path does), the reader's configuration that routes run_id,
the search for a leaf that a killed call left on no roster, and what a
killed export leaves behind."""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import stat

import pytest

from qz._native import core, hibe, ryx

from conftest import did_of, put_secret
from readme_blocks import block, run
from test_admin_verbs import ct_of
from test_exchange_trust import R, order_lines, publisher_and_reader
from test_export_absorb import _admin_lines
from test_key_custody import needs_strace, traced

RESTORE = ("### Restoring into an empty folder", "\n- **")
KEPT = ("qz.yaml", "local.private", "index_master.key")


@pytest.fixture
def exchange(make_ceremony, tmp_path, monkeypatch):
    """A publishes "default" and "qz.agents" and wrote one line; reader B took its kits."""
    (a, ra), (b, rb) = publisher_and_reader(make_ceremony, tmp_path, monkeypatch)
    ra.emit("info", "order.created", {"a": 1, "x": "first"})
    return (a, ra), (b, rb)


def kept_copies(c, folder: pathlib.Path) -> pathlib.Path:
    folder.mkdir()
    for name in KEPT:
        shutil.copy2(c.yaml if name == "qz.yaml" else c.keys / name, folder / name)
    return folder


@pytest.mark.parametrize("kind, side", [
    ("full_keystore", "publisher"),
    ("project_seed", "publisher"),
    ("kit_bundle", "reader"),
])
def test_a_restore_into_an_empty_folder_runs_as_the_readme_writes_it(exchange, tmp_path, monkeypatch, kind, side):
    (a, ra), (b, rb) = exchange
    own, own_rt = (a, ra) if side == "publisher" else (b, rb)
    backup = str(tmp_path / f"{kind}.qzpkg")
    own_rt.export(backup, kind, **({} if kind == "kit_bundle" else {"confirm_includes_secrets": True}))
    kept = kept_copies(own, tmp_path / "kept")
    if kind == "project_seed":
        # The seed's own qz.yaml is the one restored, not a kept copy.
        with open(kept / "qz.yaml", "a") as f:
            f.write("# the kept copy\n")

    home = tmp_path / "restored"
    home.mkdir()
    monkeypatch.chdir(home)
    rt = run(block(*RESTORE), {"kept": kept, "backup": backup})["rt"]

    assert (home / "qz.yaml").read_bytes() == (own.yaml if kind == "project_seed" else kept / "qz.yaml").read_bytes()
    assert rt.did() == own.did
    keys = home / "keys"
    assert stat.S_IMODE(keys.stat().st_mode) == 0o700
    assert {stat.S_IMODE(p.stat().st_mode) for p in keys.iterdir()} == {0o600}
    # Every key the device had is back, byte for byte (its own records are
    # no key: no package carries them).
    names = [n for n in os.listdir(own.keys) if not n.endswith(".lock") and n != "own-records.jsonl"]
    assert {n: (keys / n).read_bytes() for n in names} == {n: (own.keys / n).read_bytes() for n in names}
    # A project seed left the start file beside the qz.yaml it wrote.
    assert len(list(home.glob("qz.yaml.previous.*"))) == (kind == "project_seed")
    # The restored device opens the line written before its backup.
    assert order_lines(rt, a.main_log) == [(1, "first", None)]

    if side == "publisher":
        # Its readers keep reading what it writes now: the same leaves, the same states.
        assert rt.admin_state()["recipients"] == []
        assert rt.absorb(ra.export(str(tmp_path / "a-admin.qzpkg"), "admin_log_snapshot"))["accepted_count"] > 0
        assert [(r["group"], r["leaf_index"], r["recipient_identity"]) for r in rt.admin_state()["recipients"]] == \
            [(r["group"], r["leaf_index"], r["recipient_identity"]) for r in ra.admin_state()["recipients"]]
        rt.emit("info", "order.created", {"a": 2, "x": "after"})
        assert order_lines(rb, rt.log_path()) == [(2, "after", None)]
    else:
        # The reader records its publisher again and reads what it writes now.
        assert [(e["group"], e["peer_identity"]) for e in rt.admin_state()["enrolments"]] == \
            [("default", a.did), ("qz.agents", a.did)]
        ra.emit("info", "order.created", {"a": 2, "x": "after"})
        assert order_lines(rt, a.main_log) == [(1, "first", None), (2, "after", None)]


def test_a_project_seed_restore_is_refused_where_the_logs_were_put_back_first(exchange, tmp_path, monkeypatch):
    (a, ra), _ = exchange
    backup = str(tmp_path / "seed.qzpkg")
    ra.export(backup, "project_seed", confirm_includes_secrets=True)
    kept = kept_copies(a, tmp_path / "kept")
    home = tmp_path / "restored"
    shutil.copytree(a.root / ".qz", home / ".qz")
    monkeypatch.chdir(home)
    with pytest.raises(AssertionError, match="^refusing to overwrite existing qz.yaml at qz.yaml: contents differ and "
                                             "the local log already contains entries$"):
        run(block(*RESTORE), {"kept": kept, "backup": backup})


@pytest.mark.parametrize("files, error, message", [
    (KEPT, ValueError, "ryx group default: no default.ryx.state and no default.ryx.mykit in keystore"),
    (("qz.yaml", "local.private"), OSError, "No such file or directory (os error 2)"),
])
def test_an_empty_folder_with_the_kept_files_alone_does_not_start(exchange, tmp_path, files, error, message):
    (a, _), _ = exchange
    kept = kept_copies(a, tmp_path / "kept")
    home = tmp_path / "restored"
    (home / "keys").mkdir(parents=True)
    for name in files:
        shutil.copy2(kept / name, home / name if name == "qz.yaml" else home / "keys" / name)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        core.Runtime.init(str(home / "qz.yaml"))


HIBE = "public_fields: [run_id]\ngroups:\n  hp:\n    cipher: hibe\n    fields: [x]\n"


def hibe_lines(rt, log) -> list:
    return [(e.get("x"), e.get("_hidden_groups")) for e in rt.read(str(log)) if e["event_type"] == "order.created"]


@pytest.mark.parametrize("key_path, member_idpath, reads_publisher, reads_own, publisher_reads", [
    (None, None, True, True, True),  # the README's key
    ("org", None, True, True, True),  # a parent path, the group's idpath kept
    ("org/sec/m", None, False, False, True),  # a child path, the group's idpath kept
    ("org/ops", None, False, False, True),  # an unrelated path, the group's idpath kept
    ("org", "org", False, True, False),  # a parent path, in the member's idpath too
    ("org/sec/m", "org/sec/m", False, True, False),  # a child path, in the member's idpath too
], ids=["as written", "parent key", "child key", "unrelated key", "parent key and idpath", "child key and idpath"])
def test_a_hibe_member_key_opens_the_group_only_on_its_path(make_ceremony, monkeypatch, key_path, member_idpath,
                                                            reads_publisher, reads_own, publisher_reads):
    p, m = make_ceremony(bytes([0x21]) * 32), make_ceremony(bytes([0x22]) * 32)
    mpk, msk = hibe.setup(3)
    for name, data in (("hp.hibe.mpk", mpk), ("hp.hibe.msk", msk), ("hp.hibe.idpath", b"org/sec")):
        put_secret(p.keys / name, data)
    rp = p.init(HIBE)
    rp.emit("info", "order.created", {"x": "from p"})

    monkeypatch.chdir(p.root)
    run(block("- **HIBE groups across installations.**", "\n### "), {})
    for f in (p.root / "for-member").iterdir():
        assert stat.S_IMODE(f.stat().st_mode) == 0o600
        shutil.copy2(f, m.keys / f.name)
    assert (m.keys / "hp.hibe.idpath").read_bytes() == b"org/sec"
    if key_path:
        put_secret(m.keys / "hp.hibe.sk", hibe.keygen(mpk, msk, key_path))
    if member_idpath:
        put_secret(m.keys / "hp.hibe.idpath", member_idpath.encode())
    rm = m.init(HIBE)
    rm.emit("info", "order.created", {"x": "from m"})

    def seen(text, opened):
        return [(text, None)] if opened else [(None, ["hp"])]

    # Nothing raises either way: what a key does not open shows as a hidden group.
    assert hibe_lines(rm, p.main_log) == seen("from p", reads_publisher)
    assert hibe_lines(rm, m.main_log) == seen("from m", reads_own)
    assert hibe_lines(rp, m.main_log) == seen("from m", publisher_reads)


HIBE_GROUP = ("- **A HIBE group.**", "\n- **")


def test_a_hibe_group_made_as_the_readme_writes_it_is_written_read_and_backed_up(ceremony, tmp_path, monkeypatch):
    monkeypatch.chdir(ceremony.root)
    make = block(*HIBE_GROUP)
    run(make, {})
    files = {name: (ceremony.keys / name).read_bytes() for name in ("hp.hibe.mpk", "hp.hibe.msk", "hp.hibe.idpath",
                                                                    "hp.hibe.sk")}
    assert {stat.S_IMODE((ceremony.keys / name).stat().st_mode) for name in files} == {0o600}
    assert hibe.key_id_path(files["hp.hibe.sk"]) == files["hp.hibe.idpath"].decode() == "org/sec"
    # Run again, it replaces nothing.
    with pytest.raises(FileExistsError):
        run(make, {})
    assert {name: (ceremony.keys / name).read_bytes() for name in files} == files

    rt = ceremony.init("public_fields: [run_id]\n" + block(*HIBE_GROUP, "yaml") + "\n")
    line = json.loads(rt.emit("info", "order.created", {"x": "sealed"}))
    assert "x" not in line and "hp" in line
    assert hibe_lines(rt, ceremony.main_log) == [("sealed", None)]
    # Its own key lets it back up: the bundle carries the group's reader files.
    backup = str(tmp_path / "kits.qzpkg")
    rt.export(backup, "kit_bundle")
    assert sorted(core.qzpkg_read(backup)[1]) == ["body/hp.hibe.idpath", "body/hp.hibe.mpk", "body/hp.hibe.sk"]


def test_a_hibe_publisher_backs_up_and_restores_with_its_own_member_key(make_ceremony, tmp_path, monkeypatch):
    p = make_ceremony(bytes([0x21]) * 32)
    mpk, msk = hibe.setup(3)
    for name, data in (("hp.hibe.mpk", mpk), ("hp.hibe.msk", msk), ("hp.hibe.idpath", b"org/sec")):
        put_secret(p.keys / name, data)
    rp = p.init(HIBE)
    rp.emit("info", "order.created", {"x": "before"})
    backup = str(tmp_path / "full.qzpkg")
    with pytest.raises(ValueError, match="^kit_bundle: no reader kit material "):
        rp.export(backup, "full_keystore", confirm_includes_secrets=True)

    monkeypatch.chdir(p.root)
    run(block("- **HIBE groups across installations.**", "\n### "), {})
    shutil.copy2(p.root / "for-member" / "hp.hibe.sk", p.keys / "hp.hibe.sk")
    rp = p.init()
    rp.export(backup, "full_keystore", confirm_includes_secrets=True)
    kept = kept_copies(p, tmp_path / "kept")
    (tmp_path / "restored").mkdir()
    monkeypatch.chdir(tmp_path / "restored")
    rt = run(block(*RESTORE), {"kept": kept, "backup": backup})["rt"]
    assert hibe_lines(rt, p.main_log) == [("before", None)]
    rt.emit("info", "order.created", {"x": "after"})
    assert hibe_lines(rp, rt.log_path()) == [("after", None)]


def readers_configuration(did: str) -> str:
    """The README's reader qz.yaml, with this device's did:key where it writes "did:key:z6Mk..."."""
    text = block("The reader's `qz.yaml`", "Which call for what", "yaml")
    assert text.count("did:key:z6Mk...") == 1
    return text.replace("did:key:z6Mk...", did)


UNROUTED = ("public_fields: [run_id]", "public_fields: [service]")
READ_ONLY = ("groups: {}", "groups:\n  default:\n    cipher: ryx")


@pytest.mark.parametrize("changes, fields, refusal", [
    ((), {}, None),
    ((), {"service": "s"}, 'field "service" has no group route and is not in public_fields.'),
    ((UNROUTED,), {"service": "s"}, 'field "run_id" has no group route and is not in public_fields.'),
    ((READ_ONLY,), {}, None),
    ((UNROUTED, READ_ONLY), {"service": "s"},
     'group "default" can only be read on this device; its fields cannot be written: run_id'),
], ids=["as written", "another field", "run_id unrouted", "a group read only", "a group read only, unrouted"])
def test_every_event_carries_run_id_which_needs_a_route(ceremony, changes, fields, refusal):
    ceremony.add_ryx_group("default")
    (ceremony.keys / "default.ryx.state").unlink()  # this device only reads "default"
    text = readers_configuration(ceremony.did)
    for old, new in changes:
        assert text.count(old) == 1
        text = text.replace(old, new)
    ceremony.yaml.write_text(text)
    rt = core.Runtime.init(str(ceremony.yaml))
    if refusal is None:
        assert json.loads(rt.emit("info", "reader.checked", fields))["run_id"] == "r1"
    else:
        with pytest.raises(ValueError, match="^" + re.escape(refusal)):
            rt.emit("info", "reader.checked", fields)


def leaf_killed_before_its_record(state_file: pathlib.Path) -> bytes:
    """What a kill between storing a minted leaf and recording it leaves:
    the state one leaf further, no line. Answers the leaf's kit."""
    state = ryx.PublisherState.from_bytes(state_file.read_bytes())
    kit = state.mint()
    put_secret(state_file, state.to_bytes())
    return kit


def test_the_readme_finds_and_revokes_the_leaves_a_killed_call_left_on_no_roster(exchange, tmp_path, monkeypatch):
    (a, ra), (b, rb) = exchange
    listed = ra.add_recipient("default", str(tmp_path / "r.ryx.mykit"), did_of(R))
    revoked = ra.add_recipient("default", str(tmp_path / "s.ryx.mykit"), did_of(bytes([0x0F]) * 32))
    ra.revoke_recipient("default", revoked)
    lost = {g: leaf_killed_before_its_record(a.keys / f"{g}.ryx.state") for g in ("default", "qz.agents")}
    ra = a.init()
    roster = {g: sorted(r["leaf_index"] for r in ra.admin_state()["recipients"] if r["group"] == g) for g in lost}
    assert roster == {"default": [1, listed, revoked], "qz.agents": [1]}
    assert [ryx.kit_leaf(kit) for kit in lost.values()] == [4, 2]

    monkeypatch.chdir(a.root)
    revoke_lost = block("- **Record a leaf minted by a killed call.**", "\n- **")
    run(revoke_lost, {"rt": ra})
    assert {g: ryx.PublisherState.from_bytes((a.keys / f"{g}.ryx.state").read_bytes()).revoked_count
            for g in lost} == {"default": 2, "qz.agents": 1}
    # The lost kits open nothing new; the listed reader, the publisher itself and B still read.
    line = ra.emit("info", "order.created", {"a": 2, "x": "after"})
    with pytest.raises(ryx.NotEntitled):
        ryx.decrypt(lost["default"], ct_of(line))
    assert json.loads(ryx.decrypt((tmp_path / "r.ryx.mykit").read_bytes(), ct_of(line)))["x"] == "after"
    assert order_lines(ra, a.main_log)[-1] == order_lines(rb, a.main_log)[-1] == (2, "after", None)
    # Run again, it changes nothing.
    lines = _admin_lines(a)
    run(revoke_lost, {"rt": ra})
    assert _admin_lines(a) == lines


@needs_strace
@pytest.mark.parametrize("kind, mode", [
    ("kit_bundle", 0o600),
    ("full_keystore", 0o600),
    ("project_seed", 0o600),
    ("admin_log_snapshot", 0o644),
])
def test_an_export_killed_before_its_rename_leaves_its_temporary_file_beside_the_out_path(ceremony, tmp_path,
                                                                                          kind, mode):
    ceremony.add_ryx_group("default")
    ceremony.write_config()
    out = tmp_path / "out" / "k.qzpkg"
    out.parent.mkdir()
    options = {"confirm_includes_secrets": True} if kind in ("full_keystore", "project_seed") else {}
    status, _, _ = traced(str(ceremony.yaml), lambda rt: rt.export(str(out), kind, **options),
                          trace=["rename"], inject="rename:signal=KILL:when=1")
    assert os.WIFSIGNALED(status)
    [left] = list(out.parent.iterdir())
    assert re.fullmatch(r"\.k\.qzpkg\.tmp\.[1-9][0-9]*(\.[0-9a-f]{16})?", left.name), left.name
    # The temporary file has the package's own mode from its first byte.
    assert stat.S_IMODE(left.stat().st_mode) == mode
    assert ((ceremony.keys / "default.ryx.mykit").read_bytes() in left.read_bytes()) == (mode == 0o600)
    # The next export to that path takes it away.
    ceremony.init().export(str(out), kind, **options)
    assert sorted(p.name for p in out.parent.iterdir()) == ["k.qzpkg"]
    assert stat.S_IMODE(out.stat().st_mode) == mode
