"""The one Lua script that checks a policy of limits: the shared helpers, every
algorithm's file and the policy driver, joined in that order."""

from __future__ import annotations

from importlib import resources

from .script import Script

__all__ = ["ALGORITHM_FILES", "POLICY_SCRIPT", "REPLY_HEAD", "REPLY_PER_LIMIT"]

# One file per algorithm; each registers itself in ALGORITHMS under its code.
ALGORITHM_FILES = (
    "fixed_window.lua",
    "sliding_window.lua",
    "sliding_log.lua",
    "token_bucket.lua",
    "gcra.lua",
    "concurrency.lua",
)

REPLY_HEAD = 3  # allowed, denied_by, now_us
REPLY_PER_LIMIT = 5  # allowed, limit, remaining, reset_after_us, retry_after_us


def _read(name: str) -> str:
    return resources.files(__package__).joinpath("lua", name).read_text(encoding="utf-8")


POLICY_SCRIPT = Script("\n".join(_read(name) for name in ("common.lua", *ALGORITHM_FILES, "policy.lua")))
