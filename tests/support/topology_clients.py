"""Clients of a Redis Cluster or of a Sentinel-watched primary behind one face, for the
scenarios of tests/cluster_scenarios.py and the cluster benchmark.

Two kinds: redis-py (its RedisCluster, and Sentinel's master_for client) and vesk.Client
through `redis+cluster://` and `redis+sentinel://` URLs. A TopologyDriver runs a script by
its digest on keys, optionally under an identity (every key of one identity in one slot),
names the key the server sees for a caller's key (so a test can find its slot and owner),
and raises every failure of its client as a support.clients.ClientFailure.

The client modules are imported only when a client is opened.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .clients import ClientFailure, _vesk_guarded

if TYPE_CHECKING:
    from .cluster import ClusterTopology
    from .sentinel import SentinelTopology

REDIS_PY, VESK = "redis-py", "vesk"
TOPOLOGY_CLIENT_KINDS = (REDIS_PY, VESK)


@dataclass(frozen=True)
class ClientSettings:
    """What both kinds get: the wait for each connect and reply, the attempts per call with
    the pause before the first retry (growing for later ones), and vesk's pool size (per
    node where it keeps one per node; redis-py's pools grow as needed). vesk's circuit
    breakers fail calls fast for `breaker_cooldown_s` once a node stops serving (CLUSTERDOWN
    during a failover opens every node's), and redis-py's cluster client refreshes its
    topology after errors at most once per `topology_refresh_s` (one second by default, so
    a refresh that read the old owner during a failover stood for longer than the settle
    time): both shorter than the scenarios' settle time, so that the calls after it show
    the recovered client."""

    timeout_s: float = 0.25
    attempts: int = 3
    backoff_ms: int = 50
    max_connections: int = 4
    breaker_cooldown_s: float = 0.1
    topology_refresh_s: float = 0.1


class TopologyDriver:
    """One client. run() blocks like the client's own call and raises ClientFailure for the
    client's failures; anything else (a TypeError, say) propagates. Thread-safe as the
    client is."""

    kind: str

    def __init__(self, raw: Any) -> None:
        self.raw = raw

    def run(self, source: str, keys: Sequence[str], args: Sequence[int], identity: str | None = None) -> object:
        """Runs `source` by its digest (loading it where the server lacks it) on the
        caller's `keys`, all of them in one slot when an `identity` is given."""
        raise NotImplementedError

    def server_key(self, key: str, identity: str | None = None) -> bytes:
        """The name the server sees for the caller's `key` in run()."""
        raise NotImplementedError

    def close(self) -> None:
        self.raw.close()


def _redis_py_guarded(call: Any) -> Any:
    import redis
    from redis.exceptions import RedisClusterException

    try:
        return call()
    except (redis.RedisError, RedisClusterException) as exc:
        # RedisClusterException (no node reachable, slot not covered) is no RedisError.
        no_reply = isinstance(exc, (redis.ConnectionError, redis.TimeoutError, RedisClusterException))
        raise ClientFailure(type(exc).__name__, str(exc), no_reply) from exc


class RedisPyDriver(TopologyDriver):
    """A redis-py RedisCluster, or the client of Sentinel.master_for. An identity becomes a
    "{identity}" hash tag in front of each key; keys are sent as given otherwise."""

    kind = REDIS_PY

    def __init__(self, raw: Any, also_close: Sequence[Any] = ()) -> None:
        """`also_close`: clients that close() closes after `raw` (a Sentinel's own connections)."""
        super().__init__(raw)
        self._scripts: dict[str, Any] = {}
        self._also_close = also_close

    def run(self, source: str, keys: Sequence[str], args: Sequence[int], identity: str | None = None) -> object:
        if source not in self._scripts:
            self._scripts[source] = self.raw.register_script(source)
        script = self._scripts[source]
        server_keys = [self.server_key(key, identity) for key in keys]
        return _redis_py_guarded(lambda: script(keys=server_keys, args=list(args)))

    def server_key(self, key: str, identity: str | None = None) -> bytes:
        return (key if identity is None else f"{{{identity}}}{key}").encode()

    def close(self) -> None:
        self.raw.close()
        for client in self._also_close:
            client.close()


class VeskTopologyDriver(TopologyDriver):
    """vesk.Client on a cluster or Sentinel URL: keys hashed as the client hashes them."""

    kind = VESK

    def __init__(self, raw: Any) -> None:
        super().__init__(raw)
        self._scripts: dict[str, Any] = {}

    def run(self, source: str, keys: Sequence[str], args: Sequence[int], identity: str | None = None) -> object:
        import vesk

        script = self._scripts.setdefault(source, vesk.Script(source))
        return _vesk_guarded(lambda: self.raw.run(script, list(keys), list(args), identity=identity))

    def server_key(self, key: str, identity: str | None = None) -> bytes:
        return bytes(self.raw.hashed_keys([key], identity)[0])


def _redis_py_retry(settings: ClientSettings) -> Any:
    from redis.backoff import ExponentialBackoff
    from redis.retry import Retry

    # Pauses of base × 2, × 4, ... seconds: halved, so that the first one is backoff_ms.
    return Retry(ExponentialBackoff(cap=1.0, base=settings.backoff_ms / 2000), settings.attempts - 1)


def open_vesk(url: str, settings: ClientSettings) -> VeskTopologyDriver:
    """vesk.Client.from_url(url, ...); raises ClientFailure when the client cannot connect."""
    import vesk

    client = _vesk_guarded(
        lambda: vesk.Client.from_url(
            url,
            socket_timeout=settings.timeout_s,
            max_connections=settings.max_connections,
            retry_attempts=settings.attempts,
            retry_backoff_ms=settings.backoff_ms,
            breaker_cooldown=settings.breaker_cooldown_s,
        )
    )
    return VeskTopologyDriver(client)


def open_cluster_client(
    kind: str, cluster: ClusterTopology, settings: ClientSettings = ClientSettings()
) -> TopologyDriver:
    """A client of `kind` seeded with every running node of `cluster`."""
    if kind == VESK:
        return open_vesk(cluster.url(), settings)
    if kind == REDIS_PY:
        from redis.cluster import ClusterNode, RedisCluster

        return RedisPyDriver(
            _redis_py_guarded(
                lambda: RedisCluster(
                    startup_nodes=[ClusterNode(host, port) for host, port in cluster.seeds()],
                    socket_timeout=settings.timeout_s,
                    socket_connect_timeout=settings.timeout_s,
                    retry=_redis_py_retry(settings),
                    topology_refresh_min_interval=settings.topology_refresh_s,
                    protocol=2,
                )
            )
        )
    raise ValueError(f"unknown client kind {kind!r}")


def open_sentinel_client(
    kind: str, sentinel: SentinelTopology, settings: ClientSettings = ClientSettings()
) -> TopologyDriver:
    """A client of `kind` of the primary that `sentinel`'s sentinels name."""
    if kind == VESK:
        return open_vesk(sentinel.url(), settings)
    if kind == REDIS_PY:
        from redis.sentinel import Sentinel

        watcher = Sentinel(
            sentinel.sentinel_addresses(),
            socket_timeout=settings.timeout_s,
            sentinel_kwargs={"socket_timeout": settings.timeout_s, "socket_connect_timeout": settings.timeout_s},
        )
        primary = watcher.master_for(
            sentinel.service_name,
            socket_timeout=settings.timeout_s,
            socket_connect_timeout=settings.timeout_s,
            retry=_redis_py_retry(settings),
            protocol=2,
        )
        return RedisPyDriver(primary, also_close=watcher.sentinels)
    raise ValueError(f"unknown client kind {kind!r}")
