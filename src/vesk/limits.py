"""What a limit is: an amount per a period, under one algorithm.

Each limit class names its algorithm's script code and turns its settings
into the integers the policy script takes (times in microseconds). Limits
are immutable values. A limit's state is stored per identity under its
algorithm, amounts and times in microseconds (and a fixed window's spread),
not its name: limits that differ only in name share one state, and a policy
holding two limits that share a state is refused.
"""

from __future__ import annotations

import math
import zlib
from dataclasses import dataclass, field
from typing import ClassVar

__all__ = ["GCRA", "Concurrency", "FixedWindow", "Limit", "SlidingLog", "SlidingWindow", "TokenBucket"]

MICROSECONDS = 1_000_000
# A window beyond about a century is a mistake, not a rate.
_MAX_SECONDS = 100 * 365 * 24 * 3600


# The scripts count in exact integers held in doubles: a limit whose units
# would pass 2^51 cannot be counted exactly and is refused up front.
_EXACT_BOUND = 2**51


def _check_exact(kind: str, amount: int, per: int, period_us: int) -> None:
    """Refuses a rate whose exact arithmetic would overflow: amount * period / gcd(per, period)."""
    unit = period_us // math.gcd(per, period_us)
    if amount * unit >= _EXACT_BOUND or per // math.gcd(per, period_us) >= _EXACT_BOUND:
        raise ValueError(f"{kind} too fine to count exactly; use a coarser period or a smaller amount")


