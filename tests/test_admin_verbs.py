"""The recipient verbs of Runtime: kits and publisher states checked against
the independent ryx model, the admin events, revocation as readers see it,
several runtimes on one keystore, and the errors."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re

import pytest

from qz._native import core, ryx

from conftest import put_secret
from ryx_model import kit_bytes, state_bytes

SEED = b"\x42" * 32
KIT1_SHA = "8a6957176e59bce6ddea9550230ab7367da86a00e66d4937a8c09dc86a5fb6ac"
KIT2_SHA = "b64287b9e03b32dbca51d671b59ba0c740260e0b115f7181633d3fe63822c588"
REVOKED_STATE_SHA = "09a27d92f29213ed16cd0db384bc6061fe8c9927a28de33730838661ee5484fb"
HEADER = ["device_identity", "timestamp", "event_id", "event_type", "level", "sequence", "prev_hash", "row_hash",
          "signature"]
PUBLIC = "public_fields: [run_id, group, leaf_index, recipient_identity, kit_sha256, cipher]\n"
GROUPS = "groups:\n  default:\n    cipher: ryx\n  other:\n    cipher: ryx\n"
KIT_NAME_HEAD = (
    "admin_add_recipient: out_kit_path basename must end with '.ryx.mykit' (e.g. \"{g}\".ryx.mykit, or "
    "\"{g}\"_alt.ryx.mykit for a second kit in the same group), got {name}. "
)


def setup_keystore(c, *, next_leaf: int = 1) -> None:
    """Group "default" from the fixed seed with the device's own kit (leaf 0);
    "other" is read through a kit only (configured, not a publisher group)."""
    put_secret(c.keys / "default.ryx.mykit", kit_bytes(SEED, 0))
    put_secret(c.keys / "default.ryx.state", state_bytes(SEED, next_leaf, range(next_leaf), []))
    c.add_ryx_group("other")
    (c.keys / "other.ryx.state").unlink()


@pytest.fixture
def public_rt(ceremony):
    setup_keystore(ceremony)
    return ceremony, ceremony.init(PUBLIC + GROUPS)


@pytest.fixture
def private_rt(ceremony):
    setup_keystore(ceremony)
    return ceremony, ceremony.init("public_fields: [run_id]\n" + GROUPS)


def admin_log(c):
    return c.root / ".qz" / "admin" / "admin.ndjson"


def events(c, prefix="qz.recipient."):
    lines = admin_log(c).read_text().splitlines() if admin_log(c).exists() else []
    return [e for e in map(json.loads, lines) if e["event_type"].startswith(prefix)]


def sha(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def ct_of(line: bytes | dict) -> bytes:
    v = json.loads(line) if isinstance(line, bytes) else line
    return base64.b64decode(v["default"]["ciphertext"])


def test_kits_state_and_events_match_the_model(public_rt, tmp_path):
    c, rt = public_rt
    k1, k2 = tmp_path / "kits" / "alice.ryx.mykit", tmp_path / "kits" / "bob.ryx.mykit"
    assert rt.add_recipient("default", str(k1), "did:key:zAlice") == 1
    assert rt.add_recipient(group="default", out_path=str(k2)) == 2
    for path, leaf, digest in ((k1, 1, KIT1_SHA), (k2, 2, KIT2_SHA)):
        assert path.read_bytes() == kit_bytes(SEED, leaf)
        assert len(path.read_bytes()) == 1881 and sha(path) == digest
        assert os.stat(path).st_mode & 0o777 == 0o600
    assert rt.revoked_count("default") == 0

    assert rt.revoke_recipient("default", 1) is None
    state = c.keys / "default.ryx.state"
    assert state.read_bytes() == state_bytes(SEED, 3, [0, 2], [1])
    assert sha(state) == REVOKED_STATE_SHA and os.stat(state).st_mode & 0o777 == 0o600
    assert rt.revoked_count("default") == 1

    added, _, revoked = events(c)
    for e in (added, revoked):
        assert e["level"] == "info" and len(e["signature"]) == 86
    assert list(added)[len(HEADER):] == ["group", "leaf_index", "recipient_identity", "kit_sha256", "cipher", "run_id"]
    assert [added[k] for k in ("group", "leaf_index", "recipient_identity", "kit_sha256", "cipher")] == [
        "default", 1, "did:key:zAlice", "sha256:" + KIT1_SHA, "ryx"]
    assert events(c)[1]["kit_sha256"] == "sha256:" + KIT2_SHA and events(c)[1]["recipient_identity"] is None
    assert list(revoked)[len(HEADER):] == ["group", "leaf_index", "recipient_identity", "run_id"]
    assert (revoked["event_type"], revoked["leaf_index"], revoked["recipient_identity"]) == (
        "qz.recipient.revoked", 1, None)
    assert all(e["_valid"] == {"signature": True, "row_hash": True, "chain": True}
               for e in rt.read_with_verify(str(admin_log(c))))


def test_private_event_opens_with_the_own_kit(private_rt, tmp_path):
    c, rt = private_rt
    rt.add_recipient("default", str(tmp_path / "a.ryx.mykit"))
    (added,) = events(c)
    assert list(added)[len(HEADER):] == ["run_id", "default"]
    assert ryx.decrypt(kit_bytes(SEED, 0), ct_of(added)) == (
        b'{"cipher":"ryx","group":"default","kit_sha256":"sha256:' + KIT1_SHA.encode()
        + b'","leaf_index":1,"recipient_identity":null}')


def test_revocation_holds_for_every_later_line(private_rt, tmp_path):
    c, rt = private_rt
    other = core.Runtime.init(str(c.yaml))  # the same keystore, started before the revocation
    kit1, kit2 = tmp_path / "one.ryx.mykit", tmp_path / "two.ryx.mykit"
    rt.add_recipient("default", str(kit1))
    rt.add_recipient("default", str(kit2))
    before = [rt.emit("info", "a.b", {"x": 1}), other.emit("info", "a.b", {"x": 2})]
    rt.revoke_recipient("default", 1)
    after = [rt.emit("info", "a.b", {"x": 3}), other.emit("info", "a.b", {"x": 4}),
             core.Runtime.init(str(c.yaml)).emit("info", "a.b", {"x": 5})]  # after a restart too
    for line in before:
        assert json.loads(ryx.decrypt(kit1.read_bytes(), ct_of(line)))["x"] in (1, 2)
    for line in after:
        with pytest.raises(ryx.NotEntitled):
            ryx.decrypt(kit1.read_bytes(), ct_of(line))
        assert ryx.decrypt(kit2.read_bytes(), ct_of(line))
    # The runtime still reads all of them with its own kit.
    assert [e["x"] for e in rt.read() if "x" in e] == [1, 2, 3, 4, 5]
    assert other.revoked_count("default") == 1


def test_many_runtimes_share_one_keystore(private_rt, tmp_path):
    c, first = private_rt
    runtimes = [first] + [core.Runtime.init(str(c.yaml)) for _ in range(2)]
    leaves = []
    for i in range(9):
        rt = runtimes[i % 3]
        leaf = rt.add_recipient("default", str(tmp_path / f"k{i}.ryx.mykit"), f"did:key:z{i}")
        assert (tmp_path / f"k{i}.ryx.mykit").read_bytes() == kit_bytes(SEED, leaf)
        leaves.append(leaf)
    assert leaves == list(range(1, 10))
    # Revocations made by different runtimes all stay.
    for leaf, rt in zip((2, 5, 7), runtimes):
        rt.revoke_recipient("default", leaf)
    issued = [x for x in range(10) if x not in (2, 5, 7)]
    assert (c.keys / "default.ryx.state").read_bytes() == state_bytes(SEED, 10, issued, [2, 5, 7])
    assert runtimes[2].revoke_recipient("default", 2) is None
    assert runtimes[2].revoked_count("default") == 3


@pytest.mark.parametrize("path, shown", [
    ("alice.kit", '"alice.kit"'), (".ryx.mykit", '".ryx.mykit"'), ("", '""'), ("/", '""'), ("x/..", '""'),
    ("a.RYX.MYKIT", '"a.RYX.MYKIT"'),
])
def test_kit_names(public_rt, path, shown):
    c, rt = public_rt
    state = (c.keys / "default.ryx.state").read_bytes()
    for group in ("default", "nope"):  # the name is checked before the group
        with pytest.raises(ValueError) as e:
            rt.add_recipient(group, path)
        text = str(e.value)
        assert text.startswith(KIT_NAME_HEAD.format(g=group, name=shown)), text
        assert "admin_add_agent_runtime" in text
    assert (c.keys / "default.ryx.state").read_bytes() == state and events(c) == []


def test_errors(public_rt, tmp_path):
    c, rt = public_rt
    kit = str(tmp_path / "k.ryx.mykit")
    cases = [
        (lambda: rt.add_recipient("other", kit), ValueError,
         'admin_add_recipient: group "other" is not a ryx publisher group in this runtime'),
        (lambda: rt.revoke_recipient("other", 1), ValueError,
         'admin_revoke_recipient: group "other" is not a ryx publisher group'),
        (lambda: rt.revoked_count("nope"), ValueError, 'admin_revoked_count: group "nope" is not a ryx publisher group'),
        (lambda: rt.revoke_recipient("default", 300), ValueError,
         'admin_revoke_recipient: leaf 300 of group "default" is outside the tree (0..255)'),
        (lambda: rt.revoke_recipient("default", -1), OverflowError,
         "Runtime.revoke_recipient() argument 'leaf_index' is out of range (0 to 18446744073709551615)"),
        (lambda: rt.revoke_recipient("default", 2**64), OverflowError,
         "Runtime.revoke_recipient() argument 'leaf_index' is out of range (0 to 18446744073709551615)"),
        (lambda: rt.revoke_recipient("default", "1"), TypeError,
         "Runtime.revoke_recipient() argument 'leaf_index' must be int, not str"),
        (lambda: rt.add_recipient("default", kit, 5), TypeError,
         "Runtime.add_recipient() argument 'recipient_did' must be str, not int"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text
    assert not os.path.exists(kit) and events(c) == []
    # An issued leaf revoked twice counts once and is recorded once.
    assert rt.add_recipient("default", kit) == 1
    rt.revoke_recipient("default", 1)
    rt.revoke_recipient("default", 1)
    assert rt.revoked_count("default") == 1
    assert [e["event_type"] for e in events(c)] == ["qz.recipient.added", "qz.recipient.revoked"]


def test_only_issued_leaves_are_revoked(ceremony, tmp_path):
    # Leaf 0 issued; leaf 9 revoked ahead of time by an earlier version.
    put_secret(ceremony.keys / "default.ryx.mykit", kit_bytes(SEED, 0))
    put_secret(ceremony.keys / "default.ryx.state", state_bytes(SEED, 1, [0], [9]))
    rt = ceremony.init(PUBLIC + "groups:\n  default:\n    cipher: ryx\n")
    state = ceremony.keys / "default.ryx.state"
    before = state.read_bytes()
    refused = [
        (1, ValueError, 'admin_revoke_recipient: leaf 1 of group "default" has not been issued'),
        (255, ValueError, 'admin_revoke_recipient: leaf 255 of group "default" has not been issued'),
        (256, ValueError, 'admin_revoke_recipient: leaf 256 of group "default" is outside the tree (0..255)'),
    ]
    for leaf, exc, text in refused:
        with pytest.raises(exc) as e:
            rt.revoke_recipient("default", leaf)
        assert str(e.value) == text
        assert state.read_bytes() == before and events(ceremony) == [] and rt.revoked_count("default") == 1
    # What is revoked already is revoked again without complaint; a leaf
    # handed out since can be revoked.
    rt.revoke_recipient("default", 9)
    assert rt.add_recipient("default", str(tmp_path / "k.ryx.mykit")) == 1
    rt.revoke_recipient("default", 1)
    assert state.read_bytes() == state_bytes(SEED, 2, [0], [1, 9])
    assert [(e["event_type"], e["leaf_index"]) for e in events(ceremony)] == [
        ("qz.recipient.revoked", 9), ("qz.recipient.added", 1), ("qz.recipient.revoked", 1)]


def tree_of(folder) -> dict:
    """Every entry under `folder`: a file's bytes, a folder as "dir"."""
    return {str(p.relative_to(folder)): "dir" if p.is_dir() else p.read_bytes() for p in sorted(folder.rglob("*"))}


