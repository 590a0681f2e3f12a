"""vesk check, peek and reset: one limiter operation on one identity."""

from __future__ import annotations

from ..decision import Decision
from ..limiter import Limiter
from .arguments import DecideArguments
from .connect import sync_client
from .exits import Exit

__all__ = ["exit_code", "run_decide"]


def run_decide(arguments: DecideArguments) -> Decision:
    """Runs the operation on one pooled connection; raises VeskError when Redis fails."""
    with sync_client(arguments, max_connections=1) as client:
        limiter = Limiter(client, prefix=arguments.prefix)
        if arguments.command == "check":
            return limiter.hit(arguments.identity, *arguments.limits, cost=arguments.cost)
        if arguments.command == "peek":
            return limiter.peek(arguments.identity, *arguments.limits, cost=arguments.cost)
        return limiter.reset(arguments.identity, *arguments.limits)


def exit_code(arguments: DecideArguments, decision: Decision) -> Exit:
    """check and peek tell the verdict: 0 allowed, 1 denied; reset always succeeds with 0."""
    if arguments.command == "reset" or decision.allowed:
        return Exit.OK
    return Exit.DENIED
