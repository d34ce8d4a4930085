import pathlib
import subprocess

import qz
from qz import _native


def test_module_is_abi3_and_exports_only_its_init():
    path = pathlib.Path(_native.__file__)
    assert path.name == "_native.abi3.so"
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[1] in {"T", "D", "B", "W", "V", "R", "i"}}
    assert exported == {"PyInit__native"}


def test_module_is_not_linked_to_libpython():
    out = subprocess.run(["ldd", _native.__file__], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in out


def test_package_imports():
    assert qz._native is _native
