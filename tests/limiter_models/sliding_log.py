"""Sliding log: one entry per admitted hit, holding its cost; at time t the entries later than
t - window are live, and a request of cost c is admitted iff their costs + c <= limit.

An entry is stamped at the later of the request's time and the newest entry's, so the log never
gains an entry older than its newest: a caller whose clock is behind is charged as of the newest
entry. Writes (hits and refunds) drop the entries no longer live at their time; a refund takes
cost back from the newest entries."""

from __future__ import annotations

from . import Verdict


class SlidingLogModel:
    def __init__(self, limit: int, window: int) -> None:
        self.limit, self.window = limit, window
        self.entries: list[tuple[int, int]] = []  # (time, cost) of each hit, oldest first

    def _live(self, now: int) -> list[tuple[int, int]]:
        return [(time, cost) for time, cost in self.entries if time > now - self.window]

    def _stamp(self, now: int) -> int:
        return max([now, *(time for time, _ in self._live(now))])

    def check(self, now: int, cost: int) -> Verdict:
        live = self._live(now)
        used = sum(held for _, held in live)
        allowed = used + cost <= self.limit
        retry = 0
        if not allowed:
            # Entries leave oldest first: `cost` fits once enough of them have left.
            left = used
            for time, held in live:
                left -= held
                if left + cost <= self.limit:
                    retry = time + self.window - now
                    break
        reset_now = live[-1][0] + self.window - now if live else 0
        reset_charged = self._stamp(now) + self.window - now
        return Verdict(allowed, self.limit, self.limit - used, reset_now, self.limit - used - cost, reset_charged,
                       retry)

    def charge(self, now: int, cost: int, lease: str) -> None:
        self.entries = [*self._live(now), (self._stamp(now), cost)]

    def refund(self, now: int, cost: int, lease: str) -> None:
        self.entries = self._live(now)
        while cost and self.entries:
            time, held = self.entries.pop()
            if held > cost:
                self.entries.append((time, held - cost))
            cost -= min(cost, held)

    def reset(self) -> None:
        self.entries = []
