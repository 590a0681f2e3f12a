"""The native engine under the vesk package: one client over a pool of blocking connections."""

import asyncio
import collections.abc
import typing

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
        connect_lazily: bool = False,
        breaker_failures: int = 0,
        breaker_cooldown_ms: int = 1000,
    ) -> None:
        """Opens pool_size connections, each set up (TLS, AUTH, SELECT, CLIENT SETNAME, or PING) before use.

        With cluster_nodes (seeds), a Redis Cluster: the slot map is asked of the seeds and each
        primary gets a pool, opened on first use. With sentinels, the primary of service_name.
        With connect_lazily, nothing is opened or asked before the first call, which fails as
        the connect would have. breaker_failures (0: off) consecutive calls failed for want of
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
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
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

class AsyncClientCore:
    """Runs script calls for an event loop: call never blocks; worker threads send what is
    handed over as pipelined batches, and drain (the loop's reader of fileno()) completes
    the futures."""

    def __init__(self, client: NativeClient, workers: int = 2, max_batch: int = 512) -> None: ...
    def bind(self, loop: asyncio.AbstractEventLoop, core: AsyncClientCore) -> None:
        """Makes futures on `loop` and drains completions there (`core` is this object)."""

    def call(
        self,
        sha: str,
        source: bytes,
        keys: collections.abc.Sequence[Key],
        args: collections.abc.Sequence[Arg],
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> asyncio.Future[typing.Any]:
        """The future of one script call; arguments are converted now (TypeError for a wrong type)."""

    def flush(self) -> None:
        """Hands the calls made since the last flush over; cancelled ones are dropped."""

    def drain(self) -> None:
        """Completes the futures of every call that ended. Never blocks."""

    def fileno(self) -> int:
        """Readable while completions wait."""

    def stop_taking_calls(self) -> None:
        """Refuses new calls and fails those not handed over yet with ConnectionError."""

    def fail_pending(self) -> None:
        """Fails every call still pending with ConnectionError("Client is closed")."""

    def close(self) -> None:
        """Fails queued requests with vesk.ConnectionError, waits for batches under way. Blocks."""
