"""Who can read, and who decides it: kit bundles sealed to their reader,
publisher keys that name someone, and publisher states that only move
forward (a state file put back or made elsewhere is not taken)."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from qz._native import core, hibe, ryx

from conftest import b58encode, put_secret

A, B, C = b"\x0a" * 32, b"\x0b" * 32, b"\x0c" * 32
CONFIG = ("public_fields: [run_id, a, group, leaf_index, recipient_identity, kit_sha256, cipher]\n"
          "groups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n")
# A did:key whose 32 bytes name no curve point (y = 2).
NOT_A_POINT = "did:key:z" + b58encode(b"\xed\x01\x02" + bytes(31))
BAD_DIDS = [
    ("did:web:agent", 'recipient sealing requires a did:key:z Ed25519 recipient DID; got "did:web:agent"'),
    ("did:key:z" + b58encode(b"\x12\x00" + bytes(32)),
     "recipient sealing requires an Ed25519 did:key recipient; got multicodec prefix [18, 0] for "
     '"did:key:z' + b58encode(b"\x12\x00" + bytes(32)) + '"'),
    (NOT_A_POINT, "recipient DID Ed25519 public key could not be converted to X25519"),
]


def files_of(folder: pathlib.Path) -> dict:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def refused(rt, folder: pathlib.Path, source, kind: str, reason: str) -> None:
    """A rejected receipt with exactly this reason, and nothing in the folder changed."""
    before, state = files_of(folder), rt.admin_state()
    r = rt.absorb(source)
    assert (r["kind"], r["legacy_status"], r["legacy_reason"], r["accepted_count"]) == (kind, "rejected", reason, 0)
    assert files_of(folder) == before and rt.admin_state() == state


def added_events(c) -> list:
    path = c.root / ".qz" / "admin" / "admin.ndjson"
    lines = path.read_text().splitlines() if path.exists() else []
    return [e for e in map(json.loads, lines) if e["event_type"] == "qz.recipient.added"]


@pytest.fixture
def publisher_and_readers(make_ceremony):
    a, b, c = make_ceremony(A), make_ceremony(B), make_ceremony(C)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    ra = a.init(CONFIG)
    ra.emit("info", "order.created", {"a": 1, "x": "secret"}, event_id="e-1")
    return (a, b, c), (ra, b.init(), c.init())


def test_an_agent_bundle_opens_only_for_its_agent(publisher_and_readers, tmp_path):
    (a, b, c), (ra, rb, rc) = publisher_and_readers
    out = tmp_path / "agent.qzpkg"
    ra.admin_add_agent_runtime(b.did, ["default"], str(out))
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["manifest.json", "body/encrypted.bin"]
    manifest, _ = core.qzpkg_read(str(out))
    assert [w["recipient_identity"] for w in manifest["state"]["body_encryption"]["recipient_wraps"]] == [b.did]
    assert os.stat(out).st_mode & 0o777 == 0o600

    refused(rc, c.root, str(out), "kit_bundle",
            f'recipient-sealed body unwrap failed: invalid configuration: sealed-box wrap is addressed to '
            f'["{b.did}"]; this runtime is "{c.did}". Refusing to attempt unwrap.')
    r = rb.absorb(str(out))
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 2)
    package = out.read_bytes()
    for g in ("default", "qz.agents"):
        kit = (b.keys / f"{g}.ryx.mykit").read_bytes()
        assert len(kit) == 1881 and kit not in package
    assert [(e["a"], e["x"]) for e in rb.read(str(a.main_log)) if e["event_type"] == "order.created"] == [(1, "secret")]


@pytest.mark.parametrize("did, message", BAD_DIDS)
def test_an_agent_that_cannot_be_sealed_to_gets_no_kit(publisher_and_readers, tmp_path, monkeypatch, did, message):
    (a, b, c), (ra, rb, rc) = publisher_and_readers
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    keys, events = files_of(a.keys), added_events(a)
    with pytest.raises(ValueError) as e:
        ra.admin_add_agent_runtime(did, ["default"], str(tmp_path / "agent.qzpkg"))
    assert str(e.value) == message
    assert files_of(a.keys) == keys and added_events(a) == events
    assert not (tmp_path / "agent.qzpkg").exists() and list((tmp_path / "tmp").iterdir()) == []


def tree_of(folder: pathlib.Path) -> dict:
    """Every entry under `folder`: a file's bytes, a folder as "dir"."""
    return {str(p.relative_to(folder)): "dir" if p.is_dir() else p.read_bytes() for p in sorted(folder.rglob("*"))}


