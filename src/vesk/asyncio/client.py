"""vesk.asyncio.Client: vesk.Client's operations as coroutines, pipelined by the event loop's own thread."""

from __future__ import annotations

import asyncio
import os
import sys
import warnings
import weakref
from asyncio import get_running_loop
from collections.abc import Callable, Coroutine, Iterable, Iterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any

from .. import _native
from ..client import Arg, Call, ClientStats, Key, Outcome
from ..client import Client as SyncClient
from ..errors import ConnectionError
from ..script import Script

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["Client"]

_FORKED = "this vesk.asyncio.Client was made before fork(): make a new client in the child process"


class Client:
    """An asyncio Redis client for rate-limiting scripts.

    Takes vesk.Client's options (see vesk.Client), plus `max_batch`: the most
    calls written to a connection at once. Constructing never blocks and never
    fails for want of a server: the first call opens the connection (and, for
    a cluster or a Sentinel service, learns the servers), under that call's
    timeouts and retry rules, so an app whose Redis is down at start-up still
    starts and serves as its limiter's on_error says.

    The event loop's own thread does all the I/O: each loop the client is used
    in gets one non-blocking connection per server, registered with the loop's
    add_reader / add_writer (any loop: asyncio's, uvloop), made on first use in
    that loop and dropped once that loop is closed (when the client is next
    used elsewhere, or closed). So one client serves every loop: one made at
    import time works under each `asyncio.run` and each test's loop.
    `max_connections` does not apply. Calls of many tasks issued in the same
    step of the loop go out in one write; replies are read and parsed in the
    loop's reader callback, which resumes the tasks awaiting them there and
    writes the calls those tasks made before it returns.

    Keys and arguments are checked and taken when the call is made, as
    vesk.Client does: a wrong type raises TypeError at once, and changing the
    caller's lists afterwards changes nothing. A cancelled call never receives
    another call's reply, nor hands its own to anyone; one cancelled before
    it is written never reaches the server (calls are written when the step
    of the loop they were made in ends, or, made by tasks a read resumed,
    possibly halfway through that step). `await
    client.aclose()` (or `async with`) fails every call still pending with
    ConnectionError("Client is closed"), closes the connections and leaks
    nothing. A client dropped unclosed warns with ResourceWarning when it is
    collected and closes its connections then, never waiting on the network;
    a pending call keeps its client alive until it ends. In a child process
    made by fork(), the client's calls raise ConnectionError: make a new
    client there. A closed or inherited client's calls raise when awaited,
    in a later step of the loop, as any failed call does, so a task retrying
    them never holds the loop.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 6379, *, max_batch: int = 512, **options: Any) -> None:
        if isinstance(max_batch, bool) or not isinstance(max_batch, int) or max_batch < 1:
            raise ValueError(f"max_batch must be an int of at least 1, not {max_batch!r}")
        self._sync = SyncClient(host, port, **options)
        self._max_batch = max_batch
        self._engines: dict[asyncio.AbstractEventLoop, _native.LoopEngine] = {}
        self._closed = False
        self._forked = False
        _clients.add(self)

    @classmethod
    async def create(cls, host: str = "127.0.0.1", port: int = 6379, **options: Any) -> Self:
        """The same as the constructor, which never blocks (kept for code written when it did)."""
        return cls(host, port, **options)

    @classmethod
    def from_url(cls, url: str, **overrides: Any) -> Self:
        """A client for a redis://, rediss:// or unix:// URL (see vesk.Client.from_url)."""
        from .._url import parse_url

        return cls(**{**parse_url(url), **overrides})

    # -- operations -------------------------------------------------------

    @_native.engine_method(_native.LoopEngine.call, "_engines")
    def run(
        self,
        script: Script,
        keys: Sequence[Key] = (),
        args: Sequence[Arg] = (),
        *,
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> Coroutine[Any, Any, Any]:
        """As vesk.Client.run, awaited.

        Called in a running loop, the arguments are checked and taken at once
        (TypeError for a wrong type); the call is sent when the result is
        first awaited, or once handed to asyncio (create_task, ensure_future,
        gather, wait_for, shield, wrap_future, loop.run_until_complete: as
        soon as asyncio takes it as a future or adds a done callback), as a
        coroutine's body would run, and never if it is dropped unawaited
        (with a RuntimeWarning). The result is a coroutine and an asyncio
        future at once: its cancel() gives the call up. A closed client's
        call, or one in a forked child, raises ConnectionError when awaited,
        in a later step of the loop. Called outside a loop
        (asyncio.run(client.run(...))), it is a plain coroutine."""
        # In a loop this client has an engine for already, the decorator makes the call
        # natively, as the last line does; this body runs for the other cases.
        try:
            loop = get_running_loop()
        except RuntimeError:
            # Made outside any loop (asyncio.run(client.run(...))): it runs in the loop that awaits it.
            return self._run_when_awaited(script, keys, args, identity, key_prefix)
        engine = self._engines.get(loop)
        if engine is None:
            failure = self._unusable()
            if failure is not None:
                # Closed, or forked: the call fails through the loop once awaited, as a sent one would.
                _native.LoopEngine.check_call(script, keys, args, identity, key_prefix)
                return _native.failing_call(loop, failure)
            engine = self._new_engine(loop)
        return engine.call(self, script, keys, args, identity, key_prefix)

    async def _run_when_awaited(
        self, script: Script, keys: Sequence[Key], args: Sequence[Arg], identity: Key | None, key_prefix: str | bytes | None
    ) -> Any:
        return await self._engine().call(self, script, keys, args, identity, key_prefix)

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
        pairs = list(_pairs(calls))
        return await (await self._awaited_engine()).run_many(script, pairs, identity, key_prefix)

    async def ping(self) -> str:
        """As vesk.Client.ping."""
        return await (await self._awaited_engine()).ping()

    async def load(self, script: Script) -> str:
        """As vesk.Client.load (on a cluster, on every primary)."""
        digest = ""
        engine = await self._awaited_engine()
        for outcome in await asyncio.gather(*engine.load(script.source), return_exceptions=True):
            if isinstance(outcome, BaseException):
                raise outcome
            digest = outcome
        return digest

    def hashed_keys(self, keys: Sequence[Key], identity: Key | None = None) -> list[bytes]:
        """As vesk.Client.hashed_keys."""
        return self._sync.hashed_keys(keys, identity)

    def stats(self) -> ClientStats:
        """As vesk.Client.stats, over every loop the client served: each ping, load (on a
        cluster, one per primary), run and run_many counts as one call when it is sent, each
        one that raised as one failure; a connection that broke counts as reopened once its
        replacement is set up."""
        return self._sync.stats()

    async def aclose(self) -> None:
        """Fails pending calls with ConnectionError("Client is closed") and closes every connection.

        Calls of a loop running in another thread are failed on that loop's
        thread; those of a closed loop are dropped. Idempotent. Never waits on
        the network, in a forked child too.
        """
        if self._closed:
            return
        self._closed = True
        try:
            self._close_engines()
        finally:
            self._sync.close()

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
        # A pending call keeps its client reachable (its task's coroutine holds it), so a
        # client dropped unclosed has at most calls given up (cancelled) left.
        if getattr(self, "_closed", True):
            return  # closed, or __init__ failed
        message = f"unclosed vesk.asyncio.Client {self!r}"
        self._closed = True
        try:
            if not _finalizing():  # at exit, loops and module globals may be gone already
                self._close_engines()
        finally:
            # Now, not when this object goes: the warning may keep it (as its source).
            self._sync.close()
            _warn(message, ResourceWarning, source=self)

    # -- internals --------------------------------------------------------

    def _engine(self) -> _native.LoopEngine:
        """The engine of the running loop, made on the client's first use in that loop."""
        loop = get_running_loop()
        engine = self._engines.get(loop)
        if engine is None:
            engine = self._new_engine(loop)
        return engine

    async def _awaited_engine(self) -> _native.LoopEngine:
        """_engine() for a coroutine: a closed or forked client's ConnectionError is raised in a
        later step of the loop, as a failed call's is, so that a task retrying in a tight loop
        never holds the loop."""
        try:
            return self._engine()
        except ConnectionError:
            await asyncio.sleep(0)
            raise

    def _unusable(self) -> ConnectionError | None:
        """What the calls of a closed client, or of one inherited by a forked child, fail with."""
        if self._forked:
            return ConnectionError(_FORKED)
        if self._closed:
            return ConnectionError("Client is closed")
        return None

    def _new_engine(self, loop: asyncio.AbstractEventLoop) -> _native.LoopEngine:
        failure = self._unusable()
        if failure is not None:
            raise failure
        # The engines of loops closed since go now: their sockets with them.
        for closed in [known for known in self._engines if known.is_closed()]:
            self._engines.pop(closed).close()
        engine = _native.LoopEngine(self._sync._core, loop, self._max_batch)
        self._engines[loop] = engine
        return engine

    def _close_engines(self) -> None:
        engines, self._engines = self._engines, {}
        for loop, engine in engines.items():
            if loop.is_running() and not _runs_on(loop):
                try:
                    loop.call_soon_threadsafe(engine.close)
                    continue
                except RuntimeError:
                    pass  # closed meanwhile
            engine.close()

    def _forget_after_fork(self) -> None:
        """In a forked child: the connections are the parent's, and so is the loops' watch set."""
        self._forked = True
        engines, self._engines = self._engines, {}
        for engine in engines.values():
            engine.abandon()


_clients: weakref.WeakSet[Client] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for client in list(_clients):
        client._forget_after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _runs_on(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return get_running_loop() is loop
    except RuntimeError:
        return False


def _pairs(calls: Iterable[Call]) -> Iterator[Call]:
    for call in calls:
        if len(call) != 2:
            raise TypeError("each call must be a (keys, args) pair")
        keys, args = call
        yield keys, args
