"""Rate strings such as "10/second", "100 per minute" or "5000/hour; 100/minute"."""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Literal, TypeAlias

from .limits import GCRA, FixedWindow, Limit, SlidingLog, SlidingWindow, TokenBucket

__all__ = ["parse"]

Algorithm: TypeAlias = Literal["fixed", "sliding", "log", "bucket", "gcra"]

_UNITS = {
    "second": 1, "seconds": 1, "sec": 1, "secs": 1, "s": 1,
    "minute": 60, "minutes": 60, "min": 60, "mins": 60, "m": 60,
    "hour": 3600, "hours": 3600, "hr": 3600, "hrs": 3600, "h": 3600,
    "day": 86400, "days": 86400, "d": 86400,
}  # fmt: skip

# ASCII digits only: int() would also read other scripts' digits, which no header can carry.
_RATE = re.compile(r"\s*([0-9]+)\s*(?:/|\bper\b)\s*([0-9]+)?\s*([a-z]+)\s*", re.IGNORECASE | re.ASCII)
# More digits than any amount or period a limit takes (they stay below 2**51).
_MAX_DIGITS = 16

_BUILDERS: dict[str, Callable[[int, int, str], Limit]] = {
    "fixed": lambda amount, seconds, name: FixedWindow(amount, seconds, name=name),
    "sliding": lambda amount, seconds, name: SlidingWindow(amount, seconds, name=name),
    "log": lambda amount, seconds, name: SlidingLog(amount, seconds, name=name),
    "bucket": lambda amount, seconds, name: TokenBucket(amount, amount, seconds, name=name),
    "gcra": lambda amount, seconds, name: GCRA(amount, seconds, burst=amount, name=name),
}


def parse(text: str, algorithm: Algorithm = "fixed") -> list[Limit]:
    """The limits a rate string names, one per `;`- or `,`-separated part.

    Each part is an amount, "/" or "per", an optional count and a unit
    (second, minute, hour, day, or s, sec, m, min, h, hr, d; plurals too):
    "10/second", "100 per minute", "5000/hour; 100/minute", "20 per 5 minutes".
    Amounts and counts are ASCII digits.
    Each limit is named after its part ("100 per minute"), which headers and
    Decision.denied_by show. `algorithm` picks the limit built for each part: "fixed" (FixedWindow),
    "sliding" (SlidingWindow), "log" (SlidingLog), "bucket" (TokenBucket of
    that capacity, refilled by the amount per period) or "gcra" (GCRA with a
    burst of the amount). Raises ValueError naming the part that does not
    parse.
    """
    if not isinstance(text, str):
        raise TypeError(f"a rate must be a str, not {type(text).__name__}")
    build = _BUILDERS.get(algorithm)
    if build is None:
        raise ValueError(f"unknown algorithm {algorithm!r}; expected one of {', '.join(_BUILDERS)}")
    parts = [part for part in re.split(r"[;,]", text)]
    if not text.strip():
        raise ValueError("an empty rate string names no limit")
    limits: list[Limit] = []
    for part in parts:
        match = _RATE.fullmatch(part)
        if match is None:
            raise ValueError(f"cannot parse rate {part.strip()!r}: expected e.g. '10/second' or '100 per minute'")
        if any(len(digits) > _MAX_DIGITS for digits in (match[1], match[2] or "")):
            raise ValueError(f"rate {part.strip()!r} has an amount or a period too large to count")
        amount, count, unit = int(match[1]), int(match[2] or 1), match[3].lower()
        if unit not in _UNITS:
            raise ValueError(f"unknown time unit {match[3]!r} in rate {part.strip()!r}")
        if amount < 1 or count < 1:
            raise ValueError(f"rate {part.strip()!r} must have an amount and a period of at least 1")
        try:
            limits.append(build(amount, count * _UNITS[unit], " ".join(part.split())))
        except ValueError as error:
            raise ValueError(f"rate {part.strip()!r}: {error}") from None
    return limits