@pytest.mark.parametrize("leaf, text", [
    (0, 'admin_revoke_recipient: leaf 0 of group "default" is this device\'s own kit; revoking it would cut this '
        'device off'),
    (256, 'admin_revoke_recipient: leaf 256 of group "default" is outside the tree (0..255)'),
    (999, 'admin_revoke_recipient: leaf 999 of group "default" is outside the tree (0..255)'),
    (2**64 - 1, 'admin_revoke_recipient: leaf 18446744073709551615 of group "default" is outside the tree (0..255)'),
], ids=["own kit", "first beyond", "far beyond", "largest"])
def test_revocations_that_would_cut_off_or_miss_the_tree_change_nothing(private_rt, tmp_path, leaf, text):
    c, rt = private_rt
    assert rt.add_recipient("default", str(tmp_path / "k.ryx.mykit"), "did:key:zR") == 1
    before, state, roster = tree_of(c.root), rt.admin_state(), rt.recipients("default", True)
    with pytest.raises(ValueError) as e:
        rt.revoke_recipient("default", leaf)
    assert str(e.value) == text
    assert tree_of(c.root) == before and rt.admin_state() == state and rt.recipients("default", True) == roster
    assert rt.revoked_count("default") == 0
    # The publisher still reads what it writes, in this runtime and a new one.
    for runtime in (rt, core.Runtime.init(str(c.yaml))):
        runtime.emit("info", "a.b", {"x": "mine"}, event_id="e-own")
        assert [e["x"] for e in runtime.read(str(c.main_log)) if e["event_id"] == "e-own"][-1] == "mine"


