"""Sliding log: one entry per unit of admitted cost; at time t the entries later than t - window are
live, and a request of cost c is admitted iff live + c <= limit."""

from __future__ import annotations

import bisect

from . import Verdict


class SlidingLogModel:
    def __init__(self, limit: int, window: int) -> None:
        self.limit, self.window = limit, window
        self.entries: list[int] = []  # entry times, oldest first

    def _live(self, now: int) -> list[int]:
        return [time for time in self.entries if time > now - self.window]

    def check(self, now: int, cost: int) -> Verdict:
        live = self._live(now)
        allowed = len(live) + cost <= self.limit
        # Once the (live + cost - limit)-th oldest live entry has left, `cost` fits.
        retry = 0 if allowed else live[len(live) + cost - self.limit - 1] + self.window - now
        reset_now = live[-1] + self.window - now if live else 0
        reset_charged = max(live[-1] if live else now, now) + self.window - now
        return Verdict(allowed, self.limit, self.limit - len(live), reset_now, self.limit - len(live) - cost,
                       reset_charged, retry)

    def charge(self, now: int, cost: int, lease: str) -> None:
        self.entries = self._live(now)
        for _ in range(cost):
            bisect.insort(self.entries, now)

    def refund(self, now: int, cost: int, lease: str) -> None:
        self.entries = self._live(now)
        del self.entries[max(0, len(self.entries) - cost) :]

    def reset(self) -> None:
        self.entries = []
