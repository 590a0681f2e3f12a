"""vesk.asyncio.Client: vesk.Client's operations as coroutines, automatically pipelined."""

from __future__ import annotations

import asyncio
import itertools
from collections.abc import Callable, Iterable, Sequence
from types import TracebackType
from typing import Any, Self

from .. import _native
from ..client import Arg, Call, ClientStats, Key, Outcome
from ..client import Client as SyncClient
from ..errors import ConnectionError, VeskError
from ..script import Script

__all__ = ["Client"]

type _Request = tuple[int, str, bytes, Sequence[Key], Sequence[Arg], Key | None, str | bytes | None]


class Client:
    """An asyncio Redis client for rate-limiting scripts.

    Takes vesk.Client's options (see vesk.Client), plus `workers`: the native
    threads that run queued calls (each holds one pooled connection while it
    sends a batch). Constructing connects the pool and blocks; in a coroutine
    prefer `await Client.create(...)`. A client is bound to the event loop
    that first uses it; using it from another loop or thread raises
    RuntimeError. `await client.aclose()` (or `async with`) fails every call
    still pending with ConnectionError("Client is closed") and leaks nothing.

    One task alone gets one round trip per call; calls of many tasks issued
    in the same turn of the loop go out together. A cancelled call never
    receives another call's reply, nor hands its own to anyone.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 6379,
        *,
        workers: int = 2,
        max_batch: int = 512,
        **options: Any,
    ) -> None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be an int of at least 1, not {workers!r}")
        if isinstance(max_batch, bool) or not isinstance(max_batch, int) or max_batch < 1:
            raise ValueError(f"max_batch must be an int of at least 1, not {max_batch!r}")
        options.setdefault("max_connections", workers)
        self._sync = SyncClient(host, port, **options)
        self._core = _native.AsyncClientCore(self._sync._core, workers, max_batch)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._pending: dict[int, asyncio.Future[Any]] = {}
        self._queued: list[_Request] = []
        self._ids = itertools.count()
        self._closed = False

    @classmethod
    async def create(cls, host: str = "127.0.0.1", port: int = 6379, **options: Any) -> Self:
        """Constructs the client in a worker thread, so that connecting never blocks the loop."""
        return await asyncio.get_running_loop().run_in_executor(None, lambda: cls(host, port, **options))

    @classmethod
    def from_url(cls, url: str, **overrides: Any) -> Self:
        """A client for a redis://, rediss:// or unix:// URL (see vesk.Client.from_url)."""
        from .._url import parse_url

        return cls(**{**parse_url(url), **overrides})

    # -- operations -------------------------------------------------------

    async def run(
        self,
        script: Script,
        keys: Sequence[Key] = (),
        args: Sequence[Arg] = (),
        *,
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> Any:
        """As vesk.Client.run."""
        return await self._submit(script, keys, args, identity, key_prefix)

    async def run_many(
        self,
        script: Script,
        calls: Iterable[Call],
        *,
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> list[Outcome]:
        """As vesk.Client.run_many: one outcome per call, a failed call's exception in its place."""
        futures = [self._enqueue(script, keys, args, identity, key_prefix) for keys, args in calls]
        outcomes: list[Outcome] = []
        for future in futures:
            try:
                outcomes.append(await future)
            except VeskError as failure:
                outcomes.append(failure)
        return outcomes

    async def ping(self) -> str:
        """PING, on a worker thread of the loop's default executor."""
        return await self._in_thread(self._sync.ping)

    async def load(self, script: Script) -> str:
        """SCRIPT LOAD, on a worker thread of the loop's default executor."""
        return await self._in_thread(lambda: self._sync.load(script))

    def hashed_keys(self, keys: Sequence[Key], identity: Key | None = None) -> list[bytes]:
        """As vesk.Client.hashed_keys."""
        return self._sync.hashed_keys(keys, identity)

    def stats(self) -> ClientStats:
        """As vesk.Client.stats; each batch the worker threads send counts as one call."""
        return self._sync.stats()

    async def aclose(self) -> None:
        """Fails pending calls with ConnectionError("Client is closed") and closes every connection."""
        if self._closed:
            return
        self._closed = True
        loop = asyncio.get_running_loop()
        self._flush()
        # Closing waits for the batches under way (bounded by the timeouts).
        await loop.run_in_executor(None, self._core.close)
        self._drain()
        for future in self._pending.values():
            if not future.done():
                future.set_exception(ConnectionError("Client is closed"))
        self._pending.clear()
        if self._loop is not None:
            self._loop.remove_reader(self._core.fileno())
        await loop.run_in_executor(None, self._sync.close)

    @property
    def closed(self) -> bool:
        return self._closed

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return f"vesk.asyncio.{self._sync!r}"

    # -- internals --------------------------------------------------------

    async def _submit(
        self, script: Script, keys: Sequence[Key], args: Sequence[Arg], identity: Key | None,
        key_prefix: str | bytes | None,
    ) -> Any:  # fmt: skip
        return await self._enqueue(script, keys, args, identity, key_prefix)

    def _enqueue(
        self, script: Script, keys: Sequence[Key], args: Sequence[Arg], identity: Key | None,
        key_prefix: str | bytes | None,
    ) -> asyncio.Future[Any]:  # fmt: skip
        loop = self._bound_loop()
        if self._closed:
            raise ConnectionError("Client is closed")
        future: asyncio.Future[Any] = loop.create_future()
        request_id = next(self._ids)
        self._pending[request_id] = future
        if not self._queued:
            # Everything queued in this turn of the loop is handed over at once.
            loop.call_soon(self._flush)
        self._queued.append((request_id, script.sha, script.source, keys, args, identity, key_prefix))
        return future

    def _bound_loop(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self._loop is None:
            self._loop = loop
            loop.add_reader(self._core.fileno(), self._drain)
        elif loop is not self._loop:
            raise RuntimeError("this vesk.asyncio.Client belongs to another event loop; make one per loop")
        return loop

    def _flush(self) -> None:
        queued, self._queued = self._queued, []
        if not queued:
            return
        for request_id, failure in self._core.submit(queued):
            self._settle(request_id, failure)

    def _drain(self) -> None:
        for request_id, outcome in self._core.take_completions():
            self._settle(request_id, outcome)

    def _settle(self, request_id: int, outcome: object) -> None:
        future = self._pending.pop(request_id, None)
        if future is None or future.done():  # cancelled meanwhile: its reply goes nowhere
            return
        if isinstance(outcome, BaseException):
            future.set_exception(outcome)
        else:
            future.set_result(outcome)

    async def _in_thread[T](self, work: Callable[[], T]) -> T:
        self._bound_loop()
        if self._closed:
            raise ConnectionError("Client is closed")
        return await asyncio.get_running_loop().run_in_executor(None, work)