@pytest.mark.parametrize("leaf, said", [(0, "is this device's own kit"), (1, "has not been issued")])
def test_a_refused_revocation_on_a_fresh_publisher_leaves_the_keystore_folder_as_it_was(private_rt, leaf, said):
    # No verb has run yet: not even the state file's lock is made.
    c, rt = private_rt
    before = tree_of(c.root)
    with pytest.raises(ValueError, match=said):
        rt.revoke_recipient("default", leaf)
    assert tree_of(c.root) == before


def test_a_kit_of_another_tree_at_the_leaf_is_no_own_kit(ceremony, tmp_path):
    # The device's kit file of "default" comes from another publisher: leaf 0
    # of this tree is no kit of this device and can be revoked.
    other = ryx.PublisherState()
    put_secret(ceremony.keys / "default.ryx.mykit", other.mint())
    put_secret(ceremony.keys / "default.ryx.state", state_bytes(SEED, 1, [0], []))
    rt = ceremony.init(PUBLIC + "groups:\n  default:\n    cipher: ryx\n")
    rt.revoke_recipient("default", 0)
    assert rt.revoked_count("default") == 1


TOO_LONG = ('event "qz.recipient.added" would be written as a line longer than 1048576 bytes, which an admin-log '
            'snapshot cannot carry')


