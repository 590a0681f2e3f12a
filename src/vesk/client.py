"""The vesk client: runs Lua scripts on Redis through the native connection pool."""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal, TypeAlias

from . import _native
from ._url import parse_url
from .script import Script

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["Arg", "BreakerState", "BreakerStats", "Call", "Client", "ClientStats", "Key", "Outcome"]

Key: TypeAlias = str | bytes
"""A caller's key name; the server only ever sees its hashed form (see Client.hashed_keys)."""
Arg: TypeAlias = int | str | bytes
"""A script argument; the script sees an int as its decimal text and a str as UTF-8."""
Call: TypeAlias = tuple[Sequence[Key], Sequence[Arg]]
"""One item of Client.run_many: (keys, args)."""
Outcome: TypeAlias = Any
"""One item of Client.run_many's result: the script's reply, or the VeskError instance
(ResponseError, ConnectionError, ...) that ended that item."""

PathArg: TypeAlias = str | os.PathLike[str]
BreakerState: TypeAlias = Literal["closed", "open", "half-open"]
"""A circuit breaker's state: calls go through, fail at once, or wait for the one probe call."""

_MAX_MS = 2**31 - 1
_SSL_ONLY = ("ssl_ca_certs", "ssl_ca_path", "ssl_certfile", "ssl_keyfile", "ssl_server_name")


@dataclass(frozen=True, slots=True)
class BreakerStats:
    """The circuit breaker of one server."""

    address: str
    """"host:port" or the socket path; for the discovery of a cluster's slot map or a
    Sentinel service's primary, "host:port (cluster seed)" or "host:port (sentinel)" of
    the first seed or sentinel."""
    state: BreakerState
    opened: int
    """Times it opened (the server became unreachable)."""
    closed: int
    """Times it closed again (the server came back)."""


_SEVERITY: dict[str, int] = {"closed": 0, "half-open": 1, "open": 2}


@dataclass(frozen=True, slots=True)
class ClientStats:
    """Counters of one client since its construction."""

    calls: int
    """Server operations started: ping, load, run and run_many (once per batch)."""
    failures: int
    """Of those, the ones that raised (a run_many whose items failed returned normally)."""
    retries: int
    """Extra attempts made after a failed attempt."""
    reopens: int
    """Connections reopened after they broke."""
    reloads: int
    """Scripts loaded again because the server answered NOSCRIPT."""
    breakers: tuple[BreakerStats, ...] = ()
    """Every server's circuit breaker (each node of a cluster), then the discovery's for a
    cluster or a Sentinel service; all closed while Redis answers."""

    @property
    def breaker_state(self) -> BreakerState:
        """The worst of the breakers' states: "open" when any server is failing fast."""
        worst: BreakerState = "closed"
        for breaker in self.breakers:
            if _SEVERITY[breaker.state] > _SEVERITY[worst]:
                worst = breaker.state
        return worst

    @property
    def breaker_transitions(self) -> int:
        """Times any breaker opened or closed."""
        return sum(breaker.opened + breaker.closed for breaker in self.breakers)


def _int(name: str, value: object, minimum: int, maximum: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < minimum or (maximum is not None and value > maximum):
        bounds = f"at least {minimum}" if maximum is None else f"between {minimum} and {maximum}"
        raise ValueError(f"{name} must be {bounds}, not {value}")
    return value


def _milliseconds(name: str, seconds: object) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    if not math.isfinite(float(seconds)) or seconds <= 0:
        raise ValueError(f"{name} must be a positive, finite number of seconds, not {seconds!r}")
    milliseconds = math.ceil(seconds * 1000)
    if milliseconds > _MAX_MS:
        raise ValueError(f"{name} must be at most {_MAX_MS // 1000} seconds")
    return milliseconds


def _text(name: str, value: object, *, allow_empty: bool = True) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if not allow_empty and not value:
        raise ValueError(f"{name} must not be empty")
    if "\x00" in value:
        raise ValueError(f"{name} must not contain NUL")  # the C library would cut it there
    return value


def _path(name: str, value: object) -> str:
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a str or path, not {type(value).__name__}")
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{name} must be a str path, not bytes")
    if not path:
        raise ValueError(f"{name} must not be empty")
    if "\x00" in path:
        raise ValueError(f"{name} must not contain NUL")
    return path


def _log_file(path: str) -> str:
    """A debug log file, checked by opening it for appending (its folders made first), as the
    logger will."""
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "a", encoding="utf-8"):
            pass
    except OSError as error:
        message = f"debug_log_file {path!r} cannot be opened for writing: {error.strerror}"
        raise type(error)(error.errno, message) from None
    return path


