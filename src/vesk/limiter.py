"""How limits are enforced: one atomic script per check, on a vesk.Client."""

from __future__ import annotations

import threading
import time
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Literal

from ._policy_script import POLICY_SCRIPT, REPLY_HEAD, REPLY_PER_LIMIT
from .client import Client
from .decision import Decision, LimitState
from .errors import VeskError
from .limits import MICROSECONDS, Concurrency, Limit

__all__ = ["Identity", "Limiter", "LimiterBase", "OnError"]

type OnError = Literal["raise", "allow", "deny"]
type Identity = str | bytes

_HIT, _PEEK, _RESET, _REFUND = 1, 2, 3, 4
# How long a request id's decision is remembered, at least: a retried hit
# with the same id within this time is charged once.
_MIN_REMEMBER_US = 60 * MICROSECONDS


@dataclass(frozen=True, slots=True)
class _Plan:
    """One operation, checked and ready for its single script run."""

    mode: int
    identity: bytes
    policy: tuple[Limit, ...]
    keys: list[bytes]
    args: list[int | str]
    lease: str | None = None


class LimiterBase:
    """What the sync and asyncio limiters share: checking requests, building the script
    call, reading its reply into a Decision, the failure policy and the block cache.
    The subclasses only run the call, each on its own client."""

    def __init__(
        self,
        *,
        prefix: str,
        clock: Callable[[], int] | None,
        on_error: OnError,
        block_cache: bool,
    ) -> None:
        if not isinstance(prefix, str):
            raise TypeError(f"prefix must be a str, not {type(prefix).__name__}")
        if on_error not in ("raise", "allow", "deny"):
            raise ValueError(f"on_error must be 'raise', 'allow' or 'deny', not {on_error!r}")
        if clock is not None and not callable(clock):
            raise TypeError("clock must be a callable returning integer microseconds")
        self._prefix = prefix
        self._clock = clock
        self._on_error: OnError = on_error
        self._blocked: dict[tuple[bytes, tuple[Limit, ...]], float] | None = {} if block_cache else None
        self._blocked_lock = threading.Lock()

    def _plan_hit(
        self, identity: Identity, limits: Sequence[Limit], cost: int, request_id: str | None
    ) -> _Plan | Decision:
        """The hit to run, or the decision a known block gives without Redis."""
        key_identity = _identity_bytes(identity)
        policy = _policy(limits)
        _check_cost(policy, cost)
        lease = request_id
        if lease is None and any(isinstance(limit, Concurrency) for limit in policy):
            lease = uuid.uuid4().hex
        cached = self._cached_block(key_identity, policy)
        if cached is not None:
            return cached
        return self._plan(_HIT, key_identity, policy, cost, lease or "", remember=request_id is not None, lease=lease)

    def _plan_peek(self, identity: Identity, limits: Sequence[Limit], cost: int) -> _Plan:
        key_identity = _identity_bytes(identity)
        policy = _policy(limits)
        _check_cost(policy, cost)
        return self._plan(_PEEK, key_identity, policy, cost, "", remember=False)

    def _plan_reset(self, identity: Identity, limits: Sequence[Limit]) -> _Plan:
        key_identity = _identity_bytes(identity)
        policy = _policy(limits)
        self._forget_block(key_identity, policy)
        return self._plan(_RESET, key_identity, policy, 1, "", remember=False)

    def _plan_refund(self, identity: Identity, limits: Sequence[Limit], cost: int, lease: str | None) -> _Plan:
        key_identity = _identity_bytes(identity)
        policy = _policy(limits)
        _check_cost(policy, cost)
        self._forget_block(key_identity, policy)
        return self._plan(_REFUND, key_identity, policy, cost, lease or "", remember=False)

    def _plan(
        self,
        mode: int,
        identity: bytes,
        policy: tuple[Limit, ...],
        cost: int,
        request: str,
        *,
        remember: bool,
        lease: str | None = None,
    ) -> _Plan:
        keys, args = script_call(mode, identity, policy, cost, request, remember=remember, now_us=self._now())
        return _Plan(mode, identity, policy, keys, args, lease)

    def _finish(self, plan: _Plan, reply: object, failure: VeskError | None) -> Decision:
        """The decision from the script's reply, or from the failure under the on_error policy."""
        if failure is not None:
            if self._on_error == "raise":
                raise failure
            return _fallback_decision(plan.policy, self._on_error == "allow", failure)
        decision = _decision(plan.policy, reply)
        if plan.mode == _HIT:
            if plan.lease is not None and decision.allowed:
                decision = _with_lease(decision, plan.lease)
            self._note_block(plan.identity, plan.policy, decision)
        return decision

    def _now(self) -> int:
        if self._clock is None:
            return 0
        now = self._clock()
        if isinstance(now, bool) or not isinstance(now, int) or now <= 0:
            raise ValueError(f"clock must return positive integer microseconds, not {now!r}")
        return now

    def _cached_block(self, identity: bytes, policy: tuple[Limit, ...]) -> Decision | None:
        if self._blocked is None:
            return None
        with self._blocked_lock:
            until = self._blocked.get((identity, policy))
            if until is None:
                return None
            left = until - time.monotonic()
            if left <= 0:
                del self._blocked[(identity, policy)]
                return None
        states = tuple(LimitState(limit, False, limit.capacity, 0, left, left) for limit in policy)
        return Decision(False, policy[0].capacity, 0, left, left, policy[0], states, fallback="cached")

    def _note_block(self, identity: bytes, policy: tuple[Limit, ...], decision: Decision) -> None:
        if self._blocked is None or decision.allowed or decision.fallback is not None:
            return
        with self._blocked_lock:
            self._blocked[(identity, policy)] = time.monotonic() + decision.retry_after

    def _forget_block(self, identity: bytes, policy: tuple[Limit, ...]) -> None:
        if self._blocked is not None:
            with self._blocked_lock:
                self._blocked.pop((identity, policy), None)