def test_a_recipient_whose_line_would_not_fit_is_refused_before_anything_is_minted(public_rt, tmp_path):
    c, rt = public_rt
    assert rt.add_recipient("default", str(tmp_path / "k1.ryx.mykit"), "did:x") == 1
    # The next line differs from this one only in the DID and the digest
    # (same digits in leaf and sequence): the room left for a DID, exactly.
    line = admin_log(c).read_bytes().splitlines()[-1]
    room = 1048576 - (len(line) - len("did:x"))
    kit = tmp_path / "k2.ryx.mykit"
    before = tree_of(c.root)
    for did in ("d" * (room + 1), "d" * (1 << 20)):
        with pytest.raises(ValueError) as e:
            rt.add_recipient("default", str(kit), did)
        assert str(e.value) == TOO_LONG
        # State, kits and logs byte for byte: no leaf was used.
        assert tree_of(c.root) == before and not kit.exists()
    # A DID one byte shorter gives a line of exactly the limit, and the
    # refused calls used no leaf.
    assert rt.add_recipient("default", str(kit), "d" * room) == 2
    assert len(admin_log(c).read_bytes().splitlines()[-1]) == 1048576
    assert [r["leaf_index"] for r in rt.recipients("default")] == [1, 2]


def test_the_line_check_counts_lines_another_runtime_wrote(public_rt, tmp_path):
    # Another runtime of this installation wrote the ninth recipient line
    # after this one last wrote: this one's next line is the tenth, one digit
    # longer in its leaf and in its sequence.
    c, rt = public_rt
    for n in range(1, 9):
        assert rt.add_recipient("default", str(tmp_path / f"k{n}.ryx.mykit"), "did:x") == n
    assert c.init(PUBLIC + GROUPS).add_recipient("default", str(tmp_path / "k9.ryx.mykit"), "did:x") == 9
    line = admin_log(c).read_bytes().splitlines()[-1]
    room = 1048576 - (len(line) - len("did:x")) - 2
    kit = tmp_path / "k10.ryx.mykit"
    before = tree_of(c.root)
    with pytest.raises(ValueError) as e:
        rt.add_recipient("default", str(kit), "d" * (room + 1))
    assert str(e.value) == TOO_LONG
    assert tree_of(c.root) == before and not kit.exists()
    assert rt.add_recipient("default", str(kit), "d" * room) == 10
    assert len(admin_log(c).read_bytes().splitlines()[-1]) == 1048576