def _nodes(name: str, nodes: object) -> list[tuple[str, int]]:
    if isinstance(nodes, (str, bytes)) or not isinstance(nodes, Sequence):
        raise TypeError(f"{name} must be a sequence of (host, port) pairs")
    result = []
    for node in nodes:
        if not isinstance(node, tuple) or len(node) != 2:
            raise TypeError(f"{name} must be a sequence of (host, port) pairs")
        result.append((_text(f"a host of {name}", node[0], allow_empty=False), _int(f"a port of {name}", node[1], 1, 65535)))
    return result


def _servers(
    host: str,
    port: int,
    db: int,
    socket_path: str | None,
    cluster: object,
    cluster_seeds: object,
    sentinels: object,
    service_name: object,
    sentinel_username: object,
    sentinel_password: object,
) -> dict[str, Any]:
    """The NativeClient arguments that choose a cluster or a Sentinel service over one server."""
    if not isinstance(cluster, bool):
        raise TypeError(f"cluster must be a bool, not {type(cluster).__name__}")
    seeds = _nodes("cluster_seeds", cluster_seeds)
    if seeds and not cluster:
        raise ValueError("cluster_seeds only apply with cluster=True")
    if sentinels is None:
        if service_name is not None or sentinel_username is not None or sentinel_password is not None:
            raise ValueError("service_name and sentinel credentials only apply with sentinels")
        if not cluster:
            return {}
        if socket_path is not None:
            raise ValueError("cluster=True does not apply to a Unix socket")
        if db != 0:
            raise ValueError("a cluster has only db 0")
        nodes = [(host, port)] + [seed for seed in seeds if seed != (host, port)]
        return {"cluster_nodes": nodes}
    if cluster:
        raise ValueError("cluster=True and sentinels exclude each other")
    watchers = _nodes("sentinels", sentinels)
    if not watchers:
        raise ValueError("sentinels must name at least one sentinel")
    if socket_path is not None:
        raise ValueError("sentinels do not apply to a Unix socket")
    if service_name is None:
        raise ValueError("sentinels need a service_name")
    if sentinel_username is not None and sentinel_password is None:
        raise ValueError("sentinel_username needs a sentinel_password")
    return {
        "sentinels": watchers,
        "service_name": _text("service_name", service_name, allow_empty=False),
        "sentinel_username": "" if sentinel_username is None else _text("sentinel_username", sentinel_username),
        "sentinel_password": None if sentinel_password is None else _text("sentinel_password", sentinel_password),
    }


