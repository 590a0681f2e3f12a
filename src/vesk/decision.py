"""What a rate-limit check answers, and the HTTP headers that tell a client."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Literal

from . import _native
from .limits import MICROSECONDS, Limit

__all__ = ["Decision", "LimitState"]


@dataclass(frozen=True, slots=True)
class LimitState:
    """One limit's answer to one request. Times in seconds."""

    limit: Limit
    allowed: bool
    quota: int
    """The limit's amount (requests, tokens or leases)."""
    remaining: int
    """What is left: after this request's charge when it was admitted, as it is otherwise."""
    reset_after: float
    """Time until the limit's state is back to empty (its full quota available)."""
    retry_after: float
    """For a denied request: the wait after which the same request would be admitted; 0 when allowed."""


@dataclass(frozen=True, slots=True)
class Decision:
    """The verdict on one request under a policy of limits.

    `limit`, `remaining` and `reset_after` describe the deciding limit: the one
    that denied, or, for an admitted request, the one with the least left.
    `retry_after` is never optimistic: a request repeated after that many
    seconds is admitted, unless others charged the same limits meanwhile.
    `fallback` is "open" or "closed" when Redis failed and the limiter's
    on_error policy decided instead, "local" when the in-process insurance
    limiter did (its share of each limit: the fields describe that share),
    and "cached" when a known block answered without asking Redis; `error` is
    then the failure, if any.
    `shadow` is True when a limiter in shadow mode let through a request
    that its limits refuse: `allowed` is then True, and `denied_by`,
    `remaining` and `retry_after` tell what enforcing would have answered.
    """

    allowed: bool
    limit: int
    remaining: int
    reset_after: float
    retry_after: float
    denied_by: Limit | None
    states: tuple[LimitState, ...]
    lease: str | None = None
    fallback: Literal["open", "closed", "cached", "local"] | None = None
    error: BaseException | None = None
    shadow: bool = False

    def __bool__(self) -> bool:
        return self.allowed

    def headers(self, *, legacy: bool = False) -> dict[str, str]:
        """Response headers for this decision.

        The IETF draft's `RateLimit-Policy` (every limit: its label as a
        quoted string, quota q, window w) and `RateLimit` (the deciding limit:
        its label, remaining r, time to reset t), plus `Retry-After` when
        denied; every time in whole seconds, rounded up. A label's quotes and
        backslashes are escaped with a backslash (RFC 8941 strings). With
        `legacy=True`, the older X-RateLimit-Limit, -Remaining and -Reset
        (seconds, rounded up) instead of the draft's two fields.
        """
        return _native.decision_headers(self, legacy)


def _quoted_content(label: str) -> str:
    """A label (printable ASCII) as a structured-field string's content (RFC 8941): each
    quote and backslash escaped by a backslash."""
    return label.replace("\\", "\\\\").replace('"', '\\"')


def _header_parts(limit: Limit) -> tuple[str, int]:
    """A limit's label as a header string's content, and its window in whole seconds (rounded up)."""
    return _quoted_content(limit.label), math.ceil(limit.window_us / MICROSECONDS)


# Decisions are made natively, slot by slot, and their headers too.
_native.register_decision_types(Decision, LimitState, _header_parts)
