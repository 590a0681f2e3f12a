"""How limits are enforced: one atomic script per check, on a vesk.Client."""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import math
import random
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Literal, TypeAlias

from . import _native
from ._block_cache import BlockCache
from ._policy_script import param_count, policy_script
from .client import Client
from .decision import Decision, LimitState
from .errors import RateLimitExceeded, VeskError
from .limits import MICROSECONDS, Concurrency, Limit
from .script import Script

__all__ = ["Identity", "Limiter", "LimiterBase", "OnError"]

OnError: TypeAlias = Literal["raise", "allow", "deny", "local"]
Identity: TypeAlias = str | bytes

_HIT, _PEEK, _RESET, _REFUND = 1, 2, 3, 4
# How long a request id's decision is remembered, at least: a retried hit
# with the same id within this time is charged once.
_MIN_REMEMBER_US = 60 * MICROSECONDS
# The scripts count time in doubles: exact below 2**53 with room for a window on top.
_MAX_NOW_US = 2**52
# Policies worked out and kept per limiter; beyond this many, the store starts afresh.
_MAX_COMPILED = 1024
# Identities a local engine keeps by default (the least recently used go first).
_LOCAL_MAX_IDENTITIES = 100_000
# A policy's script holds each limit's code: Lua compiles one of about a thousand limits of any
# algorithm, so a policy stays well below that.
_MAX_POLICY_LIMITS = 512


@dataclass(frozen=True, slots=True)
class _Compiled:
    """What one policy's calls share, worked out once per policy."""

    policy: tuple[Limit, ...]
    script: Script
    # The policy in native form: keys, parameters and script, for the native core.
    native: _native.Policy


def _compile(limits: Sequence[Limit]) -> _Compiled:
    policy = checked_policy(limits)
    # Remembered decisions belong to the policy's exact limits, in order: the
    # digest keeps the request id that follows it from reaching into it.
    policy_digest = hashlib.sha256("\n".join(limit.key_id for limit in policy).encode()).hexdigest().encode()
    script = policy_script(limit.code for limit in policy)
    smallest = min(policy, key=lambda limit: limit.capacity)
    native = _native.Policy(
        policy, script.sha, script.source,
        [b"\x00" + limit.key_id.encode() for limit in policy],
        b"\x00request\x00" + policy_digest + b"\x00",
        b"\x00generation\x00" + policy_digest,
        max(_MIN_REMEMBER_US, max(limit.window_us for limit in policy)),
        [list(limit.params(b"")[: param_count(limit.code)]) for limit in policy],
        # Only a spread fixed window's parameters depend on the identity: its offset.
        [limit.identity_dependent for limit in policy],
        [limit.code for limit in policy], any(isinstance(limit, Concurrency) for limit in policy),
        smallest.capacity, smallest.label,
    )  # fmt: skip
    return _Compiled(policy=policy, script=script, native=native)