class Client:
    """A Redis client for rate-limiting scripts, over a fixed pool of connections.

    Constructing one never connects and never fails for want of a server: bad
    arguments raise at once (ValueError, TypeError), but each connection
    (TCP, TLS or a Unix socket) is opened and set up (AUTH, SELECT, CLIENT
    SETNAME) by the first call that needs it, under that call's timeouts and
    retries, which raises ConnectionError, AuthenticationError or
    ResponseError if that fails. `ping()` is the explicit check. One client serves any
    number of threads. Keys never reach the server as given: each becomes
    `key_prefix` + the SHA-256 hex of the key (see `hashed_keys`). Warnings
    and errors go to the Python logger "vesk"; nothing is written to a file
    unless `debug_log_file` names one (OSError at once when it cannot be
    opened for appending).

    Arguments, named as in redis-py where redis-py has them:
      host, port / unix_socket_path: where the server listens; a socket path wins.
      username, password: AUTH credentials (a username needs a password).
      db: the database every connection SELECTs.
      socket_timeout: seconds to wait for each reply; socket_connect_timeout:
        seconds for each connect (defaults to socket_timeout).
      client_name: CLIENT SETNAME for every connection.
      max_connections: the pool's fixed size.
      retry_attempts: attempts per operation (1: no retry), with
        retry_backoff_ms before the first retry, growing for later ones.
      ssl and ssl_*: TLS with a CA file or directory, a client certificate and
        key, server verification ("required") or none ("none"), and the
        server name to ask for and verify.
      key_prefix, cluster_keys: how key names are formed (see `hashed_keys`);
        cluster_keys defaults to True on a cluster, False otherwise.
      cluster, cluster_seeds: a Redis Cluster, found through host:port and
        any further seed nodes; each primary gets a pool of max_connections,
        opened on first use, and commands go to their keys' slot.
      sentinels, service_name: the primary of a service watched by Redis
        Sentinel, asked of the sentinels (host:port pairs) on first use
        and again after a failure; sentinel_username / sentinel_password
        authenticate to the sentinels. A cluster's slot map is learnt on
        first use too.
      breaker_failures, breaker_cooldown: the circuit breaker of each server.
        After breaker_failures consecutive calls failed for want of it (no
        connection, a timeout, CLUSTERDOWN), calls to it raise
        CircuitOpenError at once for breaker_cooldown seconds; then one
        probe call is let through, whose success closes the breaker. One
        log line each time a server becomes unreachable or comes back.
        0 failures turns it off.
    """

    __slots__ = ("__weakref__", "_closed", "_core", "_db", "_host", "_port", "_ssl", "_unix_socket_path")

    _core: _native.NativeClient

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 6379,
        *,
        username: str | None = None,
        password: str | None = None,
        db: int = 0,
        unix_socket_path: PathArg | None = None,
        socket_timeout: float = 1.0,
        socket_connect_timeout: float | None = None,
        client_name: str | None = None,
        max_connections: int = 4,
        retry_attempts: int = 3,
        retry_backoff_ms: int = 50,
        ssl: bool = False,
        ssl_ca_certs: PathArg | None = None,
        ssl_ca_path: PathArg | None = None,
        ssl_certfile: PathArg | None = None,
        ssl_keyfile: PathArg | None = None,
        ssl_cert_reqs: Literal["required", "none"] = "required",
        ssl_server_name: str | None = None,
        key_prefix: str | bytes = "",
        cluster_keys: bool | None = None,
        debug_log_file: PathArg | None = None,
        cluster: bool = False,
        cluster_seeds: Sequence[tuple[str, int]] = (),
        sentinels: Sequence[tuple[str, int]] | None = None,
        service_name: str | None = None,
        sentinel_username: str | None = None,
        sentinel_password: str | None = None,
        breaker_failures: int = 5,
        breaker_cooldown: float = 1.0,
    ) -> None:
        host = _text("host", host, allow_empty=False)
        port = _int("port", port, 1, 65535)
        db = _int("db", db, 0)
        socket_path = None if unix_socket_path is None else _path("unix_socket_path", unix_socket_path)
        reply_timeout_ms = _milliseconds("socket_timeout", socket_timeout)
        connect_timeout_ms = (
            reply_timeout_ms
            if socket_connect_timeout is None
            else _milliseconds("socket_connect_timeout", socket_connect_timeout)
        )
        pool_size = _int("max_connections", max_connections, 1)
        attempts = _int("retry_attempts", retry_attempts, 1)
        backoff_ms = _int("retry_backoff_ms", retry_backoff_ms, 0, _MAX_MS)
        breaker_failures = _int("breaker_failures", breaker_failures, 0, _MAX_MS)
        breaker_cooldown_ms = _milliseconds("breaker_cooldown", breaker_cooldown)
        if username is not None:
            _text("username", username, allow_empty=False)
            if password is None:
                raise ValueError("username needs a password")
        if password is not None and not isinstance(password, str):
            raise TypeError(f"password must be a str, not {type(password).__name__}")
        if client_name is not None:
            _text("client_name", client_name, allow_empty=False)
            if not all("!" <= char <= "~" for char in client_name):
                raise ValueError("client_name may only hold printable ASCII characters other than space")
        if isinstance(key_prefix, str):
            prefix = key_prefix.encode("utf-8")
        elif isinstance(key_prefix, bytes):
            prefix = key_prefix
        else:
            raise TypeError(f"key_prefix must be str or bytes, not {type(key_prefix).__name__}")
        servers = _servers(
            host, port, db, socket_path, cluster, cluster_seeds, sentinels, service_name, sentinel_username,
            sentinel_password,
        )
        if cluster_keys is None:
            cluster_keys = cluster
        if not isinstance(cluster_keys, bool):
            raise TypeError(f"cluster_keys must be a bool, not {type(cluster_keys).__name__}")
        log_file = "" if debug_log_file is None else _log_file(_path("debug_log_file", debug_log_file))

        if not isinstance(ssl, bool):
            raise TypeError(f"ssl must be a bool, not {type(ssl).__name__}")
        if ssl_cert_reqs not in ("required", "none"):
            raise ValueError(f"ssl_cert_reqs must be 'required' or 'none', not {ssl_cert_reqs!r}")
        ssl_options = {
            "ssl_ca_certs": ssl_ca_certs,
            "ssl_ca_path": ssl_ca_path,
            "ssl_certfile": ssl_certfile,
            "ssl_keyfile": ssl_keyfile,
            "ssl_server_name": ssl_server_name,
        }
        if not ssl:
            given = [name for name in _SSL_ONLY if ssl_options[name] is not None]
            if ssl_cert_reqs != "required":
                given.append("ssl_cert_reqs")
            if given:
                raise ValueError(f"{', '.join(given)} only apply with ssl=True")
        elif socket_path is not None:
            raise ValueError("ssl=True does not apply to a Unix socket")
        if (ssl_certfile is None) != (ssl_keyfile is None):
            raise ValueError("ssl_certfile and ssl_keyfile must be given together")
        files = {
            name: "" if ssl_options[name] is None else _path(name, ssl_options[name])
            for name in ("ssl_ca_certs", "ssl_ca_path", "ssl_certfile", "ssl_keyfile")
        }
        server_name = "" if ssl_server_name is None else _text("ssl_server_name", ssl_server_name, allow_empty=False)

        self._host = host
        self._port = port
        self._db = db
        self._unix_socket_path = socket_path
        self._ssl = ssl
        self._closed = False
        self._core = _native.NativeClient(
            host=host,
            port=port,
            unix_socket_path=socket_path or "",
            pool_size=pool_size,
            connect_timeout_ms=connect_timeout_ms,
            reply_timeout_ms=reply_timeout_ms,
            username=username or "",
            password=password,
            db=db,
            client_name=client_name or "",
            retry_attempts=attempts,
            retry_delay_ms=backoff_ms,
            tls=ssl,
            tls_ca_file=files["ssl_ca_certs"],
            tls_ca_path=files["ssl_ca_path"],
            tls_cert_file=files["ssl_certfile"],
            tls_key_file=files["ssl_keyfile"],
            tls_server_name=server_name,
            tls_verify=ssl_cert_reqs == "required",
            key_prefix=prefix,
            cluster_keys=cluster_keys,
            debug_log_file=log_file,
            lazy=True,
            breaker_failures=breaker_failures,
            breaker_cooldown_ms=breaker_cooldown_ms,
            **servers,
        )

    @classmethod
    def from_url(cls, url: str, **overrides: Any) -> Self:
        """A client for a redis://, rediss:// or unix:// URL (see vesk._url); keyword arguments win over the URL."""
        options: dict[str, Any] = {**parse_url(url), **overrides}
        return cls(**options)

    def ping(self) -> str:
        """PING; the server's status text, normally "PONG". The explicit check that the server
        answers: raises ConnectionError (CircuitOpenError while its breaker is open) otherwise."""
        return self._core.ping()

    def load(self, script: Script) -> str:
        """SCRIPT LOAD; the digest the server reports, which equals script.sha."""
        return self._core.load(script.source)

    def run(
        self,
        script: Script,
        keys: Sequence[Key] = (),
        args: Sequence[Arg] = (),
        *,
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> Any:
        """EVALSHA with hashed keys; loads the script and runs it again if the server lacks it.

        The reply converts to int, bytes (bulk and status replies), None or a
        nested list. An error reply raises ResponseError (ClusterDownError for
        CLUSTERDOWN, TRYAGAIN or MASTERDOWN once the retries are used up), and
        so does a reply that cannot be parsed, which is never sent again; a
        wrong type of key or argument raises TypeError. `identity` puts every
        key of the call under one hash tag made from its digest (see
        `hashed_keys`); `key_prefix` replaces the client's prefix for this call.
        """
        return self._core.run(script.sha, script.source, keys, args, identity, key_prefix)

    def run_many(
        self,
        script: Script,
        calls: Iterable[Call],
        *,
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> list[Outcome]:
        """Runs `script` once per (keys, args) call, pipelined on one connection.

        Returns one outcome per call, in order: the reply, or the exception
        instance that ended that call (a ResponseError for a script error or a
        reply that cannot be parsed, a ClusterDownError for CLUSTERDOWN,
        TRYAGAIN or MASTERDOWN, a ConnectionError for a call whose reply never
        came). An answered item is not sent again, except after NOSCRIPT with
        the script loaded and after an answer that it did not run (CLUSTERDOWN,
        TRYAGAIN, BUSY..., READONLY from a demoted Sentinel primary, sent to
        the new one), under the retry policy; nothing is raised for failed
        items. The batch counts as one call in `stats()`; for the circuit
        breaker, as one call of each server it used, and once more for each
        resending of refused items.
        """
        return self._core.run_many(script.sha, script.source, calls, identity, key_prefix)

    def hashed_keys(self, keys: Sequence[Key], identity: Key | None = None) -> list[bytes]:
        """The key names the server sees for `keys`: key_prefix + SHA-256 hex of each key.

        With an `identity`, every name of one call also carries the same
        `{...}` hash tag, made from the hash of `identity`, so a cluster
        places them in one slot; with cluster_keys=True and no identity, the
        tag is made from the first key. The raw key and identity never appear.
        """
        return self._core.hashed_keys(keys, identity)

    def stats(self) -> ClientStats:
        """Counters since construction."""
        counters = self._core.stats()
        return ClientStats(
            calls=counters["calls"],
            failures=counters["failures"],
            retries=counters["retries"],
            reopens=counters["reopens"],
            reloads=counters["reloads"],
            breakers=tuple(
                BreakerStats(address=address, state=state, opened=opened, closed=closed)
                for address, state, opened, closed in counters["breakers"]
            ),
        )

    def close(self) -> None:
        """Closes every connection; later operations raise ConnectionError. Idempotent."""
        self._closed = True
        self._core.close()

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closed

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._unix_socket_path is not None:
            where = f"unix_socket_path={self._unix_socket_path!r}"
        else:
            where = f"host={self._host!r}, port={self._port}"
        state = ", closed" if self._closed else ""
        return f"{type(self).__name__}({where}, db={self._db}, ssl={self._ssl}{state})"
