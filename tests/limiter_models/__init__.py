"""Pure-Python reference models of the rate-limit algorithms.

Each model keeps one identity's state for one limit and answers exactly the
integers the policy script returns for that limit: (allowed, limit,
remaining, reset_after_us, retry_after_us), given the time in microseconds.
`check(now, cost)` decides without changing anything; `charge(now, cost)`
applies an admitted request; `refund(now, cost, lease)` and `reset()` mirror
the limiter's operations. The policy tests combine them: all charge or none.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

HIT, PEEK, RESET, REFUND = 1, 2, 3, 4


@dataclass(frozen=True)
class Verdict:
    """One limit's answer, before and after the request's charge (times in us)."""

    allowed: bool
    limit: int
    remaining_now: int
    reset_now: int
    remaining_charged: int
    reset_charged: int
    retry_after: int


class Model(Protocol):
    def check(self, now: int, cost: int) -> Verdict: ...
    def charge(self, now: int, cost: int, lease: str) -> None: ...
    def refund(self, now: int, cost: int, lease: str) -> None: ...
    def reset(self) -> None: ...


def expected_reply(models: list[Model], mode: int, now: int, cost: int, lease: str = "") -> list[int]:
    """What the policy script answers (without request ids), applying the operation to the models."""
    if mode == RESET:
        for model in models:
            model.reset()
    elif mode == REFUND:
        for model in models:
            model.refund(now, cost, lease)
    verdicts = [model.check(now, cost) for model in models]
    denied_by = next((index + 1 for index, verdict in enumerate(verdicts) if not verdict.allowed), 0)
    charged = mode == HIT and denied_by == 0
    if charged:
        for model in models:
            model.charge(now, cost, lease)
    reply = [1 if denied_by == 0 else 0, denied_by, now]
    for verdict in verdicts:
        reply += [
            int(verdict.allowed),
            verdict.limit,
            max(0, verdict.remaining_charged if charged else verdict.remaining_now),
            max(0, verdict.reset_charged if charged else verdict.reset_now),
            0 if verdict.allowed else max(0, verdict.retry_after),
        ]
    return reply


class RememberedDecisions:
    """Hits under request ids: a hit whose id was admitted before returns that admission and
    charges nothing; any other is decided afresh (a denial charged nothing, so its retry may
    be admitted), and an admission is remembered. A reset forgets every one."""

    def __init__(self) -> None:
        self.admitted: dict[str, list[int]] = {}

    def reply(self, models: list[Model], mode: int, now: int, cost: int, request: str) -> list[int]:
        if mode == HIT and request in self.admitted:
            return self.admitted[request]
        if mode == RESET:
            self.admitted.clear()
        reply = expected_reply(models, mode, now, cost, request)
        if mode == HIT and reply[0] == 1:
            self.admitted[request] = reply
        return reply