def _count(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    if value >= _EXACT_BOUND:
        raise ValueError(f"{name} must be below 2**51, which Redis counts exactly, not {value}")
    return value


def _check_name(name: object) -> None:
    """A limit's name goes into HTTP headers as it is: printable ASCII only."""
    if name is None:
        return
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if not name or not all(" " <= char <= "~" for char in name):
        raise ValueError(f"name must be non-empty printable ASCII (it goes into HTTP headers), not {name!r}")


def _microseconds(name: str, seconds: object) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    if not math.isfinite(seconds) or seconds <= 0 or seconds > _MAX_SECONDS:
        raise ValueError(f"{name} must be a positive number of seconds up to {_MAX_SECONDS}, not {seconds!r}")
    return max(1, round(seconds * MICROSECONDS))


# Per unit: its size in seconds, its name, and how a count of it is written.
_UNITS = ((86400, "day", "days"), (3600, "hour", "h"), (60, "minute", "min"), (1, "second", "s"))


def _duration(period_us: int, *, per: bool = False) -> str:
    """A period in words: "10 s", "5 min", "2 days", "0.25 s"; after "per", one whole unit is
    its name alone ("per second")."""
    if period_us % MICROSECONDS == 0:
        seconds = period_us // MICROSECONDS
        for size, name, short in _UNITS:
            if seconds % size == 0:
                count = seconds // size
                if count == 1 and (per or size == 86400):
                    return name if per else "1 day"
                return f"{count} {short}"
    return f"{period_us / MICROSECONDS:.6f}".rstrip("0") + " s"


@dataclass(frozen=True)
class Limit:
    """Base of the six limits. `name` labels the limit in headers and in Decision.denied_by:
    non-empty printable ASCII; it does not name the stored state, which limits differing only
    in name share (a policy holds each state once). Every amount is an int from 1 to
    2**51 - 1, which the server's scripts count exactly; a TokenBucket and a GCRA are
    further bounded against their period (see theirs)."""

    code: ClassVar[int]
    kind: ClassVar[str]
    name: str | None = field(default=None, kw_only=True)

    @property
    def capacity(self) -> int:
        """The largest cost one request may have: more could never be admitted."""
        raise NotImplementedError

    @property
    def window_us(self) -> int:
        """The period the limit's quota refers to, in microseconds."""
        raise NotImplementedError

    def params(self, identity: bytes) -> tuple[int, int, int, int]:
        """The integers the script takes for this limit and identity."""
        raise NotImplementedError

    @property
    def identity_dependent(self) -> bool:
        """True when params() depends on the identity."""
        return False

    @property
    def key_id(self) -> str:
        """Names this limit's state among an identity's keys."""
        return f"{self.kind}:" + ":".join(str(value) for value in self.params(b"")[:3])

    @property
    def label(self) -> str:
        """How headers, denials and messages name the limit: its `name`, else its rate and
        algorithm in words, e.g. "5 per 10 s (sliding log)"."""
        return self.name if self.name is not None else self.describe()

    def describe(self) -> str:
        """The limit's rate and algorithm in words."""
        raise NotImplementedError


@dataclass(frozen=True)
class _Windowed(Limit):
    """A limit of `limit` per window of `window` seconds."""

    limit: int
    window: float

    def __post_init__(self) -> None:
        _check_name(self.name)
        _count("limit", self.limit)
        _microseconds("window", self.window)

    @property
    def capacity(self) -> int:
        return self.limit

    @property
    def window_us(self) -> int:
        return _microseconds("window", self.window)

    def params(self, identity: bytes) -> tuple[int, int, int, int]:
        return (self.limit, self.window_us, 0, 0)

    def describe(self) -> str:
        return f"{self.limit} per {_duration(self.window_us, per=True)} ({self.algorithm})"

    # The algorithm in words, for describe().
    algorithm: ClassVar[str] = ""


@dataclass(frozen=True)
class FixedWindow(_Windowed):
    """At most `limit` per window of `window` seconds; windows are aligned to the epoch.

    With `spread=True` each identity's windows are shifted by an offset made
    from its name, so that all identities do not reset at the same moment.
    Between two windows up to 2 x limit may pass within one window's length.
    """

    spread: bool = False

    code: ClassVar[int] = 1
    kind: ClassVar[str] = "fixed"

    @property
    def identity_dependent(self) -> bool:
        return self.spread

    def params(self, identity: bytes) -> tuple[int, int, int, int]:
        window = self.window_us
        offset = zlib.crc32(identity) % window if self.spread else 0
        return (self.limit, window, offset, 0)

    @property
    def key_id(self) -> str:
        return f"{self.kind}:{self.limit}:{self.window_us}:{int(self.spread)}"

    def describe(self) -> str:
        spread = ", spread" if self.spread else ""
        return f"{self.limit} per {_duration(self.window_us, per=True)} (fixed window{spread})"


@dataclass(frozen=True)
class SlidingWindow(_Windowed):
    """About `limit` per any `window` seconds: the previous window's count, weighted by
    how much of it the sliding window still covers, plus the current window's count."""

    code: ClassVar[int] = 2
    kind: ClassVar[str] = "sliding"
    algorithm: ClassVar[str] = "sliding window"


@dataclass(frozen=True)
class SlidingLog(_Windowed):
    """Exactly at most `limit` in any window of `window` seconds.

    Stores one entry per admitted hit, holding its cost: at most one per hit
    admitted within a window (never more than `limit`), and a hit costs the
    server the same work whatever its cost. An entry is stamped no earlier
    than the newest one, so a caller whose clock is behind is charged as of it.
    """

    code: ClassVar[int] = 3
    kind: ClassVar[str] = "log"
    algorithm: ClassVar[str] = "sliding log"


@dataclass(frozen=True)
class TokenBucket(Limit):
    """A bucket of `capacity` tokens, refilled by `refill` tokens every `period` seconds.

    Refill is exact integer arithmetic on the time elapsed, with no drift: a
    full bucket admits `capacity` at once, and then `refill` per `period`.
    For that arithmetic, capacity_tokens * P // gcd(refill, P), with P the
    period in microseconds (rounded to a whole one), must be below 2**51
    (ValueError "too fine to count exactly" otherwise): at a refill of 1 per
    day, at most 26,062 tokens.
    """

    capacity_tokens: int
    refill: int
    period: float

    code: ClassVar[int] = 4
    kind: ClassVar[str] = "bucket"

    def __post_init__(self) -> None:
        _check_name(self.name)
        _count("capacity_tokens", self.capacity_tokens)
        _count("refill", self.refill)
        _check_exact("token bucket", self.capacity_tokens, self.refill, _microseconds("period", self.period))

    @property
    def capacity(self) -> int:
        return self.capacity_tokens

    @property
    def window_us(self) -> int:
        # The time a drained bucket takes to fill again.
        return math.ceil(self.capacity_tokens * _microseconds("period", self.period) / self.refill)

    def params(self, identity: bytes) -> tuple[int, int, int, int]:
        return (self.capacity_tokens, self.refill, _microseconds("period", self.period), 0)

    def describe(self) -> str:
        rate = f"{self.refill} per {_duration(_microseconds('period', self.period), per=True)}"
        return f"{rate}, bursts of {self.capacity_tokens} (token bucket)"


@dataclass(frozen=True)
class GCRA(Limit):
    """`rate` requests per `period` seconds, with bursts of up to `burst` requests at once.

    `burst` counts the first request: burst=1 admits requests evenly spaced,
    one per period/rate, and a full burst of `burst` after a long idle time.
    Its times are counted exactly: burst * P // gcd(rate, P), with P the
    period in microseconds (rounded to a whole one), must be below 2**51
    (ValueError "too fine to count exactly" otherwise): at a rate of 1 per
    day, a burst of at most 26,062.
    """

    rate: int
    period: float
    burst: int = 1

    code: ClassVar[int] = 5
    kind: ClassVar[str] = "gcra"

    def __post_init__(self) -> None:
        _check_name(self.name)
        _count("rate", self.rate)
        _count("burst", self.burst)
        _check_exact("GCRA", self.burst, self.rate, _microseconds("period", self.period))

    @property
    def capacity(self) -> int:
        return self.burst

    @property
    def window_us(self) -> int:
        # The time a full burst takes to be earned back: `burst` per that time.
        return math.ceil(self.burst * _microseconds("period", self.period) / self.rate)

    def params(self, identity: bytes) -> tuple[int, int, int, int]:
        return (self.rate, _microseconds("period", self.period), self.burst, 0)

    def describe(self) -> str:
        rate = f"{self.rate} per {_duration(_microseconds('period', self.period), per=True)}"
        return f"{rate}, bursts of {self.burst} (GCRA)"


@dataclass(frozen=True)
class Concurrency(Limit):
    """At most `limit` requests in flight. A hit takes a lease that ends when released
    (Limiter.refund with the lease id) or after `lease_ttl` seconds."""

    limit: int
    lease_ttl: float

    code: ClassVar[int] = 6
    kind: ClassVar[str] = "concurrency"

    def __post_init__(self) -> None:
        _check_name(self.name)
        _count("limit", self.limit)
        _microseconds("lease_ttl", self.lease_ttl)

    @property
    def capacity(self) -> int:
        return self.limit

    @property
    def window_us(self) -> int:
        return _microseconds("lease_ttl", self.lease_ttl)

    def params(self, identity: bytes) -> tuple[int, int, int, int]:
        return (self.limit, self.window_us, 0, 0)

    def describe(self) -> str:
        return f"{self.limit} in flight, leases of {_duration(self.window_us)} (concurrency)"
