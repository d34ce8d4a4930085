"""The import surface of qz._native: the built file, the module tree, the
registration order, the text signatures and the exception classes."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

import qz
from qz import _native
from qz._native import core, hibe, ryx


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_module_is_abi3_and_exports_only_its_init():
    path = pathlib.Path(_native.__file__)
    assert path.name == "_native.abi3.so"
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[1] in {"T", "D", "B", "W", "V", "R", "i"}}
    assert exported == {"PyInit__native"}


def test_module_is_not_linked_to_libpython():
    out = subprocess.run(["ldd", _native.__file__], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in out


def test_module_tree_and_registration_order():
    assert qz._native is _native
    assert _native.__doc__ == ""
    assert _native.__all__ == ["core", "ryx", "hibe"]
    assert core.__all__ == ["Runtime", "AdminStateCache", "QzRuntimeError", "NotEntitled", "NotAPublisher",
                            "perf_snapshot", "perf_reset", "manifest_known_kinds", "manifest_to_dict",
                            "manifest_signing_bytes", "manifest_verify_signature", "qzpkg_read", "qzpkg_write",
                            "config_load_summary", "admin"]
    assert ryx.__all__ == ["PublisherState", "RetiredPublisherState", "RotationOutcome", "decrypt",
                           "ciphertext_publisher_id", "kit_publisher_id", "kit_leaf", "tree_height", "max_leaves",
                           "build_envelope_line", "NotEntitled", "RyxRuntimeError"]
    assert hibe.__all__ == ["setup", "keygen", "delegate", "key_id_path", "kem_wrap", "kem_unwrap", "seal", "open",
                            "mpk_fingerprint", "mpk_max_depth", "HibeCryptoError"]
    for name, module in (("core", core), ("ryx", ryx), ("hibe", hibe)):
        assert module.__name__ == name and module.__doc__ is None
        assert sys.modules[f"qz._native.{name}"] is module is getattr(_native, name)
        assert all(hasattr(module, n) for n in module.__all__)
    assert sys.modules["qz._native.core.admin"] is core.admin


def test_runtime_class_shape_and_text_signatures():
    R = core.Runtime
    assert R.__module__ == "qz_core._core" and R.__doc__ is None
    with pytest.raises(TypeError):
        R()
    with pytest.raises(TypeError):
        type("Sub", (R,), {})
    expected = {
        "init": "(yaml_path)",
        "did": "($self)",
        "log_path": "($self)",
        "emit": "($self, level, event_type, fields, timestamp=None, event_id=None, sign=None, aad=None)",
        "reload_group_cipher": "($self, group)",
        "read": "($self, log_path=None)",
        "read_with_verify": "($self, log_path=None)",
        "read_raw": "($self, log_path=None)",
        "secure_read": '($self, on_invalid="skip")',
        "admin_add_agent_runtime": "($self, runtime_did, groups, out_path, label=None)",
        "close": "($self)",
        "add_recipient": "($self, group, out_path, recipient_did=None)",
        "revoke_recipient": "($self, group, leaf_index)",
        "revoked_count": "($self, group)",
        "recipients": "($self, group, include_revoked=False)",
        "admin_state": "($self, group=None)",
        "vault_link": "($self, vault_did, project_id)",
        "vault_unlink": "($self, vault_did, project_id, reason=None)",
        "export": "($self, out_path, kind, to_did=None, scope=None, confirm_includes_secrets=False, groups=None, "
                  "package_body=None)",
        "absorb": "($self, source)",
        "admin_cache": "($self)",
    }
    public = [n for n in vars(R) if not n.startswith("_")]
    assert public == list(expected)  # method table order
    for name, sig in expected.items():
        assert getattr(R, name).__text_signature__ == sig, name
    undocumented = {"init", "did", "log_path", "close"}
    for name in expected:
        assert (getattr(R, name).__doc__ is None) == (name in undocumented), name
    assert isinstance(vars(R)["init"], staticmethod)
    for fn, sig in ((core.perf_snapshot, "()"), (core.perf_reset, "()"), (core.config_load_summary, "(yaml_path)")):
        assert fn.__text_signature__ == sig and fn.__doc__
    assert core.perf_snapshot.__doc__.splitlines() == [
        "Snapshot the runtime's per-stage perf counters as a list of",
        "`(stage, count, total_ns)` tuples. Empty when `QZ_PERF_TRACE` is",
        "unset (no recording happened) \u2014 set the env var BEFORE calling",
        "`Runtime.init` to enable.",
    ]


def test_exception_classes():
    classes = (core.QzRuntimeError, core.NotEntitled, core.NotAPublisher)
    for cls in classes:
        assert cls.__module__ == "_core" and cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (Exception,) and cls.__doc__ is None
    assert len(set(classes)) == 3 and not any(issubclass(a, b) for a in classes for b in classes if a is not b)
    assert ryx.NotEntitled is not core.NotEntitled
    assert ryx.NotEntitled.__qualname__ == core.NotEntitled.__qualname__
    assert not issubclass(ryx.NotEntitled, core.NotEntitled) and not issubclass(core.NotEntitled, ryx.NotEntitled)


def test_initialiser_called_again_returns_the_same_module():
    r = run_python("""
        import sys, qz._native as n
        first, core = n, n.core
        del sys.modules["qz._native"]
        import importlib
        again = importlib.import_module("qz._native")
        assert again is first and again.core is core, (again, first)
        assert again.__all__ == ["core", "ryx", "hibe"] and core.__all__[-1] == "admin"
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_a_sub_interpreter_cannot_import_the_module():
    r = run_python("""
        import qz._native as n
        import _xxsubinterpreters as si
        interp = si.create()
        try:
            si.run_string(interp, "import qz._native")
        except si.RunFailedError as e:
            print(str(e))
        else:
            print("imported")
        si.destroy(interp)
        # The first interpreter's module keeps working.
        assert n.ryx.PublisherState(bytes(32)).epoch == 0 and n.core.perf_snapshot() == []
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("<class 'ImportError'>: "), r.stdout
    assert "sub-interpreters" in r.stdout


def test_ryx_publisher_id_vector():
    state = ryx.PublisherState(bytes(range(32)))
    assert state.publisher_id.hex() == "d7d11af3d677df9d8d0cf1eb2a4bb6f5ada725a6e913187b65571fa3e1496d67"
