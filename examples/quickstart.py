"""Quickstart for qz.

The event runtime is not part of the module yet; for now this checks that
the native engine builds and imports.
"""

import qz
from qz import _native


def main() -> None:
    print(f"qz native module loaded from {_native.__file__}")


if __name__ == "__main__":
    main()