class LimiterBase:
    """What the sync and asyncio limiters share: the policies compiled for the native
    core (which checks requests, builds each script call and reads its reply into a
    Decision), the failure policy, the block cache and shadow mode. The subclasses run
    the native core's operations, each on its own client."""

    # The on_error policies this front end carries out.
    _ON_ERROR: tuple[str, ...] = ("raise", "allow", "deny")
    _core: _native.LimiterCore

    def __init__(
        self,
        *,
        prefix: str,
        clock: Callable[[], int] | None,
        on_error: OnError,
        block_cache: bool,
        block_cache_ttl: float,
        shadow: bool,
    ) -> None:
        if not isinstance(prefix, str):
            raise TypeError(f"prefix must be a str, not {type(prefix).__name__}")
        if on_error not in self._ON_ERROR:
            choices = ", ".join(repr(choice) for choice in self._ON_ERROR[:-1]) + f" or {self._ON_ERROR[-1]!r}"
            raise ValueError(f"on_error must be {choices}, not {on_error!r}")
        if clock is not None and not callable(clock):
            raise TypeError("clock must be a callable returning integer microseconds")
        if isinstance(block_cache_ttl, bool) or not isinstance(block_cache_ttl, (int, float)):
            raise TypeError(f"block_cache_ttl must be a number of seconds, not {type(block_cache_ttl).__name__}")
        if not (math.isfinite(block_cache_ttl) and block_cache_ttl > 0):
            raise ValueError(f"block_cache_ttl must be a positive number of seconds, not {block_cache_ttl!r}")
        self._prefix = prefix
        self._clock = clock
        self._on_error: OnError = on_error
        if not isinstance(shadow, bool):
            raise TypeError(f"shadow must be a bool, not {type(shadow).__name__}")
        self._blocks = BlockCache(block_cache_ttl, self._now if clock is not None else None) if block_cache else None
        self._shadow = shadow
        self._compiled: dict[tuple[Limit, ...], _Compiled] = {}

    def _compile(self, limits: Sequence[Limit]) -> _Compiled:
        key = tuple(limits)
        compiled = self._compiled.get(key)
        if compiled is None:
            compiled = _compile(key)
            if len(self._compiled) >= _MAX_COMPILED:
                self._compiled.clear()
            self._compiled[key] = compiled
        return compiled

    def _shadowed(self, decision: Decision) -> Decision:
        """In shadow mode, a refusal let through: allowed, and marked as shadow."""
        if self._shadow and not decision.allowed:
            return dataclasses.replace(decision, allowed=True, shadow=True)
        return decision

    def _native_policy(self, limits: tuple[Limit, ...]) -> _native.Policy:
        """The native core's policy of `limits`, checked; equal policies share one."""
        return self._compile(limits).native

    def _cached_denial(
        self, identity: Identity, limits: tuple[Limit, ...], cost: int, request_id: str | None
    ) -> Decision | None:
        """The block cache's answer to a hit, after checking it as the hit would be."""
        assert self._blocks is not None
        key_identity = _identity_bytes(identity)
        compiled = self._compile(limits)
        compiled.native.check_cost(cost)
        if request_id is not None:
            # A retried request keeps its remembered admission: only Redis knows it
            # (and the native hit checks the id).
            return None
        return self._blocks.answer(key_identity, compiled.policy, cost)

    def _note_hit(self, identity: Identity, limits: tuple[Limit, ...], cost: int, decision: Decision) -> None:
        """Tells the block cache of a hit that Redis decided: a denial is remembered (Redis
        remembers only admissions under a request id, so a denial is always today's); an
        admission changed the states, so the blocks of every policy sharing one go."""
        assert self._blocks is not None
        if decision.fallback is not None:
            return
        if decision.allowed:
            self._blocks.forget(_identity_bytes(identity), limits)
        else:
            self._blocks.note(_identity_bytes(identity), limits, cost, decision)

    def _forget_blocks(self, identity: Identity, limits: tuple[Limit, ...]) -> None:
        """A reset or refund: the blocks of every policy sharing a limit's state go."""
        if self._blocks is not None:
            key_identity = _identity_bytes(identity)
            self._blocks.forget(key_identity, self._compile(limits).policy)

    def _released_locally(self, identity: Identity, limits: tuple[Limit, ...], decision: Decision) -> bool:
        """Releases the leases of a lease() block's decision when the local engine granted
        them, even if Redis is back by then: Redis never held them. False for leases Redis
        granted, which the caller gives back through refund."""
        if decision.fallback != "local":
            return False
        assert decision.lease is not None and decision.error is not None
        self._core.decide_locally(_REFUND, identity, _leased(limits), 1, decision.lease, decision.error)
        return True

    def _unsent(
        self,
        identity: Identity,
        limits: tuple[Limit, ...],
        cost: int,
        failure: VeskError,
        mode: int = _HIT,
        request: str | None = None,
    ) -> Decision:
        """An operation that failed before it could be sent (a closed client, say), after
        checking it as it would have been: raised or decided by the failure policy."""
        _identity_bytes(identity)
        compiled = self._compile(limits)
        compiled.native.check_cost(cost)
        if self._on_error == "raise":
            raise failure
        if self._on_error == "local":
            return self._core.decide_locally(mode, identity, limits, cost, request, failure)
        return _fallback_decision(compiled.policy, self._on_error == "allow", failure)

    def _now(self) -> int:
        if self._clock is None:
            return 0
        now = self._clock()
        if isinstance(now, bool) or not isinstance(now, int) or not 0 < now < _MAX_NOW_US:
            raise ValueError(f"clock must return positive integer microseconds below 2**52, not {now!r}")
        return now


