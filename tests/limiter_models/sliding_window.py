"""Sliding-window counter: aligned windows of `window` us; at elapsed time e in window k the weighted
count is floor(prev * (window - e) / window) + curr, with prev and curr the cost admitted in windows
k-1 and k; a request of cost c is admitted iff weighted + c <= limit."""

from __future__ import annotations

from . import Verdict


class SlidingWindowModel:
    def __init__(self, limit: int, window: int) -> None:
        self.limit, self.window = limit, window
        self.number: int | None = None  # the window `curr` belongs to
        self.prev = self.curr = 0

    def _counts(self, now: int) -> tuple[int, int, int]:
        number = now // self.window
        if self.number == number:
            return number, self.prev, self.curr
        if self.number == number - 1:
            return number, self.curr, 0
        return number, 0, 0

    def _weighted(self, now: int, prev: int, curr: int) -> int:
        elapsed = now % self.window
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

    def _retry_after(self, now: int, prev: int, curr: int, number: int, cost: int) -> int:
        # Admission is monotone in time (weights only fall), and certain two windows on.
        low, high = now, (number + 2) * self.window
        while low < high:
            middle = (low + high) // 2
            if self._admits(middle, prev, curr, number, cost):
                high = middle
            else:
                low = middle + 1
        return low - now

    def check(self, now: int, cost: int) -> Verdict:
        number, prev, curr = self._counts(now)
        weighted = self._weighted(now, prev, curr)
        allowed = weighted + cost <= self.limit
        retry = 0 if allowed else self._retry_after(now, prev, curr, number, cost)
        return Verdict(allowed, self.limit, self.limit - weighted, self._empty_after(now, prev, curr, number),
                       self.limit - weighted - cost, self._empty_after(now, prev, curr + cost, number), retry)

    def charge(self, now: int, cost: int, lease: str) -> None:
        number, prev, curr = self._counts(now)
        self.number, self.prev, self.curr = number, prev, curr + cost

    def refund(self, now: int, cost: int, lease: str) -> None:
        number, prev, curr = self._counts(now)
        from_curr = min(cost, curr)
        self.number, self.curr, self.prev = number, curr - from_curr, max(0, prev - (cost - from_curr))

    def reset(self) -> None:
        self.number, self.prev, self.curr = None, 0, 0