def agent_leaves(rt, did: str) -> dict:
    return {g: [e["leaf_index"] for e in rt.recipients(g, True) if e["recipient_identity"] == did]
            for g in ("default", "qz.agents")}


@pytest.fixture
def agent_publisher(make_ceremony, tmp_path, monkeypatch):
    """A publishes "default" and "qz.agents", reads "other" through a kit
    only and holds the public files of a HIBE group "hp"."""
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("default", "qz.agents", "other"):
        a.add_ryx_group(g)
    (a.keys / "other.ryx.state").unlink()
    mpk, _ = hibe.setup(2)
    (a.keys / "hp.hibe.mpk").write_bytes(mpk)
    (a.keys / "hp.hibe.idpath").write_bytes(b"org/a")
    ra = a.init(CONFIG + "  other:\n    cipher: ryx\n  hp:\n    cipher: hibe\n")
    ra.emit("info", "order.created", {"a": 1, "x": "secret"}, event_id="e-1")
    return a, b, ra


def _under_a_file(tmp_path):
    (tmp_path / "file").write_bytes(b"mine")
    return tmp_path / "file" / "agent.qzpkg"


def _a_folder(tmp_path):
    (tmp_path / "agent.qzpkg").mkdir()
    return tmp_path / "agent.qzpkg"


@pytest.mark.parametrize("groups, did, out, error, message", [
    (["default"], None, _under_a_file, OSError, "File exists"),
    (["default"], None, _a_folder, OSError, "Is a directory"),
    (["default", "hp"], None, None, ValueError,
     'admin_add_recipient: group "hp" is not a ryx publisher group in this runtime'),
    (["default", "other"], None, None, ValueError,
     'admin_add_recipient: group "other" is not a ryx publisher group in this runtime'),
    (["default", "nope"], None, None, ValueError, 'group "nope" is not declared'),
    (["default"], "did:web:agent", None, ValueError, "requires a did:key:z Ed25519 recipient DID"),
], ids=["out path under a file", "out path a folder", "hibe group", "group not published here", "undeclared group",
        "bad did"])
def test_a_failing_agent_enrolment_changes_nothing(agent_publisher, tmp_path, groups, did, out, error, message):
    a, b, ra = agent_publisher
    out_path = out(tmp_path) if out else tmp_path / "agent.qzpkg"
    before, roster = tree_of(tmp_path), agent_leaves(ra, b.did)
    with pytest.raises(error, match=message):
        ra.admin_add_agent_runtime(did or b.did, groups, str(out_path))
    # States, kits, logs, the out path and the staging folder: as they were.
    assert tree_of(tmp_path) == before and agent_leaves(ra, b.did) == roster == {"default": [], "qz.agents": []}

    # The retry mints exactly one leaf per group: the failed call used none.
    ra.admin_add_agent_runtime(b.did, ["default"], str(tmp_path / "ok.qzpkg"))
    assert agent_leaves(ra, b.did) == {"default": [1], "qz.agents": [1]}
    assert a.init().add_recipient("default", str(tmp_path / "next.ryx.mykit")) == 2


def test_an_agent_enrolment_failing_after_its_states_are_stored_keeps_them(agent_publisher, tmp_path):
    a, b, ra = agent_publisher
    # The admin log cannot take the added events: the states are stored by then.
    admin = a.root / ".qz" / "admin" / "admin.ndjson"
    aside = tmp_path / "admin.ndjson"
    admin.rename(aside)
    admin.mkdir()
    out = tmp_path / "agent.qzpkg"
    with pytest.raises(OSError) as e:
        ra.admin_add_agent_runtime(b.did, ["default"], str(out))
    assert str(e.value).startswith(
        f'admin_add_agent_runtime: no package was written at "{out}", but these leaves stay issued to "{b.did}" '
        '(revoke them with revoke_recipient): group "default" leaf 1, group "qz.agents" leaf 1; cause: I/O error: ')
    assert sorted(os.listdir(tmp_path)) == ["admin.ndjson", "c0", "c1", "tmp"]  # no package, no temporary file
    admin.rmdir()
    aside.rename(admin)
    # The leaves stay used, in this runtime and in a new one alike.
    ra.admin_add_agent_runtime(b.did, ["default"], str(out))
    assert agent_leaves(ra, b.did) == {"default": [2], "qz.agents": [2]}
    assert a.init().add_recipient("default", str(tmp_path / "next.ryx.mykit")) == 3