class Limiter(LimiterBase):
    """Checks requests of identities against limits, atomically, on Redis.

    Every operation runs one script in one round trip: a policy of several
    limits is checked as a whole, and either every limit charges the
    request's `cost` or none does. A policy holds each limit, and each
    stored state, once: limits differing only in name share a state, and a
    policy holding two such raises ValueError naming them. Time is the
    server's clock (TIME, in microseconds) unless `clock` is given: a
    callable returning integer microseconds since the epoch, for tests and
    simulations.

    Keys: `prefix` + a hash tag of the identity + SHA-256 hex of the
    identity and the limit; the server never sees an identity's text. Every
    key expires once its state would be empty again (a sliding window's when
    the window after its stored one ends), with a second's grace.

    When Redis fails, or answers something that is not a verdict on the
    policy, `on_error` decides: "raise" (the VeskError reaches the caller),
    "allow" (fail open), "deny" (fail closed) or "local"; the decision's
    `fallback` says which happened.

    on_error="local" is the insurance limiter: while Redis fails, an
    in-process engine decides with the same algorithms and the same policy,
    each limit's amounts divided by `local_share` (the number of processes
    sharing the limits), rounded up: a fixed window's, sliding window's,
    sliding log's and concurrency limit's `limit`, a token bucket's
    `capacity_tokens` and `refill`, a GCRA's `rate` and `burst`; windows,
    periods and lease times stay. Such a decision has fallback "local" and
    `error` the failure. The local state is this limiter's, in this process:
    it is never merged with Redis's, so when Redis answers again it decides
    from what it held, and what was charged locally is forgotten there. A
    request costing more than a limit's share is denied locally. The engine
    keeps at most `local_max_identities` identities (once that many are held,
    a new one replaces the least recently used); its states expire as the
    Redis keys would.

    With `block_cache=True`, a hit denied by Redis is remembered for at most
    min(retry_after, `block_cache_ttl`) seconds (measured with `clock` when
    given): meanwhile a hit of the same identity, policy and cost, carrying
    no request_id, is answered locally without a round trip (`fallback ==
    "cached"`) with what Redis would answer: the denial, its times counted
    down by the time passed. A block
    lasts only while every limit's `remaining` is sure to stay as it was (for
    good at a full quota, to a fixed window's end, to a token bucket's or
    GCRA's next unit back, to another limit's retry_after when it denied
    exactly remaining + 1, else for the denial's microsecond). A hit admitted
    through this limiter, a reset or a refund forgets the blocks of every
    policy holding one of its limits; a change made elsewhere is seen within
    `block_cache_ttl`.

    With `shadow=True` nothing is refused: every check is made as usual (a
    refused hit charges nothing, as always), but `hit`, `hit_many`, `peek`,
    `wait` and `lease` answer a refusal as allowed, with `decision.shadow`
    True and the refusal's `denied_by`, `remaining` and `retry_after`: how a
    new limit is tried on live traffic before it is enforced (the metrics
    count such decisions as "shadow_denied"). Thread-safe.
    """

    _ON_ERROR = ("raise", "allow", "deny", "local")

    def __init__(
        self,
        client: Client,
        *,
        prefix: str = "vesk:",
        clock: Callable[[], int] | None = None,
        on_error: OnError = "raise",
        block_cache: bool = False,
        block_cache_ttl: float = 1.0,
        shadow: bool = False,
        local_share: int = 1,
        local_max_identities: int = _LOCAL_MAX_IDENTITIES,
    ) -> None:
        if not isinstance(client, Client):
            raise TypeError(f"client must be a vesk.Client, not {type(client).__name__}")
        super().__init__(
            prefix=prefix, clock=clock, on_error=on_error, block_cache=block_cache, block_cache_ttl=block_cache_ttl,
            shadow=shadow,
        )
        _check_positive("local_share", local_share)
        _check_positive("local_max_identities", local_max_identities)
        self._client: Client | None = client
        self._local = _native.LocalEngine(local_max_identities) if on_error == "local" else None
        self._start(client._core, local_share)

    @classmethod
    def local(
        cls,
        *,
        clock: Callable[[], int] | None = None,
        max_identities: int = _LOCAL_MAX_IDENTITIES,
    ) -> Limiter:
        """A limiter that keeps its state in this process, without Redis.

        The same algorithms, policies, checks and decisions as on Redis, every
        integer the same for the same clock (the system clock in microseconds
        unless `clock` is given); hit, hit_many, peek, reset, refund and lease
        all work. The state is this limiter object's: share the object between
        threads (it is thread-safe), not between processes. At most
        `max_identities` identities are kept (once that many are held, a new
        one replaces the least recently used); states expire as the Redis
        keys would. For tests and
        single-process applications.
        """
        _check_positive("max_identities", max_identities)
        limiter = cls.__new__(cls)
        LimiterBase.__init__(
            limiter, prefix="", clock=clock, on_error="raise", block_cache=False, block_cache_ttl=1.0, shadow=False
        )
        limiter._client = None
        limiter._local = _native.LocalEngine(max_identities)
        limiter._start(None, 1)
        return limiter

    def _start(self, core: _native.NativeClient | None, local_share: int) -> None:
        self._core = _native.LimiterCore(
            core, self._prefix, self._clock, self._native_policy, _fallback_decision, self._on_error,
            self._local, local_share,
        )  # fmt: skip
        # Without a block cache or shadow mode a hit goes straight to the native core.
        self._hit: Callable[[Identity, tuple[Limit, ...], int, str | None], Decision] = (
            self._core.hit if self._blocks is None and not self._shadow else self._hit_checked
        )

    def hit(self, identity: Identity, *limits: Limit, cost: int = 1, request_id: str | None = None) -> Decision:
        """Charges `cost` to every limit if all allow it; otherwise charges nothing.

        With `request_id` (a non-empty str), a retried hit with the same id
        and the same limits (within the longest window of the limits, and at
        least a minute) of an admitted request returns that admission and
        charges nothing more; the admission is remembered for this identity
        and these exact limits only, and `reset` with them forgets it. A denial
        charged nothing and is not remembered: a retry of a denied request is
        decided afresh. A Concurrency limit's lease is
        named by `request_id`, or by a new random id; Decision.lease holds it.
        """
        return self._hit(identity, limits, cost, request_id)

    def hit_many(self, items: Iterable[tuple[Identity, int]], *limits: Limit) -> list[Decision]:
        """Decides many hits under the same limits in one round trip: one decision per
        (identity, cost) item, in order, each hit atomic on its own as `hit` is.

        Every item is checked before any is sent (a bad one raises, and none is
        sent). An item that fails gets the `on_error` decision; with
        on_error="raise" the first failure is raised, and the other items were
        decided, and charged, all the same. Requests ids are not taken, and the
        block cache is neither asked nor told: every item reaches Redis.
        """
        decisions = self._core.hit_many(items, limits)
        return [self._shadowed(decision) for decision in decisions] if self._shadow else decisions

    def wait(self, identity: Identity, *limits: Limit, cost: int = 1, timeout: float | None = None) -> Decision:
        """Hits until the request is admitted, sleeping between tries; returns the admitting decision.

        After a denial it sleeps the decision's `retry_after` and a little
        more (up to a tenth again, at random, so that waiters sharing a limit
        do not all come back at once; at least a millisecond), then hits
        again: never a busy wait, and never admitted early, as Redis decides
        each try. With `timeout` (seconds), raises vesk.RateLimitExceeded
        carrying the last denial as soon as the next try would come after
        it. Sleeps in real time whatever the limiter's `clock`. The tool for
        outbound throttling: workers that share a limit of a paid API wait
        for their turn.
        """
        deadline = _deadline(timeout)
        while True:
            decision = self._hit(identity, limits, cost, None)
            if decision.allowed:
                return decision
            time.sleep(_pause(decision, deadline))

    def peek(self, identity: Identity, *limits: Limit, cost: int = 1) -> Decision:
        """Would a request of `cost` be admitted now? Charges nothing."""
        return self._shadowed(self._core.operate(_PEEK, identity, limits, cost, None))

    def reset(self, identity: Identity, *limits: Limit) -> Decision:
        """Forgets the identity's state under these limits; returns the state afterwards."""
        self._forget_blocks(identity, limits)
        return self._core.operate(_RESET, identity, limits, 1, None)

    def refund(self, identity: Identity, *limits: Limit, cost: int = 1, lease: str | None = None) -> Decision:
        """Gives `cost` back to each limit (never beyond its full quota); a Concurrency
        limit releases `lease` instead (releasing twice changes nothing)."""
        self._forget_blocks(identity, limits)
        return self._core.operate(_REFUND, identity, limits, cost, lease)

    @contextlib.contextmanager
    def lease(self, identity: Identity, *limits: Limit, cost: int = 1) -> Iterator[Decision]:
        """Holds a lease of every Concurrency limit among `limits` for the block.

        The block's request is one hit of `cost` on every limit. Yields the
        hit's decision; when it was allowed, the leases are released on
        leaving the block, whatever happens in it, and the other limits keep
        their charge. A denied decision is yielded as it is: check
        `decision.allowed`. Raises ValueError when no limit is a Concurrency
        limit. A lease taken by a hit that an exception (Ctrl-C) cut short
        comes back only when it expires.
        """
        _check_leased(limits)
        decision = self._hit(identity, limits, cost, None)
        try:
            yield decision
        finally:
            if _holds_lease(decision) and not self._released_locally(identity, limits, decision):
                assert decision.lease is not None
                self.refund(identity, *_leased(limits), lease=decision.lease)

    def _hit_checked(
        self, identity: Identity, limits: tuple[Limit, ...], cost: int, request_id: str | None
    ) -> Decision:
        """A hit through the block cache, when there is one, and shadow mode."""
        decision = None if self._blocks is None else self._cached_denial(identity, limits, cost, request_id)
        if decision is None:
            decision = self._core.hit(identity, limits, cost, request_id)
            if self._blocks is not None:
                self._note_hit(identity, limits, cost, decision)
        return self._shadowed(decision)


