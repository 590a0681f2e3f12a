"""The Lua script that checks a policy of limits: the shared helpers, the files of
the algorithms the policy uses, and the policy driver, joined in that order.
A script holds only the algorithms it needs, as defining the others would
cost the server time on every run."""

from __future__ import annotations

import functools
from collections.abc import Iterable
from importlib import resources

from .script import Script

__all__ = ["ALGORITHM_FILES", "POLICY_SCRIPT", "REPLY_HEAD", "REPLY_PER_LIMIT", "policy_script"]

# One file per algorithm, by code; each registers itself in ALGORITHMS under its code.
ALGORITHM_FILES = {
    1: "fixed_window.lua",
    2: "sliding_window.lua",
    3: "sliding_log.lua",
    4: "token_bucket.lua",
    5: "gcra.lua",
    6: "concurrency.lua",
}

REPLY_HEAD = 3  # allowed, denied_by, now_us
REPLY_PER_LIMIT = 5  # allowed, limit, remaining, reset_after_us, retry_after_us


def _read(name: str) -> str:
    return resources.files(__package__).joinpath("lua").joinpath(name).read_text(encoding="utf-8")


@functools.cache
def _policy_script(codes: frozenset[int]) -> Script:
    files = [ALGORITHM_FILES[code] for code in sorted(codes)]
    return Script("\n".join(_read(name) for name in ("common.lua", *files, "policy.lua")))


def policy_script(codes: Iterable[int]) -> Script:
    """The script for policies whose limits use these algorithm codes."""
    return _policy_script(frozenset(codes))


# Every algorithm: serves any policy.
POLICY_SCRIPT = policy_script(ALGORITHM_FILES)