def test_an_agent_enrolment_whose_records_would_not_fit_changes_nothing(agent_publisher, tmp_path, monkeypatch):
    a, b, ra = agent_publisher
    # Every line carries the run id: with one of 1 MiB, no "qz.recipient.added"
    # line fits an admin-log snapshot.
    monkeypatch.setenv("QZ_RUN_ID", "r" * (1 << 20))
    rt = a.init()
    before = tree_of(tmp_path)
    with pytest.raises(ValueError) as e:
        rt.admin_add_agent_runtime(b.did, ["default"], str(tmp_path / "agent.qzpkg"))
    assert str(e.value) == ('event "qz.recipient.added" would be written as a line longer than 1048576 bytes, which '
                            'an admin-log snapshot cannot carry')
    assert tree_of(tmp_path) == before
    assert ra.admin_add_agent_runtime(b.did, ["default"], str(tmp_path / "agent.qzpkg"))
    assert agent_leaves(ra, b.did) == {"default": [1], "qz.agents": [1]}


def minted_next(state: bytes) -> bytes:
    """The kit the next mint of this state hands out (kits derive from the
    state: the same leaf always gives the same bytes)."""
    return ryx.PublisherState.from_bytes(state).mint()


def test_an_agent_enrolment_writes_no_kit_outside_the_keystore(agent_publisher, tmp_path, monkeypatch):
    a, b, ra = agent_publisher
    # A temporary folder that cannot be used: nothing needs one.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "no such folder"))
    states = {g: (a.keys / f"{g}.ryx.state").read_bytes() for g in ("default", "qz.agents")}
    out = tmp_path / "agent.qzpkg"
    ra.admin_add_agent_runtime(b.did, ["default"], str(out))
    kits = {g: minted_next(state) for g, state in states.items()}
    # The package: the same members and manifest as one exported from kit
    # files, sealed to the agent.
    manifest, body = core.qzpkg_read(str(out))
    assert list(body) == ["body/encrypted.bin"] and manifest["recipient_identity"] == b.did
    assert {k: v for k, v in manifest["state"].items() if k != "body_encryption"} == {
        "kits": [{"name": f"{g}.ryx.mykit", "sha256": "sha256:" + hashlib.sha256(kits[g]).hexdigest(),
                  "bytes": len(kits[g])} for g in ("default", "qz.agents")],
        "kind": "readers-only"}
    assert (manifest["kind"], manifest["scope"]) == ("kit_bundle", "kit_bundle")
    # Laid out as a kit bundle exported from the keystore's files.
    exported = tmp_path / "exported.qzpkg"
    ra.export(str(exported), "kit_bundle", to_did=b.did, groups=["default", "qz.agents"])
    reference, _ = core.qzpkg_read(str(exported))
    assert list(manifest) == list(reference) and list(manifest["state"]) == list(reference["state"])
    with zipfile.ZipFile(out) as z, zipfile.ZipFile(exported) as r:
        assert z.namelist() == r.namelist()
    rb = b.init()
    assert rb.absorb(str(out))["accepted_count"] == 2
    assert {g: (b.keys / f"{g}.ryx.mykit").read_bytes() for g in kits} == kits
    # Nowhere else: not in A's folders, not beside the package.
    found = [str(p) for p in tmp_path.rglob("*") if p.is_file() and not p.is_relative_to(b.keys)
             and any(k in p.read_bytes() for k in kits.values())]
    assert found == []


# ---- killed at every step ---------------------------------------------------

STRACE = shutil.which("strace")
# The system calls by which a call changes what is on disk (a file it creates
# and leaves empty is seen at the next of them): a kill on entering each in
# turn stops the call at every point where its files differ.
WRITES = ["write", "pwrite64", "writev", "rename", "renameat", "renameat2", "fsync", "fdatasync", "unlink", "unlinkat",
          "mkdir", "mkdirat", "ftruncate", "link", "linkat", "symlink", "fchmod"]