def script_call(
    mode: int, identity: bytes, policy: tuple[Limit, ...], cost: int, request: str, *, remember: bool, now_us: int
) -> tuple[list[bytes], list[str]]:
    """The keys (before hashing) and arguments of one run of the policy script, as the
    native core builds them; now_us 0 is the server's clock."""
    keys, args = _compile(policy).native.call_args(mode, identity, cost, request, remember, now_us)
    return keys, args


# Waiting: at least this long between tries, plus up to this share of the wait again.
_MIN_PAUSE = 0.001
_JITTER = 0.1


def _deadline(timeout: float | None) -> float | None:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if not (math.isfinite(timeout) and timeout >= 0):
        raise ValueError(f"timeout must be a non-negative number of seconds, not {timeout!r}")
    return time.monotonic() + timeout


def _pause(denied: Decision, deadline: float | None) -> float:
    """The sleep before the next try; RateLimitExceeded when that try would come after `deadline`."""
    pause = max(denied.retry_after, _MIN_PAUSE) * (1 + random.uniform(0, _JITTER))
    if deadline is not None and time.monotonic() + pause > deadline:
        raise RateLimitExceeded(denied)
    return pause


def _check_positive(name: str, value: object) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")


def _check_leased(limits: Sequence[Limit]) -> None:
    if not any(isinstance(limit, Concurrency) for limit in limits):
        raise ValueError("a lease needs a Concurrency limit")


