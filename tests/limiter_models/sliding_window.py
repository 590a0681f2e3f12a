"""Sliding-window counter: aligned windows of `window` us; at elapsed time e in window k the weighted
count is floor(prev * (window - e) / window) + curr, with prev and curr the cost admitted in windows
k-1 and k; a request of cost c is admitted iff weighted + c <= limit.

The counts never go back to an earlier window: a request is judged at the later of its own time
and the start of the stored counts' window (its times still measured from its own)."""

from __future__ import annotations

from . import Verdict


class SlidingWindowModel:
    def __init__(self, limit: int, window: int) -> None:
        self.limit, self.window = limit, window
        self.number: int | None = None  # the window `curr` belongs to
        self.prev = self.curr = 0

    def _judged(self, now: int) -> tuple[int, int, int, int]:
        """The time a request at `now` is judged at, that time's window, and prev and curr there."""
        at = now if self.number is None else max(now, self.number * self.window)
        number = at // self.window
        if self.number == number:
            return at, number, self.prev, self.curr
        if self.number == number - 1:
            return at, number, self.curr, 0
        return at, number, 0, 0

    def _weighted(self, at: int, prev: int, curr: int) -> int:
        elapsed = at % self.window
        return prev * (self.window - elapsed) // self.window + curr

    def _admits(self, at: int, prev: int, curr: int, number: int, cost: int) -> bool:
        """Whether `cost` fits at time `at` (in window `number` or later) with no further change."""
        later = at // self.window
        if later == number + 1:
            prev, curr = curr, 0
        elif later > number + 1:
            prev = curr = 0
        return self._weighted(at, prev, curr) + cost <= self.limit

    def _empty_after(self, now: int, prev: int, curr: int, number: int) -> int:
        """Time until the weighted count is 0: the first moment at which it is 0 from then on."""
        if curr == 0 and prev == 0:
            return 0
        # The weight only falls: search the last window it still counts in.
        last = number + 1 if curr > 0 else number
        count = curr if curr > 0 else prev
        start = last * self.window
        low, high = start, start + self.window  # weight(high) == 0
        while low < high:
            middle = (low + high) // 2
            if count * (start + self.window - middle) // self.window == 0:
                high = middle
            else:
                low = middle + 1
        return low - now

    def _retry_after(self, now: int, at: int, prev: int, curr: int, number: int, cost: int) -> int:
        # Admission is monotone in time (weights only fall), and certain two windows on.
        low, high = at, (number + 2) * self.window
        while low < high:
            middle = (low + high) // 2
            if self._admits(middle, prev, curr, number, cost):
                high = middle
            else:
                low = middle + 1
        return low - now

    def check(self, now: int, cost: int) -> Verdict:
        at, number, prev, curr = self._judged(now)
        weighted = self._weighted(at, prev, curr)
        allowed = weighted + cost <= self.limit
        retry = 0 if allowed else self._retry_after(now, at, prev, curr, number, cost)
        return Verdict(allowed, self.limit, self.limit - weighted, self._empty_after(now, prev, curr, number),
                       self.limit - weighted - cost, self._empty_after(now, prev, curr + cost, number), retry)

    def charge(self, now: int, cost: int, lease: str) -> None:
        _, number, prev, curr = self._judged(now)
        self.number, self.prev, self.curr = number, prev, curr + cost

    def refund(self, now: int, cost: int, lease: str) -> None:
        _, number, prev, curr = self._judged(now)
        if prev + curr == 0:
            return
        from_curr = min(cost, curr)
        self.number, self.curr, self.prev = number, curr - from_curr, max(0, prev - (cost - from_curr))

    def reset(self) -> None:
        self.number, self.prev, self.curr = None, 0, 0