def traced(yaml: str, call, *, trace, inject=None) -> tuple[int, list, str]:
    """Runs `call(runtime)` in a forked child that starts a runtime of `yaml`
    first, under strace attached only then (so only the call's own system
    calls are counted and tampered with). Answers the child's wait status,
    the traced system call names in order and what the child reported."""
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    said_r, said_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            for fd in (ready_r, go_w, said_r):
                os.close(fd)
            rt = core.Runtime.init(yaml)
            os.write(ready_w, b"r")
            os.read(go_r, 1)
            try:
                call(rt)
                said = "ok"
            except Exception as e:  # reported to the parent
                said = f"{type(e).__name__}: {e}"
            os.write(said_w, said.encode()[:60000])
        finally:
            os._exit(0)
    for fd in (ready_w, go_r, said_w):
        os.close(fd)
    log = f"/tmp/qz-strace-{os.getpid()}-{pid}.log"
    try:
        assert os.read(ready_r, 1) == b"r"
        args = [STRACE, "-f", "-p", str(pid), "-o", log, "-e", "trace=" + ",".join(trace)]
        if inject:
            args += ["-e", "inject=" + inject]
        tracer = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
        assert "attached" in tracer.stderr.readline()
        os.write(go_w, b"g")
        _, status = os.waitpid(pid, 0)
        tracer.wait(timeout=60)
        said = b""
        while chunk := os.read(said_r, 65536):
            said += chunk
        with open(log) as f:
            names = [m.group(1) for line in f if "resumed>" not in line
                     and (m := re.match(r"(?:\d+ +)?(\w+)\(", line))]
        return status, names, said.decode()
    finally:
        for fd in (ready_r, go_w, said_r):
            os.close(fd)
        if os.path.exists(log):
            os.unlink(log)


needs_strace = pytest.mark.skipif(STRACE is None, reason="needs strace to stop a process at a system call")


def restore(world: pathlib.Path, saved: pathlib.Path) -> None:
    shutil.rmtree(world)
    shutil.copytree(saved, world, symlinks=True)


