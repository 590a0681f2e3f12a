"""Token bucket: holds at most `capacity` tokens, refilled continuously at `refill` per `period` us.

Kept in exact rationals: a request of cost n is admitted iff the bucket holds
at least n tokens. Times are reported rounded up to whole microseconds and
measured from the bucket's own time, which never goes back.
"""

from __future__ import annotations

from fractions import Fraction
from math import ceil, floor

from . import Verdict


class TokenBucketModel:
    def __init__(self, capacity: int, refill: int, period: int) -> None:
        self.capacity = capacity
        self.per_us = Fraction(refill, period)
        self.tokens: Fraction | None = None  # None: full, nothing stored
        self.since = 0

    def _at(self, now: int) -> tuple[Fraction, int]:
        if self.tokens is None:
            return Fraction(self.capacity), now
        if now <= self.since:
            return self.tokens, self.since
        return min(Fraction(self.capacity), self.tokens + self.per_us * (now - self.since)), now

    def _wait(self, now: int, since: int, tokens: Fraction) -> int:
        """Microseconds from now until `tokens` more have flowed in (0 for none)."""
        return 0 if tokens <= 0 else since - now + ceil(tokens / self.per_us)

    def check(self, now: int, cost: int) -> Verdict:
        tokens, since = self._at(now)
        missing = self.capacity - tokens
        return Verdict(tokens >= cost, self.capacity, floor(tokens), self._wait(now, since, missing),
                       floor(tokens) - cost, self._wait(now, since, missing + cost),
                       self._wait(now, since, cost - tokens))

    def charge(self, now: int, cost: int, lease: str) -> None:
        tokens, self.since = self._at(now)
        self.tokens = tokens - cost

    def refund(self, now: int, cost: int, lease: str) -> None:
        if self.tokens is None:
            return
        tokens, self.since = self._at(now)
        self.tokens = None if tokens + cost >= self.capacity else tokens + cost

    def reset(self) -> None:
        self.tokens = None