def test_exhausted_tree_writes_nothing(ceremony, tmp_path):
    setup_keystore(ceremony, next_leaf=256)
    rt = ceremony.init(PUBLIC + GROUPS)
    state = (ceremony.keys / "default.ryx.state").read_bytes()
    with pytest.raises(core.QzRuntimeError, match=r"^ryx error: tree exhausted: all 256 leaves of a height-8 tree"):
        rt.add_recipient("default", str(tmp_path / "k.ryx.mykit"))
    assert not (tmp_path / "k.ryx.mykit").exists()
    assert (ceremony.keys / "default.ryx.state").read_bytes() == state and events(ceremony) == []


def test_failing_admin_log_raises(ceremony, tmp_path):
    setup_keystore(ceremony)
    (ceremony.root / ".qz" / "admin" / "admin.ndjson.emit.lock").mkdir(parents=True)
    rt = ceremony.init(PUBLIC + GROUPS)
    with pytest.raises(OSError):
        rt.add_recipient("default", str(tmp_path / "k.ryx.mykit"))
    with pytest.raises(OSError):
        rt.revoke_recipient("default", 1)
    with pytest.raises(OSError):
        rt.vault_link("did:key:zV", "p")
    with pytest.raises(OSError):
        rt.vault_unlink("did:key:zV", "p")
    # Nothing is rolled back: the kit exists and both changes are stored.
    assert (tmp_path / "k.ryx.mykit").read_bytes() == kit_bytes(SEED, 1)
    assert (ceremony.keys / "default.ryx.state").read_bytes() == state_bytes(SEED, 2, [0], [1])


def test_roster_replays_the_recipient_events(public_rt, tmp_path):
    c, rt = public_rt
    for i in (1, 2, 3):
        assert rt.add_recipient("default", str(tmp_path / f"k{i}.ryx.mykit"), f"did:key:z{i}") == i
    rt.revoke_recipient("default", 1)
    # Revocations of a leaf that was never added here, as another writer's
    # log may hold them.
    for _ in range(2):
        rt.emit("info", "qz.recipient.revoked", {"group": "default", "leaf_index": 9, "recipient_identity": None})
    added = {e["leaf_index"]: e for e in events(c) if e["event_type"] == "qz.recipient.added"}
    revoked = [e for e in events(c) if e["event_type"] == "qz.recipient.revoked"]

    def active(leaf):
        e = added[leaf]
        return {"leaf_index": leaf, "recipient_identity": f"did:key:z{leaf}", "minted_at": e["timestamp"],
                "kit_sha256": e["kit_sha256"], "revoked": False, "revoked_at": None}

    roster = rt.recipients("default")
    assert roster == [active(2), active(3)]
    assert all(list(d) == ["leaf_index", "recipient_identity", "minted_at", "kit_sha256", "revoked", "revoked_at"]
               for d in roster)
    assert rt.recipients("default", include_revoked=True) == [active(2), active(3), {
        **active(1), "revoked": True, "revoked_at": revoked[0]["timestamp"]}, {
        "leaf_index": 9, "recipient_identity": None, "minted_at": None, "kit_sha256": None, "revoked": True,
        "revoked_at": revoked[2]["timestamp"]}]
    assert rt.recipients("nobody", True) == []
    with pytest.raises(TypeError, match="include_revoked"):
        rt.recipients("default", None)


