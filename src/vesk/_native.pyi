"""The native engine under the vesk package: one client over a pool of blocking connections."""

import asyncio
import collections.abc
import contextvars
import typing

from vesk.decision import Decision
from vesk.errors import VeskError
from vesk.script import Script

HAS_TLS: bool
"""Always True: every build speaks TLS (OpenSSL over each connection's socket)."""
TLS_UNAVAILABLE_REASON: str
"""Always empty; kept for callers that read it."""

Key = str | bytes
Arg = int | str | bytes

class NativeClient:
    def __init__(
        self,
        *,
        host: str = "127.0.0.1",
        port: int = 6379,
        unix_socket_path: str = "",
        pool_size: int = 4,
        connect_timeout_ms: int = 1000,
        reply_timeout_ms: int = 1000,
        username: str = "",
        password: str | None = None,
        db: int = 0,
        client_name: str = "",
        retry_attempts: int = 3,
        retry_delay_ms: int = 50,
        tls: bool = False,
        tls_ca_file: str = "",
        tls_ca_path: str = "",
        tls_cert_file: str = "",
        tls_key_file: str = "",
        tls_server_name: str = "",
        tls_verify: bool = True,
        key_prefix: str | bytes = "",
        cluster_keys: bool = False,
        debug_log_file: str = "",
        cluster_nodes: list[tuple[str, int]] = [],
        sentinels: list[tuple[str, int]] = [],
        service_name: str = "",
        sentinel_username: str = "",
        sentinel_password: str | None = None,
        lazy: bool = False,
        breaker_failures: int = 0,
        breaker_cooldown_ms: int = 1000,
    ) -> None:
        """Opens pool_size connections, each set up (TLS, AUTH, SELECT, CLIENT SETNAME, or PING) before use.

        With lazy, nothing is opened or asked now: each connection, the slot map and the primary
        are opened or learnt on first use.

        With cluster_nodes (seeds), a Redis Cluster: the slot map is asked of the seeds and each
        primary gets a pool, opened on first use. With sentinels, the primary of service_name.
        breaker_failures (0: off) consecutive calls failed for want of
        a server make calls to it raise vesk.CircuitOpenError for breaker_cooldown_ms.

        Raises vesk.ConnectionError, vesk.AuthenticationError or vesk.ResponseError.
        """

    def ping(self) -> str: ...
    def load(self, source: bytes, /) -> str:
        """SCRIPT LOAD; the digest."""

    def run(
        self,
        sha: str,
        source: bytes,
        keys: collections.abc.Sequence[Key],
        args: collections.abc.Sequence[Arg],
        identity: Key | None,
        key_prefix: str | bytes | None,
        /,
    ) -> typing.Any:
        """EVALSHA with hashed keys (under `key_prefix` instead of the client's, when given);
        on NOSCRIPT loads `source` and runs again on the same connection.

        The reply converts to int, bytes, None or (nested) list. Raises a vesk.VeskError subclass.
        """

    def run_many(
        self,
        sha: str,
        source: bytes,
        calls: collections.abc.Iterable[tuple[collections.abc.Sequence[Key], collections.abc.Sequence[Arg]]],
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> list[typing.Any]:
        """Pipelines every call on one connection; a failed item's place holds its vesk.VeskError instance."""

    def hashed_keys(self, keys: collections.abc.Sequence[Key], identity: Key | None = None) -> list[bytes]:
        """The key names the server sees for `keys`: key_prefix + SHA-256 hex of each key.

        With an identity, key_prefix + "{" + tag + "}" comes first, the tag being the first
        16 hex digits of the SHA-256 of `identity`; with cluster_keys and no identity, of the
        first key.
        """

    def stats(self) -> dict[str, typing.Any]:
        """Counters since construction: calls (ping, load, run, and run_many once per batch),
        failures (calls that raised), retries, reopens, reloads; and breakers, a list of
        (address, state, opened, closed) per server ("closed", "open" or "half-open"), the
        discovery's last for a cluster or Sentinel service."""

    def close(self) -> None:
        """Closes every connection; later calls raise vesk.ConnectionError. Idempotent."""

_T = typing.TypeVar("_T")

class PendingCall(collections.abc.Coroutine[typing.Any, typing.Any, _T]):
    """One call of vesk.asyncio: a coroutine (await it, or give it to asyncio.create_task)
    and an asyncio future. A call made to start when awaited is sent on its first await, its
    first add_done_callback or the first read of its _asyncio_future_blocking (asyncio.isfuture,
    which asyncio.ensure_future and wrap_future ask); dropped before any of these, it is never
    sent (RuntimeWarning)."""

    _asyncio_future_blocking: bool
    def __await__(self) -> collections.abc.Generator[typing.Any, None, _T]: ...
    def send(self, value: object, /) -> typing.Any: ...
    def throw(self, typ: typing.Any, val: typing.Any = None, tb: typing.Any = None, /) -> typing.Any: ...
    def close(self) -> None: ...
    def done(self) -> bool: ...
    def cancelled(self) -> bool: ...
    def result(self) -> _T: ...
    def exception(self) -> BaseException | None: ...
    def add_done_callback(
        self, fn: collections.abc.Callable[[PendingCall[_T]], object], /, *, context: contextvars.Context | None = None
    ) -> None: ...
    def remove_done_callback(self, fn: collections.abc.Callable[[PendingCall[_T]], object], /) -> int: ...
    def cancel(self, msg: typing.Any | None = None) -> bool: ...
    def get_loop(self) -> asyncio.AbstractEventLoop: ...

def failing_call(loop: asyncio.AbstractEventLoop, error: BaseException) -> PendingCall[typing.Any]:
    """A call of `loop` that fails with `error` in a later step of the loop, once started as any
    call is (first awaited, or handed to asyncio): the task awaiting it is suspended and woken
    by the loop."""

_F = typing.TypeVar("_F", bound=collections.abc.Callable[..., typing.Any])

class EngineMethod:
    """A method made by engine_method."""

    __wrapped__: collections.abc.Callable[..., typing.Any]
    def __call__(self, *args: typing.Any, **kwargs: typing.Any) -> typing.Any: ...

def engine_method(
    entry: collections.abc.Callable[..., typing.Any], engines_attribute: str
) -> collections.abc.Callable[[_F], _F]:
    """A decorator for a per-call method: in a running loop the instance already has an engine
    for (in its `engines_attribute` dict), the call runs natively as
    entry(engine, self, *parameters), each parameter of the function as given or by its default;
    anywhere else, or for arguments the function would not bind, the function itself runs."""

class LoopEngine:
    """One client's engine on one event loop: the loop's thread does every read and write.
    Calls never block; calls made in one step of the loop are written together, replies are
    parsed and calls completed in the loop's reader callbacks, where the tasks awaiting them
    resume. Use it on its loop only."""

    def __init__(self, client: NativeClient, loop: asyncio.AbstractEventLoop, max_batch: int = 512) -> None: ...
    @property
    def loop(self) -> asyncio.AbstractEventLoop: ...
    @property
    def closed(self) -> bool: ...
    def call(
        self,
        owner: object,
        script: Script,
        keys: collections.abc.Sequence[Key],
        args: collections.abc.Sequence[Arg],
        identity: Key | None,
        key_prefix: str | bytes | None,
        /,
    ) -> PendingCall[typing.Any]:
        """One script call, sent when first awaited; arguments are converted now (TypeError for a
        wrong type). `owner` is kept alive until the call is done."""

    def run_many(
        self,
        script: Script,
        calls: collections.abc.Iterable[tuple[collections.abc.Sequence[Key], collections.abc.Sequence[Arg]]],
        identity: Key | None,
        key_prefix: str | bytes | None,
    ) -> PendingCall[list[typing.Any]]:
        """A batch's outcomes; a failed item's place holds its vesk.VeskError instance."""

    def ping(self) -> PendingCall[str]:
        """PING's status text ("UNKNOWN" for another reply)."""

    def load(self, source: bytes) -> list[PendingCall[str]]:
        """SCRIPT LOAD on every server that must hold the script: the digest, one call each."""

    def close(self) -> None:
        """Fails every pending call with vesk.ConnectionError("Client is closed") and closes the
        connections (a closed loop's calls are dropped instead). Idempotent."""

    def abandon(self) -> None:
        """In a forked child: closes this process's copies of the sockets, touching neither the
        loop nor the network, and drops every call."""

    @staticmethod
    def check_call(
        script: Script,
        keys: collections.abc.Sequence[Key],
        args: collections.abc.Sequence[Arg],
        identity: Key | None,
        key_prefix: str | bytes | None,
    ) -> None:
        """Raises TypeError for the arguments call() would refuse; makes no call."""

class Policy:
    """One rate-limit policy in native form, made once by vesk.limiter (which checks the limits)."""

    def __init__(
        self,
        limits: tuple[typing.Any, ...],
        sha: str,
        source: bytes,
        key_suffixes: list[bytes],
        request_infix: bytes,
        generation_suffix: bytes,
        remember_us: int,
        params: list[list[int]],
        offset_by_identity: list[bool],
        codes: list[int],
        has_concurrency: bool,
        max_cost: int,
        max_cost_label: str,
    ) -> None: ...
    @property
    def limits(self) -> tuple[typing.Any, ...]: ...
    def check_cost(self, cost: object) -> int:
        """The cost, or TypeError / ValueError as a hit with it would raise."""

    def call_args(
        self, mode: int, identity: bytes, cost: int, request: str, remember: bool, now_us: int
    ) -> tuple[list[bytes], list[str]]:
        """The keys before hashing and the arguments (as text) of one run of the policy's script."""

class LocalEngine:
    """The policy script run in process: the same replies, state kept in memory (thread-safe)."""

    def __init__(self, max_identities: int) -> None: ...
    def run(
        self, policy: Policy, mode: int, identity: bytes, cost: int, request: str, remember: bool, now_us: int
    ) -> list[int]:
        """One operation's reply, as the policy script's (now_us 0: the system clock)."""

    def keys(self) -> list[tuple[bytes, str, int]]:
        """Every live key: (identity and suffix, its value as text, milliseconds left)."""

    def identity_count(self) -> int: ...
    def clear(self) -> None: ...

class LimiterCore:
    """A limiter's operations on one client (or on a LocalEngine alone, client None): keys,
    arguments, the round trip and the decision, natively."""

    def __init__(
        self,
        client: NativeClient | None,
        prefix: str,
        clock: collections.abc.Callable[[], int] | None,
        compile: collections.abc.Callable[[tuple[typing.Any, ...]], Policy],
        fallback: collections.abc.Callable[[tuple[typing.Any, ...], bool, VeskError], Decision],
        on_error: str,
        local: LocalEngine | None = None,
        local_share: int = 1,
    ) -> None: ...
    def hit(self, identity: object, limits: tuple[typing.Any, ...], cost: object, request_id: object, /) -> Decision:
        """Limiter.hit after its arguments are gathered: checks them, runs the script, returns the Decision."""

    def operate(
        self, mode: int, identity: object, limits: tuple[typing.Any, ...], cost: object, lease: object, /
    ) -> Decision:
        """peek (2), reset (3) or refund (4) of a lease (or None)."""

    def hit_many(
        self, items: collections.abc.Iterable[tuple[object, object]], limits: tuple[typing.Any, ...]
    ) -> list[Decision]:
        """One hit per (identity, cost) item, in one pipelined round trip."""

    def policy(self, limits: tuple[typing.Any, ...]) -> Policy:
        """The compiled policy of these limits."""

    def hit_async(
        self, engine: LoopEngine, identity: object, limits: tuple[typing.Any, ...], cost: object,
        request_id: object, owner: object, /,
    ) -> PendingCall[Decision] | None:
        """hit on the asyncio engine: its Decision's PendingCall, sent when first awaited and
        keeping `owner` alive until done; None, sending nothing, until the policy's script is
        loaded (mark_loaded)."""

    def operate_async(
        self, engine: LoopEngine, mode: int, identity: object, limits: tuple[typing.Any, ...], cost: object,
        lease: object, /,
    ) -> PendingCall[Decision] | None:
        """operate on the asyncio engine, sent now (None as hit_async)."""

    def hit_many_async(
        self, engine: LoopEngine, items: collections.abc.Iterable[tuple[object, object]],
        limits: tuple[typing.Any, ...],
    ) -> list[PendingCall[Decision]] | None:
        """hit_many on the asyncio engine: one PendingCall per item, sent now, the calls
        pipelined (None as hit_async)."""

    def decide_locally(
        self, mode: int, identity: object, limits: tuple[typing.Any, ...], cost: object, request: object,
        error: BaseException,
    ) -> Decision:
        """The local engine's decision of an operation that Redis could not answer."""

    def mark_loaded(self, limits: tuple[typing.Any, ...]) -> None:
        """The policy's script is loaded on the client."""

def register_decision_types(
    decision: type, limit_state: type, header_parts: collections.abc.Callable[[typing.Any], tuple[str, int]]
) -> None:
    """Learns vesk.decision's classes, so that decisions are made natively."""

def decision_headers(decision: Decision, legacy: bool, /) -> dict[str, str]:
    """Decision.headers(legacy=...)."""