class Limiter(LimiterBase):
    """Checks requests of identities against limits, atomically, on Redis.

    Every operation runs one script in one round trip: a policy of several
    limits is checked as a whole, and either every limit charges the
    request's `cost` or none does. Time is the server's clock (TIME, in
    microseconds) unless `clock` is given: a callable returning integer
    microseconds since the epoch, for tests and simulations.

    Keys: `prefix` + a hash tag of the identity + SHA-256 hex of the
    identity and the limit; the server never sees an identity's text. Every
    key expires when its state would be empty again.

    When Redis fails, `on_error` decides: "raise" (the VeskError reaches the
    caller), "allow" (fail open) or "deny" (fail closed); the decision's
    `fallback` says which happened. With `block_cache=True`, a denied
    identity is answered locally, without a round trip, until its
    retry_after has passed. Thread-safe.
    """

    def __init__(
        self,
        client: Client,
        *,
        prefix: str = "vesk:",
        clock: Callable[[], int] | None = None,
        on_error: OnError = "raise",
        block_cache: bool = False,
    ) -> None:
        if not isinstance(client, Client):
            raise TypeError(f"client must be a vesk.Client, not {type(client).__name__}")
        super().__init__(prefix=prefix, clock=clock, on_error=on_error, block_cache=block_cache)
        self._client = client
        # Loaded up front, so that the first check finds it in place; should
        # Redis be unreachable now, the first check loads it (or fails).
        try:
            client.load(POLICY_SCRIPT)
        except VeskError:
            if on_error == "raise":
                raise

    def hit(self, identity: Identity, *limits: Limit, cost: int = 1, request_id: str | None = None) -> Decision:
        """Charges `cost` to every limit if all allow it; otherwise charges nothing.

        With `request_id`, a retried hit with the same id (within the
        longest window of the limits, and at least a minute) returns the first
        decision and charges nothing more. A Concurrency limit's lease is
        named by `request_id`, or by a new random id; Decision.lease holds it.
        """
        plan = self._plan_hit(identity, limits, cost, request_id)
        return plan if isinstance(plan, Decision) else self._execute(plan)

    def peek(self, identity: Identity, *limits: Limit, cost: int = 1) -> Decision:
        """Would a request of `cost` be admitted now? Charges nothing."""
        return self._execute(self._plan_peek(identity, limits, cost))

    def reset(self, identity: Identity, *limits: Limit) -> Decision:
        """Forgets the identity's state under these limits; returns the state afterwards."""
        return self._execute(self._plan_reset(identity, limits))

    def refund(self, identity: Identity, *limits: Limit, cost: int = 1, lease: str | None = None) -> Decision:
        """Gives `cost` back to each limit (never beyond its full quota); a Concurrency
        limit releases `lease` instead (releasing twice changes nothing)."""
        return self._execute(self._plan_refund(identity, limits, cost, lease))

    def _execute(self, plan: _Plan) -> Decision:
        try:
            reply = self._client.run(POLICY_SCRIPT, plan.keys, plan.args, identity=plan.identity, key_prefix=self._prefix)
        except VeskError as failure:
            return self._finish(plan, None, failure)
        return self._finish(plan, reply, None)