def test_roster_leaf_indexes_stay_exact_ints(public_rt, tmp_path):
    c, rt = public_rt
    rt.add_recipient("default", str(tmp_path / "a.ryx.mykit"))
    rt.add_recipient("default", str(tmp_path / "b.ryx.mykit"))
    # Leaf numbers past the signed 64-bit range, as another writer may log them.
    text = admin_log(c).read_text()
    for leaf, big in ((1, 2**63), (2, 2**64 - 1)):
        text = text.replace(f'"leaf_index":{leaf},', f'"leaf_index":{big},')
    admin_log(c).write_text(text)
    # The records kept of the lines as first written would list leaves 1 and 2 beside them.
    (c.keys / "own-records.jsonl").unlink()
    roster = [(d["leaf_index"], type(d["leaf_index"])) for d in rt.recipients("default")]
    assert roster == [(2**63, int), (2**64 - 1, int)]


VAULT_PUBLIC = "public_fields: [run_id, vault_identity, project_id, linked_at, unlinked_at, reason]\n"
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00"


def test_vault_links(ceremony):
    setup_keystore(ceremony)
    rt = ceremony.init(VAULT_PUBLIC + GROUPS)
    rt.vault_link("did:key:zV", "B")
    assert rt.vault_link(vault_did="did:key:zV", project_id="B") is None  # open: nothing written
    assert rt.vault_unlink("did:key:zV", "A") is None  # one link per vault: this closes V's link to B
    rt.vault_link("did:key:zV", "B")  # reopened
    rt.vault_unlink("did:key:zV", "B", "")
    rt.vault_unlink("did:key:zW", "C", reason="gone")  # never linked: written all the same
    linked1, unlinked1, linked2, unlinked2, unlinked3 = evs = events(ceremony, "qz.vault.")
    assert [e["event_type"] for e in evs] == ["qz.vault.linked", "qz.vault.unlinked"] * 2 + ["qz.vault.unlinked"]
    assert list(linked1)[len(HEADER):] == ["vault_identity", "project_id", "linked_at", "run_id"]
    assert list(unlinked1)[len(HEADER):] == ["vault_identity", "project_id", "unlinked_at", "reason", "run_id"]
    assert (unlinked1["project_id"], unlinked1["reason"], unlinked2["reason"], unlinked3["reason"]) == (
        "A", None, "", "gone")
    for e in evs:
        assert e["level"] == "info" and len(e["signature"]) == 86
        assert re.fullmatch(STAMP, e.get("linked_at") or e["unlinked_at"])
    with pytest.raises(ValueError, match='failed schema: field "vault_identity": expected String, got ""$'):
        rt.vault_link("", "B")
    with pytest.raises(TypeError, match="project_id"):
        rt.vault_unlink("did:key:zV", 1)
    assert len(events(ceremony, "qz.vault.")) == 5


def test_vault_link_emits_when_the_replay_fails(ceremony):
    setup_keystore(ceremony)
    rt = ceremony.init(VAULT_PUBLIC + GROUPS)
    rt.vault_link("did:key:zV", "B")
    ceremony.main_log.parent.mkdir(parents=True, exist_ok=True)
    ceremony.main_log.write_bytes(b"\xff\n")  # a replay log that cannot be read
    rt.vault_link("did:key:zV", "B")
    assert len(events(ceremony, "qz.vault.")) == 2
