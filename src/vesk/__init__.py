"""Vesk: rate-limiting Lua scripts on Redis, run by a native connection pool.

    import vesk

    limit = vesk.Script(open("fixed_window.lua").read())
    with vesk.Client.from_url("redis://127.0.0.1:6379/0", key_prefix="rl:") as client:
        allowed, count = client.run(limit, ["user:42"], [10, 60_000])

`Client` connects over TCP, TLS (rediss://) or a Unix socket and keeps a fixed
pool of connections; `Script` names a script by its SHA1 digest, and a
script the server has lost is loaded again by itself. Caller keys reach the
server only hashed. Failures raise subclasses of `VeskError`; warnings go to
the logger "vesk".
"""

from __future__ import annotations

from importlib import metadata as _metadata

from .errors import (
    AuthenticationError,
    CircuitOpenError,
    ClusterDownError,
    ConnectionError,
    NoScriptError,
    RateLimitExceeded,
    ResponseError,
    TimeoutError,
    VeskError,
)
from .script import Script
from .client import Client, ClientStats  # noqa: E402  (after errors: the native module imports vesk.errors)
from .decision import Decision, LimitState
from .limiter import Limiter
from .limits import GCRA, Concurrency, FixedWindow, Limit, SlidingLog, SlidingWindow, TokenBucket
from .rates import parse

try:
    # The one place the version is written is the package's metadata (pyproject.toml).
    __version__ = _metadata.version("vesk-core")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "GCRA",
    "AuthenticationError",
    "CircuitOpenError",
    "Client",
    "ClientStats",
    "ClusterDownError",
    "Concurrency",
    "ConnectionError",
    "Decision",
    "FixedWindow",
    "Limit",
    "LimitState",
    "Limiter",
    "NoScriptError",
    "RateLimitExceeded",
    "ResponseError",
    "Script",
    "SlidingLog",
    "SlidingWindow",
    "TimeoutError",
    "TokenBucket",
    "VeskError",
    "__version__",
    "parse",
]