def script_call(
    mode: int, identity: bytes, policy: tuple[Limit, ...], cost: int, request: str, *, remember: bool, now_us: int
) -> tuple[list[bytes], list[int | str]]:
    """The keys (before hashing) and arguments of one run of the policy script; now_us 0 is the server's clock."""
    keys = [identity + b"\x00" + limit.key_id.encode() for limit in policy]
    if remember:
        keys.append(identity + b"\x00request\x00" + request.encode())
    remember_us = max(_MIN_REMEMBER_US, max(limit.window_us for limit in policy))
    args: list[int | str] = [now_us, mode, cost, request, remember_us, len(policy)]
    for limit in policy:
        args.append(limit.code)
        args.extend(limit.params(identity))
    return keys, args


def _identity_bytes(identity: Identity) -> bytes:
    if isinstance(identity, str):
        return identity.encode("utf-8")
    if isinstance(identity, bytes):
        return identity
    raise TypeError(f"identity must be str or bytes, not {type(identity).__name__}")


def _policy(limits: Sequence[Limit]) -> tuple[Limit, ...]:
    if not limits:
        raise ValueError("at least one limit is needed")
    for limit in limits:
        if not isinstance(limit, Limit):
            raise TypeError(f"limits must be vesk limits, not {type(limit).__name__}")
    if len(set(limits)) != len(limits):
        raise ValueError("a policy holds each limit once")
    return tuple(limits)


def _check_cost(policy: tuple[Limit, ...], cost: int) -> None:
    if isinstance(cost, bool) or not isinstance(cost, int):
        raise TypeError(f"cost must be an int, not {type(cost).__name__}")
    if cost < 1:
        raise ValueError(f"cost must be at least 1, not {cost}")
    for limit in policy:
        if cost > limit.capacity:
            raise ValueError(f"cost {cost} exceeds what {limit.label} can ever admit at once ({limit.capacity})")


def _seconds(microseconds: int) -> float:
    return microseconds / MICROSECONDS


def _decision(policy: tuple[Limit, ...], reply: object) -> Decision:
    if not isinstance(reply, list) or len(reply) != REPLY_HEAD + REPLY_PER_LIMIT * len(policy):
        raise VeskError(f"unexpected reply from the rate-limit script: {reply!r}")
    allowed, denied_by, _now = reply[:REPLY_HEAD]
    states = []
    for index, limit in enumerate(policy):
        base = REPLY_HEAD + REPLY_PER_LIMIT * index
        ok, quota, remaining, reset_after, retry_after = reply[base : base + REPLY_PER_LIMIT]
        states.append(LimitState(limit, ok == 1, quota, remaining, _seconds(reset_after), _seconds(retry_after)))
    denying = policy[denied_by - 1] if denied_by else None
    if denying is not None:
        deciding = states[denied_by - 1]
        retry = max(state.retry_after for state in states if not state.allowed)
    else:
        deciding = min(states, key=lambda state: state.remaining)
        retry = 0.0
    return Decision(
        allowed == 1, deciding.quota, deciding.remaining, deciding.reset_after, retry, denying, tuple(states)
    )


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


def _with_lease(decision: Decision, lease: str) -> Decision:
    return Decision(
        decision.allowed, decision.limit, decision.remaining, decision.reset_after, decision.retry_after,
        decision.denied_by, decision.states, lease=lease, fallback=decision.fallback, error=decision.error,
    )  # fmt: skip
