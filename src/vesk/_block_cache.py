"""The limiter's memory of recent denials, which answers a blocked identity without Redis."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace

from .decision import Decision, LimitState
from .limits import MICROSECONDS, Limit

__all__ = ["BlockCache"]

# Identities remembered at most; past this, expired blocks go first, then the oldest.
_MAX_IDENTITIES = 10_000


@dataclass(frozen=True, slots=True)
class _Block:
    denied: Decision
    cost: int
    noted_us: int
    until_us: int


class BlockCache:
    """Denials remembered per identity and policy, each for min(retry_after, ttl).

    A remembered denial answers only a request of the same identity and policy
    that costs at least as much as the denied one: such a request would have
    been denied too, unless the state changed meanwhile. A change made through
    this process (reset, refund) forgets the blocks it touches; a change made
    elsewhere is seen once the block's `ttl` has run out. Times come from
    `clock` (integer microseconds) when given, else from the monotonic clock.
    Thread-safe.
    """

    def __init__(self, ttl_seconds: float, clock: Callable[[], int] | None) -> None:
        self._ttl_us = round(ttl_seconds * MICROSECONDS)
        self._clock = clock or _monotonic_us
        self._blocks: dict[bytes, dict[tuple[Limit, ...], _Block]] = {}
        self._lock = threading.Lock()

    def answer(self, identity: bytes, policy: tuple[Limit, ...], cost: int) -> Decision | None:
        """The remembered denial, aged to now, or None when no block covers this request."""
        with self._lock:
            blocks = self._blocks.get(identity)
            block = blocks.get(policy) if blocks is not None else None
            if block is None:
                return None
            now = self._clock()
            if now >= block.until_us or now < block.noted_us:
                del blocks[policy]  # type: ignore[union-attr]
                if not blocks:
                    del self._blocks[identity]
                return None
        if cost < block.cost:
            return None
        return _aged(block.denied, (now - block.noted_us) / MICROSECONDS)

    def note(self, identity: bytes, policy: tuple[Limit, ...], cost: int, denied: Decision) -> None:
        """Remembers a denial that Redis gave."""
        lifetime = min(round(denied.retry_after * MICROSECONDS), self._ttl_us)
        if lifetime <= 0:
            return
        now = self._clock()
        with self._lock:
            if identity not in self._blocks and len(self._blocks) >= _MAX_IDENTITIES:
                self._make_room(now)
            self._blocks.setdefault(identity, {})[policy] = _Block(denied, cost, now, now + lifetime)

    def forget(self, identity: bytes, limits: Sequence[Limit]) -> None:
        """Forgets the identity's blocks under every policy that holds one of `limits`
        (a limit's state is shared by every policy that holds it)."""
        state_ids = {limit.key_id for limit in limits}
        with self._lock:
            blocks = self._blocks.get(identity)
            if blocks is None:
                return
            for policy in [policy for policy in blocks if any(limit.key_id in state_ids for limit in policy)]:
                del blocks[policy]
            if not blocks:
                del self._blocks[identity]

    def _make_room(self, now: int) -> None:
        for identity in [identity for identity, blocks in self._blocks.items()
                         if all(block.until_us <= now for block in blocks.values())]:  # fmt: skip
            del self._blocks[identity]
        while len(self._blocks) >= _MAX_IDENTITIES:
            del self._blocks[next(iter(self._blocks))]


def _monotonic_us() -> int:
    return time.monotonic_ns() // 1000


def _aged(denied: Decision, elapsed: float) -> Decision:
    """The denial as it stands `elapsed` seconds later, answered from the cache."""
    states = tuple(
        LimitState(state.limit, state.allowed, state.quota, state.remaining,
                   max(0.0, state.reset_after - elapsed), max(0.0, state.retry_after - elapsed))
        for state in denied.states
    )  # fmt: skip
    return replace(
        denied,
        reset_after=max(0.0, denied.reset_after - elapsed),
        retry_after=max(0.0, denied.retry_after - elapsed),
        states=states,
        fallback="cached",
    )
