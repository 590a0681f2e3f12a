"""Fixed window: at most `limit` per window; windows start where (t - offset) % window == 0."""

from __future__ import annotations

from . import Verdict


class FixedWindowModel:
    def __init__(self, limit: int, window: int, offset: int = 0) -> None:
        self.limit, self.window, self.offset = limit, window, offset
        self.number: int | None = None
        self.used = 0

    def _used(self, now: int) -> tuple[int, int]:
        number = (now - self.offset) // self.window
        return number, self.used if self.number == number else 0

    def check(self, now: int, cost: int) -> Verdict:
        number, used = self._used(now)
        reset = (number + 1) * self.window + self.offset - now
        allowed = used + cost <= self.limit
        return Verdict(allowed, self.limit, self.limit - used, reset if used > 0 else 0, self.limit - used - cost,
                       reset, reset)

    def charge(self, now: int, cost: int, lease: str) -> None:
        number, used = self._used(now)
        self.number, self.used = number, used + cost

    def refund(self, now: int, cost: int, lease: str) -> None:
        number, used = self._used(now)
        if self.number == number:
            self.used = max(0, used - cost)

    def reset(self) -> None:
        self.number, self.used = None, 0
