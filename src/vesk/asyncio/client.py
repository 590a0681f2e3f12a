"""vesk.asyncio.Client: vesk.Client's operations as coroutines, automatically pipelined."""

from __future__ import annotations

import asyncio
import os
import sys
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, TypeAlias, TypeVar

from .. import _native
from ..client import Arg, Call, ClientStats, Key, Outcome
from ..client import Client as SyncClient
from ..errors import ConnectionError, VeskError
from ..script import Script

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["Client"]

_T = TypeVar("_T")


class Client:
    """An asyncio Redis client for rate-limiting scripts.

    Takes vesk.Client's options (see vesk.Client), plus `workers`: the native
    threads that run queued calls (each holds one pooled connection while it
    sends a batch). Constructing connects the pool and blocks; in a coroutine
    prefer `await Client.create(...)`. A client is bound to the event loop
    that first uses it; using it from another loop or thread raises
    RuntimeError. `await client.aclose()` (or `async with`) fails every call
    still pending with ConnectionError("Client is closed") and leaks nothing.
    A client dropped unclosed warns with ResourceWarning when it is collected
    and lets its threads, descriptor and connections go then, never waiting
    on the network; a pending call keeps its client alive until it ends.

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
        self._closed = False
        self._pid = os.getpid()  # the process whose worker threads the engine has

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
        return await self._call(script, keys, args, identity, key_prefix)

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
        futures = [self._call(script, *request) for request in checked]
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
        core = self._core
        assert core is not None
        # Calls not handed over fail now; those queued in the engine fail as it
        # closes, and batches being sent complete first (bounded by the timeouts).
        core.stop_taking_calls()
        await loop.run_in_executor(None, core.close)
        core.drain()
        core.fail_pending()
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

    def __del__(
        self, _warn: Callable[..., None] = warnings.warn, _finalizing: Callable[[], bool] = sys.is_finalizing
    ) -> None:
        # A pending call keeps its client reachable: the loop's reader holds the
        # engine, which holds the call's future, whose task runs a coroutine of
        # this client. So a client dropped unclosed has at most calls given up
        # (cancelled) left, and they are dropped with it.
        core = getattr(self, "_core", None)  # absent when __init__ failed
        if core is None or self._closed:
            return
        message = f"unclosed vesk.asyncio.Client {self!r}"
        self._closed = True
        self._core = None
        try:
            if not _finalizing():  # at exit, module globals may be gone already
                _let_go(core, self._loop, self._pid)
        finally:
            # Now, not when this object goes: the warning may keep it (as its source).
            self._sync.close()
            _warn(message, ResourceWarning, source=self)

    # -- internals --------------------------------------------------------

    def _call(
        self, script: Script, keys: Sequence[Key], args: Sequence[Arg], identity: Key | None,
        key_prefix: str | bytes | None,
    ) -> asyncio.Future[Any]:  # fmt: skip
        """The future of one call, made now: its arguments are checked and taken at once."""
        core = self._core_on(asyncio.get_running_loop())
        return core.call(script.sha, script.source, keys, args, identity, key_prefix)

    def _engine(self) -> _native.AsyncClientCore:
        """The engine, for a call from the running loop (see _core_on)."""
        return self._core_on(asyncio.get_running_loop())

    def _core_on(self, loop: asyncio.AbstractEventLoop) -> _native.AsyncClientCore:
        """The engine, for a call from `loop`, which must be the client's (the first to use it
        binds it); raises ConnectionError once closed."""
        if loop is not self._loop and self._loop is not None:
            raise RuntimeError("this vesk.asyncio.Client belongs to another event loop; make one per loop")
        core = self._core
        if self._closed or core is None:
            raise ConnectionError("Client is closed")
        if self._loop is None:
            self._loop = loop
            core.bind(loop, core)
        return core

    def _release(self) -> None:
        """Closes the sync client, then drops the engine: with it go its descriptor and the
        connection pool it shares (run off the loop: closing connections may block)."""
        self._sync.close()
        self._core = None

    async def _in_thread(self, work: Callable[[], _T]) -> _T:
        loop = asyncio.get_running_loop()
        self._core_on(loop)
        return await loop.run_in_executor(None, work)


def _let_go(core: _native.AsyncClientCore, loop: asyncio.AbstractEventLoop | None, pid: int) -> None:
    """Removes the loop's reader, which holds the engine: freed once nothing else does, the engine
    joins its idle workers, closes its descriptor and the connections, and never waits on the
    network (a batch still being sent is waited for on a thread of its own)."""
    if loop is None or loop.is_closed():
        return
    if os.getpid() != pid:
        # A forked child shares the parent's epoll set and eventfd: removing the reader here would
        # remove the parent's. The engine stays with the child's copy of the loop.
        return
    if loop.is_running() and not _runs_on(loop):
        try:
            loop.call_soon_threadsafe(_remove_reader, loop, core)
        except RuntimeError:
            pass  # closed meanwhile: the reader went with its selector
        return
    _remove_reader(loop, core)


def _runs_on(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


def _remove_reader(loop: asyncio.AbstractEventLoop, core: _native.AsyncClientCore) -> None:
    if not loop.is_closed():
        loop.remove_reader(core.fileno())


_Checked: TypeAlias = tuple[tuple[Key, ...], tuple[Arg, ...], Key | None, str | bytes | None]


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


def _snapshot(values: Sequence[_T], what: str, kinds: tuple[type, ...], wrong: str) -> tuple[_T, ...]:
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{what} must be a sequence, not a single str or bytes")
    taken = tuple(values)
    for value in taken:
        if not isinstance(value, kinds):
            raise TypeError(f"{wrong}, not {type(value).__name__}")
    return taken
