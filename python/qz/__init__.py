"""qz: attested, encrypted, hash-chained event logs."""

from . import _native  # noqa: F401