@needs_strace
def test_an_agent_enrolment_killed_at_any_step_leaves_no_kit_and_a_retry_completes(make_ceremony, tmp_path,
                                                                                   monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    a, b = make_ceremony(A), make_ceremony(B)
    for g in ("default", "qz.agents"):
        a.add_ryx_group(g)
    a.write_config(CONFIG)
    b.write_config()
    out = tmp_path / "out" / "agent.qzpkg"
    kits = [minted_next((a.keys / f"{g}.ryx.state").read_bytes()) for g in ("default", "qz.agents")]
    saved = tmp_path.parent / (tmp_path.name + "-saved")
    shutil.copytree(tmp_path, saved, symlinks=True)

    def enrol(rt):
        rt.admin_add_agent_runtime(b.did, ["default"], str(out))

    status, steps, said = traced(str(a.yaml), enrol, trace=WRITES)
    assert os.WIFEXITED(status) and said == "ok", said
    assert len(steps) > 10
    seen = {}
    for step in steps:
        seen[step] = seen.get(step, 0) + 1
        restore(tmp_path, saved)
        status, _, said = traced(str(a.yaml), enrol, trace=[step], inject=f"{step}:signal=KILL:when={seen[step]}")
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9, (step, seen[step], said)
        # No file anywhere holds a minted kit: not beside the package, not
        # in a temporary folder, not in the keystore.
        leaked = [str(p) for p in tmp_path.rglob("*") if p.is_file() and any(k in p.read_bytes() for k in kits)]
        assert leaked == [], (step, seen[step])
        # The retry completes, and the agent reads.
        ra = a.init()
        ra.admin_add_agent_runtime(b.did, ["default"], str(out))
        ra.emit("info", "order.created", {"a": 1, "x": "secret"}, event_id="e-2")
        rb = b.init()
        assert rb.absorb(str(out))["accepted_count"] == 2
        assert [e["x"] for e in rb.read(str(a.main_log)) if e["event_id"] == "e-2"] == ["secret"]
        # What a killed writer left for the next write to remove is gone.
        assert [str(p) for p in tmp_path.rglob("*") if ".tmp." in p.name] == [], (step, seen[step])
    shutil.rmtree(saved)


@needs_strace
def test_an_agent_enrolment_failing_between_its_states_records_the_stored_leaf(agent_publisher, tmp_path):
    a, b, ra = agent_publisher
    out = tmp_path / "agent.qzpkg"
    # The states are stored by a rename each, the package takes its name by
    # one: the second rename of the call is the second state's.
    status, names, said = traced(str(a.yaml), lambda rt: rt.admin_add_agent_runtime(b.did, ["default"], str(out)),
                                 trace=["rename", "renameat", "renameat2"], inject="rename,renameat,renameat2:error=EIO:when=2")
    assert os.WIFEXITED(status)
    assert said.startswith(
        f'OSError: admin_add_agent_runtime: no package was written at "{out}", but these leaves stay issued to '
        f'"{b.did}" (revoke them with revoke_recipient): group "default" leaf 1; cause: '), said
    assert not out.exists()
    # The stored leaf is on the roster, with the agent's DID, for revocation.
    rt = a.init()
    assert agent_leaves(rt, b.did) == {"default": [1], "qz.agents": []}
    assert [(e["group"], e["leaf_index"], e["recipient_identity"]) for e in added_events(a)] == [("default", 1, b.did)]
    rt.admin_add_agent_runtime(b.did, ["default"], str(out))
    assert agent_leaves(rt, b.did) == {"default": [1, 2], "qz.agents": [1]}


def test_exported_kit_bundles_are_sealed_to_another_device(publisher_and_readers, tmp_path):
    (a, b, c), (ra, rb, rc) = publisher_and_readers
    kit = (a.keys / "default.ryx.mykit").read_bytes()
    sealed = tmp_path / "sealed.qzpkg"
    ra.export(str(sealed), "kit_bundle", to_did=b.did, groups=["default"])
    assert list(core.qzpkg_read(str(sealed))[1]) == ["body/encrypted.bin"] and kit not in sealed.read_bytes()
    refused(rc, c.root, str(sealed), "kit_bundle",
            f'recipient-sealed body unwrap failed: invalid configuration: sealed-box wrap is addressed to '
            f'["{b.did}"]; this runtime is "{c.did}". Refusing to attempt unwrap.')
    assert rb.absorb(str(sealed))["accepted_count"] == 1
    assert (b.keys / "default.ryx.mykit").read_bytes() == kit

    # Kept by this device (no addressee, or itself): a private backup in clear.
    for to_did in (None, a.did):
        backup = tmp_path / "backup.qzpkg"
        ra.export(str(backup), "kit_bundle", to_did=to_did, groups=["default"])
        manifest, body = core.qzpkg_read(str(backup))
        assert body == {"body/default.ryx.mykit": kit} and "body_encryption" not in manifest["state"]
        assert os.stat(backup).st_mode & 0o777 == 0o600

    for did, message in BAD_DIDS[:2]:
        with pytest.raises(ValueError) as e:
            ra.export(str(tmp_path / "bad.qzpkg"), "kit_bundle", to_did=did)
        assert str(e.value) == message
        assert not (tmp_path / "bad.qzpkg").exists()


def test_a_publisher_key_of_small_order_vouches_for_nothing(make_ceremony, tmp_path):
    b = make_ceremony(B)
    rb = b.init()
    # The identity point as key: R = identity, S = 0 satisfies the
    # verification equation for any content.
    weak = "did:key:z" + b58encode(b"\xed\x01\x01" + bytes(31))
    kit = ryx.PublisherState().mint()
    kits = [{"name": "default.ryx.mykit", "sha256": "sha256:" + hashlib.sha256(kit).hexdigest(), "bytes": len(kit)}]
    m = {"kind": "kit_bundle", "version": 1, "publisher_identity": weak, "ceremony_id": "c1",
         "as_of": "2026-03-04T05:06:07.890+00:00", "scope": "kit_bundle", "clock": {}, "event_count": 0,
         "recipient_identity": b.did, "state": {"kits": kits, "kind": "readers-only"},
         "manifest_signature_b64": base64.b64encode(b"\x01" + bytes(63)).decode()}
    out = str(tmp_path / "forged.qzpkg")
    core.qzpkg_write(out, m, {"body/default.ryx.mykit": kit})
    assert core.manifest_verify_signature(m) is False
    refused(rb, b.root, out, "kit_bundle",
            f'manifest signature does not verify against publisher_identity "{weak}": malformed qzpkg manifest '
            f'publisher_identity data: manifest signing key has small order or lies outside the prime-order subgroup')


# ---- publisher states move forward only -------------------------------------

READER_CONFIG = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"


def opens(kit: bytes, line: bytes) -> bool:
    ct = base64.b64decode(json.loads(line)["default"]["ciphertext"])
    try:
        ryx.decrypt(kit, ct)
        return True
    except ryx.NotEntitled:
        return False


def rename_over(path: pathlib.Path, data: bytes) -> None:
    put_secret(path.with_name(path.name + ".new"), data)
    os.replace(path.with_name(path.name + ".new"), path)


@pytest.fixture
def revoked_reader(ceremony, tmp_path):
    """A publisher runtime whose reader at leaf 1 was revoked; the state files
    before and after the revocation."""
    own = ceremony.add_ryx_group("default")
    rt = ceremony.init(READER_CONFIG)
    reader = tmp_path / "reader.ryx.mykit"
    assert rt.add_recipient("default", str(reader)) == 1
    state = ceremony.keys / "default.ryx.state"
    before = state.read_bytes()
    rt.revoke_recipient("default", 1)
    return ceremony, rt, own, reader.read_bytes(), before, state.read_bytes()


def test_an_older_full_keystore_does_not_bring_back_a_revoked_reader(revoked_reader, tmp_path):
    c, rt, own, reader, before, after = revoked_reader
    state = c.keys / "default.ryx.state"
    # A full keystore exported while the reader was still active.
    rename_over(state, before)
    old = str(tmp_path / "old.qzpkg")
    rt.export(old, "full_keystore", confirm_includes_secrets=True)
    rename_over(state, after)

    refused(rt, c.root, old, "full_keystore",
            'full_keystore may not install "default.ryx.state": it does not descend from the installed state')
    for runtime in (rt, core.Runtime.init(str(c.yaml))):
        line = runtime.emit("info", "a.b", {"x": 1})
        assert opens(own, line) and not opens(reader, line)
    assert rt.add_recipient("default", str(tmp_path / "next.ryx.mykit")) == 2


def test_a_state_file_put_back_or_made_elsewhere_is_not_taken(revoked_reader, tmp_path):
    c, rt, own, reader, before, after = revoked_reader
    state = c.keys / "default.ryx.state"
    stranger = ryx.PublisherState()
    stranger_kit = stranger.mint()
    for planted, outsider in ((before, reader), (stranger.to_bytes(), stranger_kit)):
        rename_over(state, planted)
        line = rt.emit("info", "a.b", {"x": 1})
        assert opens(own, line) and not opens(outsider, line) and not opens(reader, line)
        kit = tmp_path / "k.ryx.mykit"
        for verb in (lambda: rt.add_recipient("default", str(kit)), lambda: rt.revoke_recipient("default", 0)):
            with pytest.raises(ValueError, match='^keystore state for group "default" does not descend from the '
                                                 'state this runtime loaded$'):
                verb()
        assert state.read_bytes() == planted and not kit.exists() and rt.revoked_count("default") == 1
        rename_over(state, after)


def test_newer_states_are_still_taken(revoked_reader, tmp_path):
    c, rt, own, reader, before, after = revoked_reader
    state = c.keys / "default.ryx.state"
    # Another runtime of this keystore adds a reader: the next line covers it.
    other = core.Runtime.init(str(c.yaml))
    fresh = tmp_path / "fresh.ryx.mykit"
    assert other.add_recipient("default", str(fresh)) == 2
    assert opens(fresh.read_bytes(), rt.emit("info", "a.b", {"x": 1}))

    # A rotation: the next line is for the new epoch's readers only.
    outcome = ryx.PublisherState.from_bytes(state.read_bytes()).rotate()
    active = outcome.active
    new_kit = active.mint()
    rename_over(state, active.to_bytes())
    line = rt.emit("info", "a.b", {"x": 2})
    assert opens(new_kit, line) and not opens(fresh.read_bytes(), line)
    assert rt.add_recipient("default", str(tmp_path / "n.ryx.mykit")) == 1
