"""vesk.asyncio.Client: vesk.Client's operations as coroutines, automatically pipelined."""

from __future__ import annotations

import asyncio
import itertools
from collections.abc import Callable, Iterable, Iterator, Sequence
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
    in the same turn of the loop go out together. Keys and arguments are
    checked and taken when the call is made, as vesk.Client does: a wrong type
    raises TypeError at once, and changing the caller's lists afterwards
    changes nothing. A cancelled call never receives another call's reply,
    nor hands its own to anyone; one cancelled before it was handed over
    never reaches the server.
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
        try:
            core = _native.AsyncClientCore(self._sync._core, workers, max_batch)
        except BaseException:
            self._sync.close()
            raise
        # None once closed: the dispatcher holds the connection pool until it is freed.
        self._core: _native.AsyncClientCore | None = core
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
        """As vesk.Client.run_many: one outcome per call, a failed call's exception in its place.

        A call of the wrong types raises TypeError before any call is made."""
        checked = [_checked(keys, args, identity, key_prefix) for keys, args in _pairs(calls)]
        futures = [self._enqueue(script, *request) for request in checked]
        outcomes: list[Outcome] = []
        try:
            for future in futures:
                try:
                    outcomes.append(await future)
                except VeskError as failure:
                    outcomes.append(failure)
        except BaseException:
            # Cancelled (or failed) part way: the calls not awaited yet are given up.
            for future in futures:
                if future.done() and not future.cancelled():
                    future.exception()  # retrieved: no "never retrieved" report
                else:
                    future.cancel()
            raise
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
        """Fails pending calls with ConnectionError("Client is closed") and closes every connection.

        Calls not handed to the engine yet fail at once, as do those queued
        in it; batches already sent are waited for (bounded by the timeouts)
        and complete as they end. Idempotent. From a loop other than the
        client's (unless that one is closed) it raises RuntimeError.
        """
        if self._closed:
            return
        loop = asyncio.get_running_loop()
        if self._loop is not None and self._loop is not loop and not self._loop.is_closed():
            raise RuntimeError("this vesk.asyncio.Client belongs to another event loop; close it there")
        self._closed = True
        queued, self._queued = self._queued, []
        for request in queued:
            self._settle(request[0], ConnectionError("Client is closed"))
        core = self._core
        assert core is not None
        await loop.run_in_executor(None, core.close)
        self._drain()
        for future in self._pending.values():
            if not future.done():
                future.set_exception(ConnectionError("Client is closed"))
        self._pending.clear()
        if self._loop is not None:
            self._loop.remove_reader(core.fileno())
        del core
        await loop.run_in_executor(None, self._release)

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
        return await self._enqueue(script, *_checked(keys, args, identity, key_prefix))

    def _enqueue(
        self, script: Script, keys: Sequence[Key], args: Sequence[Arg], identity: Key | None,
        key_prefix: str | bytes | None,
    ) -> asyncio.Future[Any]:  # fmt: skip
        loop = self._bound_loop()
        future: asyncio.Future[Any] = loop.create_future()
        request_id = next(self._ids)
        self._pending[request_id] = future
        if not self._queued:
            # Everything queued in this turn of the loop is handed over at once.
            loop.call_soon(self._flush)
        self._queued.append((request_id, script.sha, script.source, keys, args, identity, key_prefix))
        return future

    def _bound_loop(self) -> asyncio.AbstractEventLoop:
        """The running loop, which must be the client's (the first to use it binds it); raises
        ConnectionError once closed."""
        loop = asyncio.get_running_loop()
        if self._loop is not None and loop is not self._loop:
            raise RuntimeError("this vesk.asyncio.Client belongs to another event loop; make one per loop")
        if self._closed or self._core is None:
            raise ConnectionError("Client is closed")
        if self._loop is None:
            self._loop = loop
            loop.add_reader(self._core.fileno(), self._drain)
        return loop

    def _flush(self) -> None:
        queued, self._queued = self._queued, []
        # A call cancelled before it was handed over is not sent at all.
        live: list[_Request] = []
        for request in queued:
            future = self._pending.get(request[0])
            if future is None or future.cancelled():
                self._pending.pop(request[0], None)
            else:
                live.append(request)
        if not live:
            return
        core = self._core
        try:
            if core is None:
                raise ConnectionError("Client is closed")
            refused = core.submit(live)
        except Exception as failure:
            # Nothing was queued: every caller hears why, none waits forever.
            for request in live:
                self._settle(request[0], failure)
            return
        for request_id, reason in refused:
            self._settle(request_id, reason)

    def _drain(self) -> None:
        core = self._core
        if core is None:
            return
        for request_id, outcome in core.take_completions():
            self._settle(request_id, outcome)

    def _release(self) -> None:
        """Closes the sync client, then drops the engine: with it go its descriptor and the
        connection pool it shares (run off the loop: closing connections may block)."""
        self._sync.close()
        self._core = None

    def _settle(self, request_id: int, outcome: object) -> None:
        future = self._pending.pop(request_id, None)
        if future is None or future.done():  # cancelled meanwhile: its reply goes nowhere
            return
        if isinstance(outcome, BaseException):
            future.set_exception(outcome)
        else:
            future.set_result(outcome)

    async def _in_thread[T](self, work: Callable[[], T]) -> T:
        return await self._bound_loop().run_in_executor(None, work)


type _Checked = tuple[tuple[Key, ...], tuple[Arg, ...], Key | None, str | bytes | None]


def _pairs(calls: Iterable[Call]) -> Iterator[Call]:
    for call in calls:
        if len(call) != 2:
            raise TypeError("each call must be a (keys, args) pair")
        keys, args = call
        yield keys, args


def _checked(
    keys: Sequence[Key], args: Sequence[Arg], identity: Key | None, key_prefix: str | bytes | None
) -> _Checked:
    """The call's keys and arguments as they are now, after vesk.Client's type checks."""
    for value, what in ((identity, "identity"), (key_prefix, "key_prefix")):
        if value is not None and not isinstance(value, (str, bytes)):
            raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    return (
        _snapshot(keys, "keys", (str, bytes), "a key must be str or bytes"),
        _snapshot(args, "args", (int, str, bytes), "script arguments must be int, str or bytes"),
        identity,
        key_prefix,
    )


def _snapshot[V](values: Sequence[V], what: str, kinds: tuple[type, ...], wrong: str) -> tuple[V, ...]:
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{what} must be a sequence, not a single str or bytes")
    taken = tuple(values)
    for value in taken:
        if not isinstance(value, kinds):
            raise TypeError(f"{wrong}, not {type(value).__name__}")
    return taken
