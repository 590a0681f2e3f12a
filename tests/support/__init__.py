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
from .redis_server import RedisServer

__all__ = [
    "CLOSE",
    "SILENT",
    "Delay",
    "FakeConnection",
    "FakeRedis",
    "Partial",
    "RedisServer",
    "default_handler",
    "read_log",
]


def read_log(path: str | Path) -> list[str]:
    """Lines of a log file without line endings; [] if it does not exist (yet)."""
    try:
        return Path(path).read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return []
