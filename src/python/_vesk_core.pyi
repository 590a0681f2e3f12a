"""Vesk Core: High-performance C++ Rate Limiter Engine"""

import collections.abc
import typing

class RedisClient:
    def __init__(
        self,
        host: str = "127.0.0.1",
        port: typing.SupportsInt = 6379,
        pool_size: typing.SupportsInt = 5,
        timeout_ms: typing.SupportsInt = 200,
        log_file: str = "vesk_debug.log",
        enable_console_logging: bool = False,
    ) -> None:
        """Initialize Redis Connection Pool"""

    def ping(self) -> str:
        """Thread-safe PING"""

    def load_script(self, arg0: str, /) -> str:
        """Cache Lua script on Redis. Returns SHA1."""

    def eval_sha(
        self,
        arg0: str,
        arg1: collections.abc.Sequence[str],
        arg2: collections.abc.Sequence[typing.SupportsInt],
        /,
    ) -> list[int]:
        """Execute cached script by SHA1."""

    def eval_script(
        self,
        script_sha: str,
        script_content: str,
        keys: collections.abc.Sequence[str],
        args: collections.abc.Sequence[typing.SupportsInt],
        key_prefix: str = "",
    ) -> list[int]:
        """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally."""
