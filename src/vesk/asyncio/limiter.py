"""vesk.asyncio.Limiter: the limiter's operations as coroutines, on vesk.asyncio.Client."""

from __future__ import annotations

import asyncio
import contextlib
from collections.abc import AsyncIterator, Callable, Coroutine
from typing import Any

from ..decision import Decision
from ..errors import VeskError
from ..limiter import Identity, LimiterBase, OnError, _deadline, _holds_lease, _leased, _pause, _Plan
from ..limits import Limit
from .client import Client

__all__ = ["Limiter"]


class Limiter(LimiterBase):
    """vesk.Limiter for asyncio: the same checks, keys, decisions and failure policy,
    each operation one pipelined script run on a vesk.asyncio.Client."""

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
    ) -> None:
        if not isinstance(client, Client):
            raise TypeError(f"client must be a vesk.asyncio.Client, not {type(client).__name__}")
        super().__init__(
            prefix=prefix, clock=clock, on_error=on_error, block_cache=block_cache, block_cache_ttl=block_cache_ttl,
            shadow=shadow,
        )
        self._client = client
        self._loaded: set[str] = set()
        self._releases: set[asyncio.Task[Decision]] = set()

    async def hit(self, identity: Identity, *limits: Limit, cost: int = 1, request_id: str | None = None) -> Decision:
        """As vesk.Limiter.hit."""
        plan = self._plan_hit(identity, limits, cost, request_id)
        return self._shadowed(plan if isinstance(plan, Decision) else await self._execute(plan))

    async def wait(self, identity: Identity, *limits: Limit, cost: int = 1, timeout: float | None = None) -> Decision:
        """As vesk.Limiter.wait, sleeping with asyncio.sleep."""
        deadline = _deadline(timeout)
        while True:
            decision = await self.hit(identity, *limits, cost=cost)
            if decision.allowed:
                return decision
            await asyncio.sleep(_pause(decision, deadline))

    async def peek(self, identity: Identity, *limits: Limit, cost: int = 1) -> Decision:
        """As vesk.Limiter.peek."""
        return self._shadowed(await self._execute(self._plan_peek(identity, limits, cost)))

    async def reset(self, identity: Identity, *limits: Limit) -> Decision:
        """As vesk.Limiter.reset."""
        return await self._execute(self._plan_reset(identity, limits))

    async def refund(self, identity: Identity, *limits: Limit, cost: int = 1, lease: str | None = None) -> Decision:
        """As vesk.Limiter.refund."""
        return await self._execute(self._plan_refund(identity, limits, cost, lease))

    @contextlib.asynccontextmanager
    async def lease(self, identity: Identity, *limits: Limit, cost: int = 1) -> AsyncIterator[Decision]:
        """Holds a lease of every Concurrency limit among `limits` for the block.

        The block's request is one hit of `cost` on every limit. Yields the
        hit's decision; when it was allowed, the leases are released on
        leaving the block, whatever happens in it, and the other limits keep
        their charge. A denied decision is yielded as it is: check
        `decision.allowed`. Cancelled while the hit is under way, or while
        releasing, the release still happens (it is not left to the lease's
        expiry).
        """
        plan = self._plan_lease(identity, limits, cost)
        if isinstance(plan, Decision):
            decision = plan
        else:
            hit = asyncio.ensure_future(self._execute(plan))
            try:
                decision = await asyncio.shield(hit)
            except asyncio.CancelledError:
                # The hit may still be granted: its lease goes back as soon as it is.
                hit.add_done_callback(lambda done: self._release_after(done, identity, limits))
                raise
        decision = self._shadowed(decision)
        try:
            yield decision
        finally:
            if _holds_lease(decision):
                assert decision.lease is not None
                release = self.refund(identity, *_leased(limits), lease=decision.lease)
                await asyncio.shield(self._background(release))

    def _release_after(
        self, hit: asyncio.Future[Decision], identity: Identity, limits: tuple[Limit, ...]
    ) -> None:
        if hit.cancelled() or hit.exception() is not None:
            return
        decision = hit.result()
        if _holds_lease(decision):
            assert decision.lease is not None
            self._background(self.refund(identity, *_leased(limits), lease=decision.lease))

    def _background(self, release: Coroutine[Any, Any, Decision]) -> asyncio.Task[Decision]:
        """Runs a release to its end whoever waits for it; kept referenced until then, its
        failure (if nobody waits) dropped quietly: the lease then ends at its expiry."""
        task = asyncio.ensure_future(release)
        self._releases.add(task)
        task.add_done_callback(_forget_release(self._releases))
        return task

    async def _execute(self, plan: _Plan) -> Decision:
        try:
            if plan.script.sha not in self._loaded:
                # Loaded before its first use, so that it never meets NOSCRIPT then.
                await self._client.load(plan.script)
                self._loaded.add(plan.script.sha)
            reply = await self._client.run(
                plan.script, plan.keys, plan.args, identity=plan.identity, key_prefix=self._prefix
            )
        except VeskError as failure:
            return self._finish(plan, None, failure)
        return self._finish(plan, reply, None)


def _forget_release(releases: set[asyncio.Task[Decision]]) -> Callable[[asyncio.Task[Decision]], None]:
    def forget(task: asyncio.Task[Decision]) -> None:
        releases.discard(task)
        if not task.cancelled():
            task.exception()

    return forget