def _leased(limits: Sequence[Limit]) -> tuple[Limit, ...]:
    """The limits whose leases a lease() block gives back on leaving."""
    return tuple(limit for limit in limits if isinstance(limit, Concurrency))


def _holds_lease(decision: Decision) -> bool:
    """True when the decision took a lease that its holder has to give back: Redis's
    or the local engine's; a fail-open or fail-closed decision took none."""
    return decision.allowed and decision.lease is not None and decision.fallback in (None, "local")


def _identity_bytes(identity: Identity) -> bytes:
    if isinstance(identity, str):
        return identity.encode("utf-8")
    if isinstance(identity, bytes):
        return identity
    raise TypeError(f"identity must be str or bytes, not {type(identity).__name__}")


def checked_policy(limits: Sequence[Limit]) -> tuple[Limit, ...]:
    """`limits` as a policy, or the ValueError (TypeError) every operation raises for them."""
    if not limits:
        raise ValueError("at least one limit is needed")
    if len(limits) > _MAX_POLICY_LIMITS:
        raise ValueError(f"a policy holds at most {_MAX_POLICY_LIMITS} limits, not {len(limits)}")
    for limit in limits:
        if not isinstance(limit, Limit):
            raise TypeError(f"limits must be vesk limits, not {type(limit).__name__}")
    if len(set(limits)) != len(limits):
        raise ValueError("a policy holds each limit once")
    # Limits that differ only in name (or in a window below a microsecond) keep one
    # stored state: a policy holding both would charge it twice.
    holders: dict[str, Limit] = {}
    for limit in limits:
        holder = holders.setdefault(limit.key_id, limit)
        if holder is not limit:
            raise ValueError(f"{holder!r} and {limit!r} share one stored state; a policy holds each state once")
    return tuple(limits)


def _fallback_decision(policy: tuple[Limit, ...], allow: bool, failure: VeskError) -> Decision:
    first = policy[0]
    # Without Redis nothing tells when to come back; a second is a short,
    # honest guess that keeps clients from hammering.
    retry = 0.0 if allow else 1.0
    states = tuple(LimitState(limit, allow, limit.capacity, 0, 0.0, retry) for limit in policy)
    return Decision(
        allow, first.capacity, 0, 0.0, retry, None if allow else first, states,
        fallback="open" if allow else "closed", error=failure,
    )  # fmt: skip
