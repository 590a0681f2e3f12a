"""GCRA: emission interval T = period/rate, burst B (counting the first request).

TAT is kept as an exact rational. A request of cost n at t is admitted iff
max(TAT, t) + n*T - B*T <= t; then TAT' = max(TAT, t) + n*T. retry_after
and reset_after are rounded up, remaining is rounded down.
"""

from __future__ import annotations

from fractions import Fraction
from math import ceil, floor

from . import Verdict


class GCRAModel:
    def __init__(self, rate: int, period: int, burst: int) -> None:
        self.interval = Fraction(period, rate)
        self.burst = burst
        self.tat: Fraction | None = None  # None: nothing stored

    def _start(self, now: int) -> Fraction:
        return Fraction(now) if self.tat is None else max(self.tat, Fraction(now))

    def check(self, now: int, cost: int) -> Verdict:
        start = self._start(now)
        after = start + cost * self.interval
        tolerance = self.burst * self.interval
        return Verdict(after - tolerance <= now, self.burst,
                       floor((now - start + tolerance) / self.interval), ceil(start - now),
                       floor((now - after + tolerance) / self.interval), ceil(after - now),
                       ceil(after - tolerance - now))

    def charge(self, now: int, cost: int, lease: str) -> None:
        self.tat = self._start(now) + cost * self.interval

    def refund(self, now: int, cost: int, lease: str) -> None:
        if self.tat is not None:
            tat = self.tat - cost * self.interval
            self.tat = tat if tat > now else None

    def reset(self) -> None:
        self.tat = None
