"""Test infrastructure: real redis-server processes, a scripted fake Redis, RESP encoders.

Nothing here imports _vesk_core, so it works before the extension is built.
"""

from __future__ import annotations

from pathlib import Path

from .fake_redis import (
    CLOSE,
    SILENT,
    Delay,
    FakeConnection,
    FakeRedis,
    Partial,
    default_handler,
)
from .redis_server import RedisServer, acl_user, tls_unsupported_reason
from .relay import CountingRelay
from .tls import TestPki, make_test_pki

__all__ = [
    "CLOSE",
    "CountingRelay",
    "SILENT",
    "Delay",
    "FakeConnection",
    "FakeRedis",
    "Partial",
    "RedisServer",
    "TestPki",
    "acl_user",
    "default_handler",
    "make_test_pki",
    "read_log",
    "tls_unsupported_reason",
]


def read_log(path: str | Path) -> list[str]:
    """Lines of a log file without line endings; [] if it does not exist (yet)."""
    try:
        return Path(path).read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return []
