"""The Runtime class from Python: start-up and its errors, the identity
accessors, emit (the exact lines, argument and conversion errors), the
cipher reload, close, and the perf and configuration functions."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from qz._native import core

from conftest import ZERO_SEED_DID, Ceremony, put_secret
from test_exchange_trust import publisher_and_newcomer

TS = "2026-01-01T00:00:00.000000Z"
LINE1 = (
    b'{"device_identity":"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp",'
    b'"timestamp":"2026-01-01T00:00:00.000000Z","event_id":"e-1","event_type":"order.created","level":"info",'
    b'"sequence":1,"prev_hash":"sha256:0000000000000000000000000000000000000000000000000000000000000000",'
    b'"row_hash":"sha256:203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87",'
    b'"signature":"PW8L3AUXqsBHfOgQ8h2lJB3Vs5MLkyb0egyyWH3Cmv5AYeNl4hmss-Y52r3XtWLRrL9cgYCF_kTHSaFPM2CtBw",'
    b'"a":1,"run_id":"r1"}\n'
)


def test_deterministic_lines(ceremony):
    assert ceremony.did == ZERO_SEED_DID
    rt = ceremony.init()
    first = rt.emit("info", "order.created", {"a": 1}, timestamp=TS, event_id="e-1")
    assert first == LINE1
    second = rt.emit("info", "order.created", {"a": 1}, TS, "e-2")
    v = json.loads(second)
    assert v["sequence"] == 2
    assert v["prev_hash"] == "sha256:203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87"
    assert v["row_hash"] == "sha256:5546c112afa5b3d4bfc50eec880991c98751e905519ca053c29744144cd7360e"
    assert ceremony.main_log.read_bytes() == first + second


def test_identity_accessors_and_close(ceremony, tmp_path, monkeypatch):
    rt = ceremony.init()
    assert rt.did() == ZERO_SEED_DID
    assert rt.log_path() == str(ceremony.root) + "/./.qz/logs/qz.ndjson"
    assert rt.close() is None
    assert rt.emit("info", "x.y", {"a": 1}).endswith(b"\n")  # still usable after close
    # A relative configuration path: the log path is joined to its directory as given.
    conf = tmp_path / "conf"
    Ceremony(conf).write_config("public_fields: [a, run_id]\nlogs:\n  path: logs/main.ndjson\ngroups: {}\n")
    monkeypatch.chdir(tmp_path)
    assert core.Runtime.init("conf/qz.yaml").log_path() == "conf/logs/main.ndjson"


def test_init_errors(ceremony, tmp_path):
    with pytest.raises(TypeError, match="yaml_path"):
        core.Runtime.init(pathlib.Path(ceremony.write_config()))
    with pytest.raises(TypeError, match="yaml_path"):
        core.Runtime.init(b"qz.yaml")
    with pytest.raises(OSError) as e:
        core.Runtime.init(str(tmp_path / "missing.yaml"))
    assert type(e.value) is OSError and e.value.errno is None
    assert str(e.value).endswith(" (os error 2)")

    (ceremony.keys / "index_master.key").write_bytes(b"short")
    with pytest.raises(ValueError, match="^index_master.key must be 32 bytes$"):
        ceremony.init()
    (ceremony.keys / "index_master.key").write_bytes(b"\x42" * 32)
    text = ceremony.yaml.read_text().replace(ZERO_SEED_DID, ZERO_SEED_DID[:-1] + "X")
    ceremony.yaml.write_text(text)
    with pytest.raises(ValueError) as e:
        core.Runtime.init(str(ceremony.yaml))
    assert str(e.value) == f"keystore DID {ZERO_SEED_DID} does not match yaml device.device_identity {ZERO_SEED_DID[:-1]}X"
    ceremony.yaml.write_bytes(b"ceremony:\n  id: \xff\n")
    with pytest.raises(ValueError) as e:
        core.Runtime.init(str(ceremony.yaml))
    assert str(e.value).startswith("yaml is not valid UTF-8: ")


# Where a runtime is started from (relative to tmp_path), the configuration
# path it is given, and what log_path() and the project name show for it.
RELATIVE_STARTS = [
    ("c1", "qz.yaml", "./.qz/logs/qz.ndjson", "default"),
    ("c1", "./qz.yaml", "././.qz/logs/qz.ndjson", "default"),
    (".", "c1/qz.yaml", "c1/./.qz/logs/qz.ndjson", "c1"),
]


@pytest.mark.parametrize("start, given, log_path, project", RELATIVE_STARTS)
def test_a_runtime_started_from_a_relative_path_keeps_its_files_after_a_chdir(
        make_ceremony, tmp_path, monkeypatch, start, given, log_path, project):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    # A (c0) publishes and wrote an agent bundle for B (c1) into the folder
    # B's runtime will be working in.
    (a, ra), (b, _), _ = publisher_and_newcomer(make_ceremony, tmp_path, monkeypatch, "elsewhere/agent.qzpkg")
    monkeypatch.chdir(tmp_path / start)
    rt = core.Runtime.init(given)
    rt.emit("info", "x.y", {"a": 1})
    monkeypatch.chdir(elsewhere)

    assert rt.log_path() == log_path
    # The call's own arguments are found from the working folder of the call.
    r = rt.absorb("agent.qzpkg")
    assert (r["legacy_status"], r["accepted_count"]) == ("enrolment_applied", 2)
    assert sorted(p.name for p in b.keys.glob("*.ryx.mykit")) == ["default.ryx.mykit", "qz.agents.ryx.mykit"]
    rt.emit("info", "x.y", {"a": 2})
    assert [e["a"] for e in rt.read() if e["event_type"] == "x.y"] == [1, 2]
    assert len(b.main_log.read_text().splitlines()) == 2
    ra.emit("info", "order.created", {"a": 3, "x": "secret"})
    assert [e.get("x") for e in rt.read(os.path.relpath(a.main_log))] == ["secret"]
    state = rt.admin_state()
    assert [(e["group"], e["peer_identity"]) for e in state["enrolments"]] == \
        [("default", a.did), ("qz.agents", a.did)]
    assert rt.admin_cache().state() == state
    assert (b.root / ".qz" / "admin" / "admin.lkv.json").exists()

    assert rt.export("snap.qzpkg", "admin_log_snapshot") == "snap.qzpkg"
    assert rt.export("kit.qzpkg", "kit_bundle") == "kit.qzpkg"
    assert rt.export("seed.qzpkg", "project_seed", confirm_includes_secrets=True) == "seed.qzpkg"
    manifest, body = core.qzpkg_read("seed.qzpkg")
    assert manifest["state"]["project"]["project_name"] == project
    assert body["body/qz.yaml"] == b.yaml.read_bytes()
    assert rt.absorb("snap.qzpkg")["noop"] is True
    # Nothing was made in the new folder but what the calls named.
    assert sorted(os.listdir(elsewhere)) == ["agent.qzpkg", "kit.qzpkg", "seed.qzpkg", "snap.qzpkg"]


@pytest.mark.parametrize("rest, log", [
    ("public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: '{yaml_dir}/logs/main.ndjson'\n", "c1/logs/main.ndjson"),
    ("extends: ../parent.yaml\npublic_fields: [a, run_id]\ngroups: {}\n", "parent-logs/main.ndjson"),
], ids=["yaml_dir token", "extends"])
@pytest.mark.parametrize("start, given", [(s, g) for s, g, _, _ in RELATIVE_STARTS])
def test_a_relative_start_writes_where_an_absolute_one_does(tmp_path, monkeypatch, rest, log, start, given):
    # The same installation twice, started once from its absolute path and
    # once from a relative one: the files land in the same places, the log
    # a parent configuration names beside that parent.
    files = []
    for world in (tmp_path / "absolute", tmp_path / "relative"):
        c = Ceremony(world / "c1")
        (world / "parent.yaml").write_text("logs:\n  path: ./parent-logs/main.ndjson\n")
        c.write_config(rest)
        monkeypatch.chdir(world / start)
        rt = core.Runtime.init(given if world.name == "relative" else str(c.yaml))
        rt.emit("info", "x.y", {"a": 1})
        monkeypatch.chdir(tmp_path)
        rt.emit("info", "x.y", {"a": 2})
        assert [e["a"] for e in rt.read() if e["event_type"] == "x.y"] == [1, 2]
        files.append(sorted(str(p.relative_to(world)) for p in world.rglob("*") if p.is_file()))
    assert files[0] == files[1]
    assert log in files[1]


def _spoiled_kit(c):
    c.add_ryx_group("default")
    put_secret(c.keys / "default.ryx.mykit", b"junk")
    c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")


@pytest.mark.parametrize("spoil, call, error, text", [
    (lambda c: c.write_config("extends: ../base.yaml\n"), None, ValueError,
     "qz.yaml: extends target ../base.yaml does not exist"),
    (lambda c: c.keys.chmod(0o777), None, ValueError,
     'keystore directory "./keys" is writable by other users (mode 0777); remove their write access (chmod go-w)'),
    (_spoiled_kit, None, core.QzRuntimeError,
     'cipher error: ryx group default: reader kit "./keys/default.ryx.mykit" does not parse: '),
    (None, lambda rt: rt.export("k.qzpkg", "kit_bundle"), ValueError,
     "kit_bundle: no reader kit material (*.ryx.mykit, *.jwe.mykey, *.hibe.mpk/*.hibe.idpath/*.hibe.sk) in ./keys"),
    (None, lambda rt: os.unlink("qz.yaml") or rt.export("s.qzpkg", "project_seed", confirm_includes_secrets=True),
     OSError, "project_seed: yaml file not found: qz.yaml"),
], ids=["extends", "keystore folder", "reader kit", "kit bundle", "project seed"])
def test_a_relative_start_names_its_files_as_given(ceremony, monkeypatch, spoil, call, error, text):
    # Refusals at start and texts of later calls name the runtime's files
    # the way the configuration path given to init does.
    ceremony.write_config()
    if spoil is not None:
        spoil(ceremony)
    monkeypatch.chdir(ceremony.root)
    with pytest.raises(error) as e:
        call(core.Runtime.init("qz.yaml")) if call else core.Runtime.init("qz.yaml")
    assert str(e.value).startswith(text), str(e.value)


@pytest.mark.parametrize("another_init", [False, True])
def test_start_up_passes_over_admin_lines_that_are_not_json(ceremony, another_init):
    # A reader whose admin log holds only other devices' lines, one of them
    # torn by a writer that died: no line of its own tells it has started.
    admin = ceremony.root / ".qz" / "admin" / "admin.ndjson"
    admin.parent.mkdir(parents=True)
    other = {"event_type": "qz.ceremony.init", "device_identity": "did:key:zOther", "sequence": 1}
    admin.write_text('{"event_type":"qz.vault.linked","vault_ident\n' + (json.dumps(other) + "\n") * another_init)
    rt = ceremony.init()
    inits = [json.loads(l)["device_identity"] for l in admin.read_text().splitlines()[1:]]
    # The ceremony is fresh only when no one's init entry is found.
    assert inits == (["did:key:zOther"] if another_init else [ceremony.did])
    assert rt.admin_state()["ceremony"] is not None


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 1.5


def test_emit_converts_fields(ceremony):
    names = ["t", "i", "big", "neg", "f", "s", "l", "d", "b", "ba", "mv", "tup", "n", "idx", "fl", "np"]
    numpy_false = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: False, "__index__": lambda self: 0})
    rt = ceremony.init(f"public_fields: [{', '.join(names)}, run_id]\ngroups: {{}}\n")
    fields = {"t": True, "i": 1, "big": 2**63, "neg": -(2**63), "f": -1.0, "s": "\u00e9", "l": [1, [False, None]],
              "d": {"z": 1, "a": {"y": 2, "b": 3}}, "b": b"abc", "ba": bytearray(b"abc"), "mv": memoryview(b"abc"),
              "tup": (1, 2, 3), "n": None, "idx": Index(7), "fl": Floaty(), "np": numpy_false()}
    line = json.loads(rt.emit("info", "x.y", fields))
    got = {k: line[k] for k in names}
    assert got == {"t": True, "i": 1, "big": 9.223372036854776e18, "neg": -(2**63), "f": -1.0, "s": "\u00e9",
                   "l": [1, [False, None]], "d": {"z": 1, "a": {"y": 2, "b": 3}}, "b": {"$b64": "YWJj"},
                   "ba": {"$b64": "YWJj"}, "mv": {"$b64": "YWJj"}, "tup": {"$b64": "AQID"}, "n": None, "idx": 7,
                   "fl": 1.5, "np": False}
    assert type(got["t"]) is bool and type(got["np"]) is bool and list(got["d"]) == ["z", "a"] and list(got["d"]["a"]) == ["y", "b"]
    # What the reader hands back keeps the key order of the nested objects.
    flat = rt.read()[-1]
    assert list(flat["d"]) == ["z", "a"] and flat["b"] == {"$b64": "YWJj"}


def test_emit_refusals_write_nothing(ceremony):
    rt = ceremony.init("public_fields: [a, run_id]\ngroups: {}\n")
    deep = []
    for _ in range(10_000):
        deep = [deep]
    fields = {"a": 1}

    class Mutator:
        def __index__(self):
            fields["zz"] = 1
            return 1

    cases = [
        (dict(fields=[("a", 1)]), TypeError, "'fields'"),
        (dict(fields={"a": 1}, sign=1), TypeError, "'sign'"),
        (dict(fields={"a": 1}, aad=[]), TypeError, "'aad'"),
        (dict(fields={"a": 1}, timestamp=5), TypeError, "'timestamp'"),
        (dict(fields={1: 1}), TypeError, None),
        (dict(fields={"a": float("nan")}), ValueError, "^NaN/inf not JSON-serializable$"),
        (dict(fields={"a": -float("inf")}), ValueError, "^NaN/inf not JSON-serializable$"),
        (dict(fields={"a": 10**400}), ValueError, "^unsupported Python type for QZ field: int$"),
        (dict(fields={"a": {1, 2}}), ValueError, "^unsupported Python type for QZ field: set$"),
        (dict(fields={"a": ("x",)}), ValueError, "^unsupported Python type for QZ field: tuple$"),
        (dict(fields={"a": 1}, aad={"k": object()}), ValueError, "^unsupported Python type for QZ field: object$"),
        (dict(fields={"a": deep}), RecursionError, None),
        (dict(fields=fields | {"m": Mutator()}), None, None),
        (dict(fields={"a": 1}, event_type="bad\"type"), ValueError, None),
    ]
    for kwargs, exc, match in cases:
        kwargs.setdefault("event_type", "x.y")
        if exc is None:  # the mutation happens on `fields` itself
            fields["m"] = Mutator()
            kwargs["fields"], exc, match = fields, core.QzRuntimeError, "^internal error \\(panic\\): "
        with pytest.raises(exc, match=match):
            rt.emit("info", **kwargs)
    assert not ceremony.main_log.exists() or ceremony.main_log.read_bytes() == b""


def test_emit_sign_override_and_aad(ceremony):
    rt = ceremony.init("public_fields: [a, run_id]\ngroups: {}\n", ceremony_extra="  sign: false\n")
    assert json.loads(rt.emit("info", "x.y", {"a": 1}))["signature"] == ""
    assert json.loads(rt.emit("info", "x.y", {"a": 1}, sign=True))["signature"] != ""
    numpy_like = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})()
    assert json.loads(rt.emit("info", "x.y", {"a": 1}, sign=numpy_like))["signature"] != ""
    a = json.loads(rt.emit("info", "x.y", {"a": 1}, aad=None))
    b = json.loads(rt.emit("info", "x.y", {"a": 1}, aad={}))
    varying = {"timestamp", "event_id", "sequence", "prev_hash", "row_hash", "signature"}
    assert {k: v for k, v in a.items() if k not in varying} == {k: v for k, v in b.items() if k not in varying}


def test_level_threshold_from_python(tmp_path):
    # The threshold is process-wide and set once, so this runs in its own process.
    c = Ceremony(tmp_path / "c")
    c.write_config("public_fields: [a, run_id]\ngroups: {}\n", ceremony_extra="  log_level: info\n")
    code = textwrap.dedent(f"""
        from qz._native import core
        rt = core.Runtime.init({str(c.yaml)!r})
        print([rt.emit(level, "x.y", {{"a": 1}}) is None for level in ("debug", "DEBUG", "Debug", "info")])
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env=os.environ | {"QZ_NO_STDOUT": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[True, True, False, False]"


def test_reload_group_cipher(ceremony):
    kit = ceremony.add_ryx_group("default")
    rt = ceremony.init("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n")
    assert rt.reload_group_cipher("nope") is None
    assert rt.reload_group_cipher("default") is None
    with pytest.raises(TypeError, match="'group'"):
        rt.reload_group_cipher(None)
    (ceremony.keys / "default.ryx.state").unlink()
    (ceremony.keys / "default.ryx.mykit").unlink()
    with pytest.raises(ValueError, match="no default.ryx.state and no default.ryx.mykit"):
        rt.reload_group_cipher("default")
    (ceremony.keys / "default.ryx.state").write_bytes(b"\xb7\x01\x03")
    with pytest.raises(core.QzRuntimeError, match="^ryx error: malformed publisher_state wire data"):
        rt.reload_group_cipher("default")
    # The group keeps its old cipher: it still encrypts to the same kit.
    rt.emit("info", "x.y", {"secret": "s"})
    assert rt.read()[-1]["secret"] == "s"
    from qz._native import ryx
    line = json.loads(ceremony.main_log.read_text().splitlines()[-1])
    ct = __import__("base64").urlsafe_b64decode(line["default"]["ciphertext"] + "==")
    assert ryx.ciphertext_publisher_id(ct) == ryx.kit_publisher_id(kit)


def test_perf_stages(ceremony, monkeypatch):
    ceremony.write_config()
    monkeypatch.setenv("QZ_PERF_TRACE", "1")
    rt = core.Runtime.init(str(ceremony.yaml))
    core.perf_reset()
    assert core.perf_snapshot() == []
    for _ in range(3):
        rt.emit("info", "x.y", {"a": 1})
    snap = core.perf_snapshot()
    assert [t for t in snap if not (isinstance(t, tuple) and len(t) == 3)] == []
    stages = {s: (n, ns) for s, n, ns in snap}
    assert stages["emit:py_dict_marshal"][0] == 3 and stages["emit:py_call_and_wrap"][0] == 3
    assert [ns for _, _, ns in snap] == sorted((ns for _, _, ns in snap), reverse=True)
    assert core.perf_reset() is None and core.perf_snapshot() == []
    # Every init rewrites the switch: with "0" nothing is recorded.
    monkeypatch.setenv("QZ_PERF_TRACE", "0")
    rt = core.Runtime.init(str(ceremony.yaml))
    rt.emit("info", "x.y", {"a": 1})
    assert core.perf_snapshot() == []


# ---- config_load_summary ----

VAULT_OFF = {"enabled": False, "url": None, "linked_project_id": None, "autosync": False,
             "sync_interval_seconds": 600, "declared": False}


@pytest.mark.parametrize("ceremony_extra, vault_block, expected", [
    ("", "", VAULT_OFF),
    ("  linked_vault: '  https://v.example  '\n  linked_project_id: ' p1 '\n", "",
     VAULT_OFF | {"enabled": True, "url": "https://v.example", "linked_project_id": "p1", "autosync": True}),
    ("  linked_vault: '  '\n", "", VAULT_OFF | {"autosync": True}),
    ("", "vault:\n  url: https://v.example\n  enabled: false\n  autosync: true\n  sync_interval_seconds: 30\n",
     VAULT_OFF | {"url": "https://v.example", "sync_interval_seconds": 30, "declared": True}),
    ("  linked_vault: https://old.example\n", "vault:\n  enabled: false\n", VAULT_OFF | {"declared": True}),
])
def test_config_load_summary_vault(ceremony, ceremony_extra, vault_block, expected):
    path = ceremony.write_config("groups: {}\n" + vault_block, ceremony_extra=ceremony_extra)
    assert core.config_load_summary(path)["vault"] == expected
    assert list(core.config_load_summary(path)["vault"]) == list(VAULT_OFF)


def test_config_load_summary(ceremony):
    path = ceremony.write_config(
        "public_fields: [a]\ngroups:\n  zeta: {cipher: ryx}\n  alpha: {cipher: ryx, fields: [y, x]}\n"
        "fields:\n  x: {group: zeta}\n")
    s = core.config_load_summary(path)
    assert list(s) == ["ceremony_id", "cipher", "mode", "sign", "chain", "log_path", "admin_log_location",
                       "keystore_path", "device_identity", "groups", "field_to_groups", "vault"]
    assert s | {"vault": None} == {
        "ceremony_id": "c1", "cipher": "ryx", "mode": "local", "sign": True, "chain": True,
        "log_path": "./.qz/logs/qz.ndjson", "admin_log_location": "./.qz/admin/admin.ndjson",
        "keystore_path": "./keys", "device_identity": ZERO_SEED_DID, "groups": ["alpha", "zeta"],
        "field_to_groups": {"x": ["alpha", "zeta"], "y": ["alpha"]}, "vault": None}
    with pytest.raises(TypeError, match="yaml_path"):
        core.config_load_summary(pathlib.Path(path))
    ceremony.write_config("groups: {}\nfields:\n  x: {group: nope}\n")
    with pytest.raises(ValueError):
        core.config_load_summary(path)
    with pytest.raises(OSError):
        core.config_load_summary(path + ".missing")


@pytest.mark.parametrize("working_folder, config_path", [("", "a/qz.yaml"), ("a", "qz.yaml")])
def test_config_load_summary_names_the_files_of_a_start_from_the_same_folder(tmp_path, monkeypatch, working_folder,
                                                                               config_path):
    # a/qz.yaml extends conf/mid.yaml, which extends base.yaml beside it: the
    # base's relative paths, against the working folder, name files in
    # a/conf, which a start from the same folder reads and writes.
    keys = Ceremony(tmp_path / "a" / "conf").keys
    (tmp_path / "a" / "qz.yaml").write_text("extends: conf/mid.yaml\nceremony: {id: c1, cipher: ryx}\n")
    (tmp_path / "a" / "conf" / "mid.yaml").write_text(
        f"extends: base.yaml\ndevice: {{device_identity: {ZERO_SEED_DID}}}\npublic_fields: [a, run_id]\n"
        "groups: {}\n")
    (tmp_path / "a" / "conf" / "base.yaml").write_text(
        "keystore: {path: ./keys}\nlogs: {path: ./logs/qz.ndjson}\n")
    monkeypatch.chdir(tmp_path / working_folder)
    s = core.config_load_summary(config_path)
    assert pathlib.Path(s["keystore_path"]).resolve() == keys
    assert pathlib.Path(s["log_path"]).resolve() == tmp_path / "a" / "conf" / "logs" / "qz.ndjson"
    line = core.Runtime.init(config_path).emit("info", "a.b", {"a": 1})
    assert pathlib.Path(s["log_path"]).read_bytes() == line
    # The top document's own paths (here the admin log's default) stay as
    # written, against the configuration's folder.
    assert s["admin_log_location"] == "./.qz/admin/admin.ndjson"
    assert (tmp_path / "a" / ".qz" / "admin").is_dir()


def test_every_accepted_nesting_depth_reads_back(ceremony):
    # The converter's depth bound must stay within what the log reader
    # accepts; otherwise an emitted line could never be read again.
    rt = ceremony.init("public_fields: [a, run_id]\ngroups: {}\n")

    def nested(levels, leaf):
        value = leaf
        for _ in range(levels):
            value = [value]
        return value

    depth = 1
    while True:
        try:
            rt.emit("info", "deep.probe", {"a": nested(depth, b"x")})
        except RecursionError:
            break
        depth += 1
    assert depth > 100
    records = rt.read()
    assert len(records) == depth - 1
    assert all("$parse_error" not in r and "a" in r for r in records)
    assert records[-1]["a"] == nested(depth - 1, {"$b64": "eA=="})
