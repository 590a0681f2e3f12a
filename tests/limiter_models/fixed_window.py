"""Fixed window: at most `limit` per window; windows start where (t - offset) % window == 0.

The stored count never goes back to an earlier window: a request whose time reads an earlier
window than the stored one counts in the stored window, and its times are measured to that
window's end."""

from __future__ import annotations

from . import Verdict


class FixedWindowModel:
    def __init__(self, limit: int, window: int, offset: int = 0) -> None:
        self.limit, self.window, self.offset = limit, window, offset
        self.number: int | None = None
        self.used = 0

    def _used(self, now: int) -> tuple[int, int]:
        """The window a request at `now` counts in, and the cost already admitted in it."""
        number = (now - self.offset) // self.window
        if self.number is not None and self.number >= number:
            return self.number, self.used
        return number, 0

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
