"""Concurrency: at most `limit` slots held by leases that end when released or `ttl` us after taken.

A lease taken at t holds its slots during [t, t + ttl). A hit naming a lease
that is still held renews it: it then holds `cost` slots and ends ttl after
the hit, admitted iff the other leases leave room for it. Releasing frees a
lease's slots whatever the cost given; releasing one not held does nothing.
The check depends on the lease id, which the Model protocol does not pass to
`check`: set `request` to the id of the next operation before checking.
"""

from __future__ import annotations

from . import Verdict


class ConcurrencyModel:
    def __init__(self, limit: int, ttl: int) -> None:
        self.limit, self.ttl = limit, ttl
        self.leases: dict[str, tuple[int, int]] = {}  # id -> (expiry us, slots)
        self.request = ""

    def live(self, now: int) -> dict[str, tuple[int, int]]:
        return {lease: held for lease, held in self.leases.items() if held[0] > now}

    def check(self, now: int, cost: int) -> Verdict:
        live = self.live(now)
        own = live.pop(self.request, (now, 0))
        used = sum(slots for _, slots in live.values())
        allowed = used + cost <= self.limit
        retry = 0
        if not allowed:
            # The earliest expiry after which the others leave room for `cost`.
            retry = min(expiry for expiry, _ in live.values()
                        if sum(slots for end, slots in live.values() if end > expiry) + cost <= self.limit) - now
        last = max([own[0], now, *(expiry for expiry, _ in live.values())])
        last_charged = max([now + self.ttl, *(expiry for expiry, _ in live.values())])
        return Verdict(allowed, self.limit, self.limit - used - own[1], last - now, self.limit - used - cost,
                       last_charged - now, retry)

    def charge(self, now: int, cost: int, lease: str) -> None:
        self.leases = self.live(now)
        self.leases[lease] = (now + self.ttl, cost)

    def refund(self, now: int, cost: int, lease: str) -> None:
        if self.leases.pop(lease, None) is not None:
            self.leases = self.live(now)

    def reset(self) -> None:
        self.leases = {}
