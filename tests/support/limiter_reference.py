"""A plain-Python reference of what the limiter's native core computes: the keys and arguments
of a policy script's run, the decision read from its reply, and the decision's headers. Written
from the documented contracts, independently of the native code, for differential tests."""

from __future__ import annotations

import hashlib
import math
import zlib

from vesk import Concurrency, Decision, FixedWindow, Limit, LimitState

MICROSECONDS = 1_000_000
MIN_REMEMBER_US = 60 * MICROSECONDS
PARAM_COUNTS = {1: 3, 2: 2, 3: 2, 4: 3, 5: 3, 6: 2}  # parameters each algorithm takes, by code
HIT, PEEK, RESET, REFUND = 1, 2, 3, 4


def limit_params(limit: Limit, identity: bytes) -> list[int]:
    params = list(limit.params(b""))[: PARAM_COUNTS[limit.code]]
    if isinstance(limit, FixedWindow) and limit.spread:
        params[2] = zlib.crc32(identity) % params[1]
    return params


def script_call(
    mode: int, identity: bytes, policy: tuple[Limit, ...], cost: int, request: str, *, remember: bool, now_us: int
) -> tuple[list[bytes], list[str]]:
    """Keys before hashing, and arguments as the text the server receives."""
    digest = hashlib.sha256("\n".join(limit.key_id for limit in policy).encode()).hexdigest().encode()
    keys = [identity + b"\x00" + limit.key_id.encode() for limit in policy]
    if remember or mode == RESET:
        keys.append(identity + b"\x00generation\x00" + digest)
    if remember:
        keys.append(identity + b"\x00request\x00" + digest + b"\x00" + request.encode())
    args: list[int | str] = [now_us, mode, cost]
    for limit in policy:
        args.extend(limit_params(limit, identity))
    if request:
        args.append(request)
        if remember:
            args.append(max(MIN_REMEMBER_US, max(limit.window_us for limit in policy)))
    return keys, [str(arg) for arg in args]


def decision(policy: tuple[Limit, ...], reply: list[int], lease: str | None = None) -> Decision:
    """The decision a well-formed reply stands for (3 head integers, then 5 per limit)."""
    allowed, denied_by, _now = reply[:3]
    states = []
    for index, limit in enumerate(policy):
        ok, quota, remaining, reset_after, retry_after = reply[3 + 5 * index : 8 + 5 * index]
        states.append(
            LimitState(limit, ok == 1, quota, remaining, reset_after / MICROSECONDS, retry_after / MICROSECONDS)
        )
    if denied_by:
        deciding = states[denied_by - 1]
        retry = max((state.retry_after for state in states if not state.allowed), default=deciding.retry_after)
    else:
        deciding = min(states, key=lambda state: state.remaining)
        retry = 0.0
    return Decision(
        allowed == 1, deciding.quota, deciding.remaining, deciding.reset_after, retry,
        policy[denied_by - 1] if denied_by else None, tuple(states),
        lease=lease if allowed == 1 else None,
    )  # fmt: skip


def _token(label: str) -> str:
    """A label as an RFC 8941 string's content: a quote or backslash escaped by a backslash."""
    return label.replace("\\", "\\\\").replace('"', '\\"')


def headers(decision: Decision, *, legacy: bool = False) -> dict[str, str]:
    result: dict[str, str] = {}
    if decision.states:
        if decision.denied_by is not None:
            deciding = next(state for state in decision.states if state.limit is decision.denied_by)
        else:
            deciding = min(decision.states, key=lambda state: state.remaining)
        reset = math.ceil(deciding.reset_after)
        if legacy:
            result["X-RateLimit-Limit"] = str(deciding.quota)
            result["X-RateLimit-Remaining"] = str(deciding.remaining)
            result["X-RateLimit-Reset"] = str(reset)
        else:
            result["RateLimit-Policy"] = ", ".join(
                f'"{_token(state.limit.label)}";q={state.quota};w={math.ceil(state.limit.window_us / MICROSECONDS)}'
                for state in decision.states
            )
            result["RateLimit"] = f'"{_token(deciding.limit.label)}";r={deciding.remaining};t={reset}'
    if not decision.allowed:
        result["Retry-After"] = str(math.ceil(decision.retry_after))
    return result


def holds_concurrency(policy: tuple[Limit, ...]) -> bool:
    return any(isinstance(limit, Concurrency) for limit in policy)
