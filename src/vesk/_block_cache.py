"""The limiter's memory of recent denials, which answers a blocked identity without Redis."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace

from .decision import Decision, LimitState
from .limits import GCRA, MICROSECONDS, FixedWindow, Limit, TokenBucket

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
    """Denials remembered per identity and policy, each for at most min(retry_after, ttl).

    A remembered denial answers only a request of the same identity, policy
    and cost, with its times counted down by the time passed: what Redis
    would answer, as long as the state has not changed meanwhile. So a block
    lasts no longer than every limit's numbers stay as they were (see
    `_steady_us`). A change made through this process (an admitted hit, a
    reset, a refund) forgets the blocks it touches; a change made elsewhere is
    seen once the block's `ttl` has run out. Times come from `clock` (integer
    microseconds) when given, else from the monotonic clock. Thread-safe.
    """

    def __init__(self, ttl_seconds: float, clock: Callable[[], int] | None) -> None:
        self._ttl_us = round(ttl_seconds * MICROSECONDS)
        self._clock = clock or _monotonic_us
        self._blocks: dict[bytes, dict[tuple[Limit, ...], _Block]] = {}
        self._lock = threading.Lock()

    def answer(self, identity: bytes, policy: tuple[Limit, ...], cost: int) -> Decision | None:
        """The remembered denial of this cost, aged to now, or None when no block covers this request."""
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
        if cost != block.cost:
            # Another cost may be denied by another limit, or for longer: Redis decides it.
            return None
        return _aged(block.denied, now - block.noted_us)

    def note(self, identity: bytes, policy: tuple[Limit, ...], cost: int, denied: Decision) -> None:
        """Remembers a denial that Redis gave."""
        lifetime = min(_us(denied.retry_after), self._ttl_us)
        for state in denied.states:
            steady = _steady_us(state, cost)
            if steady is not None:
                lifetime = min(lifetime, steady)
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
        with self._lock:
            blocks = self._blocks.get(identity)
            if blocks is None:
                return  # the common case, after every admitted hit: nothing to work out
            state_ids = {limit.key_id for limit in limits}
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


def _us(seconds: float) -> int:
    """A decision's time back in the whole microseconds Redis answered it in."""
    return round(seconds * MICROSECONDS)


def _steady_us(state: LimitState, cost: int) -> int | None:
    """How long after the denial this limit's answer to a request of `cost` stays the
    same but for its times counting down (None: for good), with nothing charged meanwhile.

    Every algorithm admits a request iff its cost is at most `remaining`, which only
    grows while nothing is charged: a limit's answer changes when its first unit comes
    back. A full limit has none to come back. A fixed window's count holds until its
    window ends. A token bucket's or GCRA's next unit comes back no sooner than
    reset_after - 1 us - (quota - remaining - 1) units' time (reset_after being that of
    all of them, rounded up). Otherwise only a denial of exactly remaining + 1 says when
    the first unit comes back: its retry_after.
    """
    limit = state.limit
    if state.remaining >= state.quota:
        return None
    if isinstance(limit, FixedWindow):
        return _us(state.reset_after)
    if isinstance(limit, (TokenBucket, GCRA)):
        if isinstance(limit, TokenBucket):
            _, per, period_us, _ = limit.params(b"")
        else:
            per, period_us, _, _ = limit.params(b"")
        # The largest e with e * per <= (reset - 1) * per - (quota - remaining - 1) * period_us, plus one.
        missing = state.quota - state.remaining - 1
        return max(1, ((_us(state.reset_after) - 1) * per - missing * period_us) // per + 1)
    if not state.allowed and cost == state.remaining + 1:
        return _us(state.retry_after)
    return 1  # only the denial's own microsecond


def _aged(denied: Decision, elapsed_us: int) -> Decision:
    """The denial as it stands `elapsed_us` later, answered from the cache: its times counted
    down in whole microseconds, as Redis counts them."""

    def later(seconds: float) -> float:
        return max(0, _us(seconds) - elapsed_us) / MICROSECONDS

    states = tuple(
        LimitState(state.limit, state.allowed, state.quota, state.remaining,
                   later(state.reset_after), later(state.retry_after))
        for state in denied.states
    )  # fmt: skip
    return replace(
        denied,
        reset_after=later(denied.reset_after),
        retry_after=later(denied.retry_after),
        states=states,
        fallback="cached",
    )
