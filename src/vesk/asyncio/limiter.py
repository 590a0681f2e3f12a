"""vesk.asyncio.Limiter: the limiter's operations as coroutines, on vesk.asyncio.Client."""

from __future__ import annotations

import asyncio
import contextlib
from asyncio import get_running_loop
from collections.abc import AsyncIterator, Callable, Coroutine, Iterable
from typing import Any

from .. import _native
from ..decision import Decision
from ..errors import VeskError
from ..limiter import (
    _HIT, _LOCAL_MAX_IDENTITIES, _PEEK, _REFUND, _RESET, Identity, LimiterBase, OnError, _check_leased,
    _check_positive, _deadline, _fallback_decision, _holds_lease, _leased, _pause,
)  # fmt: skip
from ..limits import Limit
from .client import Client

__all__ = ["Limiter"]


class Limiter(LimiterBase):
    """vesk.Limiter for asyncio: the same checks, keys, decisions and failure policy,
    each operation one pipelined script run on a vesk.asyncio.Client, made and read
    natively as vesk.Limiter's are; on_error="local" too (see vesk.Limiter)."""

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
            raise TypeError(f"client must be a vesk.asyncio.Client, not {type(client).__name__}")
        super().__init__(
            prefix=prefix, clock=clock, on_error=on_error, block_cache=block_cache, block_cache_ttl=block_cache_ttl,
            shadow=shadow,
        )
        _check_positive("local_share", local_share)
        _check_positive("local_max_identities", local_max_identities)
        self._client = client
        local = _native.LocalEngine(local_max_identities) if on_error == "local" else None
        self._core = _native.LimiterCore(
            client._sync._core, prefix, clock, self._native_policy, _fallback_decision, on_error, local, local_share
        )
        # Without a block cache or shadow mode a hit goes straight to the native core.
        self._direct = self._blocks is None and not shadow
        self._releases: set[asyncio.Task[Decision]] = set()

    def hit(
        self, identity: Identity, *limits: Limit, cost: int = 1, request_id: str | None = None
    ) -> Coroutine[Any, Any, Decision]:
        """As vesk.Limiter.hit, awaited.

        Without a block cache or shadow mode, in a loop the client was used in
        already, the arguments are checked at once (TypeError, ValueError) and
        the hit is sent when first awaited or handed to asyncio (ensure_future,
        gather, ...), as vesk.asyncio.Client.run's call is: dropped unawaited,
        it is never sent and charges nothing. On a closed client, or one in a
        forked child, the failure policy decides in a later step of the loop."""
        if self._direct:
            # The client's engine lookup, inlined: this runs once per check.
            try:
                engine = self._client._engines.get(get_running_loop())
            except RuntimeError:
                engine = None  # made outside a loop: a plain coroutine, below
            if engine is not None:
                call = self._core.hit_async(engine, identity, limits, cost, request_id, self)
                if call is not None:
                    return call
        return self._hit_checked(identity, limits, cost, request_id)

    async def hit_many(self, items: Iterable[tuple[Identity, int]], *limits: Limit) -> list[Decision]:
        """As vesk.Limiter.hit_many: the hits go out together, pipelined."""
        if not isinstance(items, (list, tuple)):
            items = list(items)  # read again when the script is loaded first
        try:
            engine = self._client._engine()
        except VeskError as failure:
            await asyncio.sleep(0)  # decided in a later step of the loop, as a failed call is
            return [self._unsent(identity, limits, cost, failure) for identity, cost in items]
        futures = self._core.hit_many_async(engine, items, limits)
        if futures is None:
            try:
                await self._load(limits)
            except VeskError as failure:
                return [self._unsent(identity, limits, cost, failure) for identity, cost in items]
            futures = self._core.hit_many_async(engine, items, limits)
            assert futures is not None
        decisions: list[Decision] = []
        try:
            for future in futures:
                decisions.append(self._shadowed(await future))
        except BaseException:
            # Cancelled, or a failure raised under on_error="raise": the rest are given up.
            for future in futures:
                if future.done() and not future.cancelled():
                    future.exception()  # retrieved: no "never retrieved" report
                else:
                    future.cancel()
            raise
        return decisions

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
        return self._shadowed(await self._operate(_PEEK, identity, limits, cost, None))

    async def reset(self, identity: Identity, *limits: Limit) -> Decision:
        """As vesk.Limiter.reset."""
        self._forget_blocks(identity, limits)
        return await self._operate(_RESET, identity, limits, 1, None)

    async def refund(self, identity: Identity, *limits: Limit, cost: int = 1, lease: str | None = None) -> Decision:
        """As vesk.Limiter.refund."""
        self._forget_blocks(identity, limits)
        return await self._operate(_REFUND, identity, limits, cost, lease)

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
        _check_leased(limits)
        hit = asyncio.ensure_future(self.hit(identity, *limits, cost=cost))
        try:
            decision = await asyncio.shield(hit)
        except asyncio.CancelledError:
            # The hit may still be granted: its lease goes back as soon as it is.
            hit.add_done_callback(lambda done: self._release_after(done, identity, limits))
            raise
        try:
            yield decision
        finally:
            if _holds_lease(decision) and not self._released_locally(identity, limits, decision):
                assert decision.lease is not None
                release = self.refund(identity, *_leased(limits), lease=decision.lease)
                await asyncio.shield(self._background(release))

    async def _hit_checked(
        self, identity: Identity, limits: tuple[Limit, ...], cost: int, request_id: str | None
    ) -> Decision:
        """A hit through the block cache, when there is one, and shadow mode; or the first on a loop."""
        decision = None if self._blocks is None else self._cached_denial(identity, limits, cost, request_id)
        if decision is None:
            decision = await self._send(_HIT, self._hit_call, identity, limits, cost, request_id)
            if self._blocks is not None:
                self._note_hit(identity, limits, cost, decision)
        return self._shadowed(decision)

    def _hit_call(
        self, engine: _native.LoopEngine, identity: Identity, limits: tuple[Limit, ...], cost: int, request_id: str | None
    ) -> _native.PendingCall[Decision] | None:
        return self._core.hit_async(engine, identity, limits, cost, request_id, None)

    async def _operate(
        self, mode: int, identity: Identity, limits: tuple[Limit, ...], cost: int, lease: str | None
    ) -> Decision:
        def operation(
            engine: _native.LoopEngine, identity: Identity, limits: tuple[Limit, ...], cost: int, lease: str | None
        ) -> _native.PendingCall[Decision] | None:
            return self._core.operate_async(engine, mode, identity, limits, cost, lease)

        return await self._send(mode, operation, identity, limits, cost, lease)

    async def _send(
        self,
        mode: int,
        send: Callable[..., _native.PendingCall[Decision] | None],
        identity: Identity,
        limits: tuple[Limit, ...],
        cost: int,
        request: str | None,
    ) -> Decision:
        """`send(engine, identity, limits, cost, request)` on the running loop's engine, the
        policy's script loaded first when it is new to the client. Failing to reach the engine
        or to load goes through the failure policy, as a failed call does."""
        try:
            try:
                engine = self._client._engine()
            except VeskError:
                await asyncio.sleep(0)  # decided in a later step of the loop, as a failed call is
                raise
            call = send(engine, identity, limits, cost, request)
            if call is None:
                await self._load(limits)
                call = send(self._client._engine(), identity, limits, cost, request)
                assert call is not None
        except VeskError as failure:
            return self._unsent(identity, limits, cost, failure, mode, request)
        return await call

    async def _load(self, limits: tuple[Limit, ...]) -> None:
        """Loads the policy's script before its first use on the client, on the loop's thread
        without blocking it, so that the first call never meets NOSCRIPT."""
        await self._client.load(self._compile(limits).script)
        self._core.mark_loaded(limits)

    def _release_after(
        self, hit: asyncio.Future[Decision], identity: Identity, limits: tuple[Limit, ...]
    ) -> None:
        if hit.cancelled() or hit.exception() is not None:
            return
        decision = hit.result()
        if _holds_lease(decision) and not self._released_locally(identity, limits, decision):
            assert decision.lease is not None
            self._background(self.refund(identity, *_leased(limits), lease=decision.lease))

    def _background(self, release: Coroutine[Any, Any, Decision]) -> asyncio.Task[Decision]:
        """Runs a release to its end whoever waits for it; kept referenced until then, its
        failure (if nobody waits) dropped quietly: the lease then ends at its expiry."""
        task = asyncio.ensure_future(release)
        self._releases.add(task)
        task.add_done_callback(_forget_release(self._releases))
        return task


def _forget_release(releases: set[asyncio.Task[Decision]]) -> Callable[[asyncio.Task[Decision]], None]:
    def forget(task: asyncio.Task[Decision]) -> None:
        releases.discard(task)
        if not task.cancelled():
            task.exception()

    return forget
