"""A throwaway Redis Sentinel setup on loopback: a primary, a replica and three sentinels.

Each process is a RedisServer of its own (temporary directory, stopped by PID); the
sentinels run `redis-server sentinel.conf --sentinel` from a config they may rewrite.
SentinelTopology starts them, waits until every sentinel knows the replica and the other
sentinels, and fails the primary over by SIGKILL, timing how long until every sentinel
names the new primary. (SENTINEL FAILOVER is not offered: the sentinels take some twenty
seconds to see the old primary as a working replica after it.)

Not thread-safe: drive one topology from one thread (traffic may come from any number).
"""

from __future__ import annotations

import time
from dataclasses import dataclass

import redis

from .redis_server import RedisServer
from .tls import TestPki
from .topology import CHANGE_TIMEOUT, replication, wait_until

SERVICE_NAME = "mymaster"
DOWN_AFTER_MS = 1000
FAILOVER_TIMEOUT_MS = 5000
START_TIMEOUT = 30.0
# A sentinel logs no "Ready to accept connections"; its id comes once it listens.
SENTINEL_READY_LOG_LINE = b"Sentinel ID is"


def sentinel_config(primary: tuple[str, int], quorum: int, service_name: str = SERVICE_NAME) -> str:
    host, port = primary
    return "\n".join((
        # Before "monitor": addresses stay as given, never looked up.
        "sentinel resolve-hostnames no",
        f"sentinel monitor {service_name} {host} {port} {quorum}",
        f"sentinel down-after-milliseconds {service_name} {DOWN_AFTER_MS}",
        f"sentinel failover-timeout {service_name} {FAILOVER_TIMEOUT_MS}",
        "",
    ))  # fmt: skip


def _tls_peer_args(tls: TestPki | None) -> list[str]:
    """For a TLS setup: replication, and a sentinel's links to the servers and the other
    sentinels, over TLS, presenting the PKI's client certificate."""
    if tls is None:
        return []
    return [
        "--tls-replication", "yes",
        "--tls-client-cert-file", str(tls.client_cert), "--tls-client-key-file", str(tls.client_key),
    ]  # fmt: skip


def _data_node_args(following: RedisServer | None = None, tls: TestPki | None = None) -> list[str]:
    """A primary's or replica's extra arguments; a replica's name the primary it follows."""
    args = ["--repl-diskless-sync-delay", "0", *_tls_peer_args(tls)]
    if following is not None:
        host, port = following.address
        args += ["--replicaof", host, str(port)]
    return args


@dataclass(frozen=True)
class Failover:
    """The primary before and after a failover, and the seconds until every sentinel named
    the new one (and it called itself primary)."""

    old: RedisServer
    new: RedisServer
    seconds: float


class SentinelTopology:
    """A primary, one replica and `sentinels` sentinels watching them as `service_name`.

    start() blocks until every sentinel knows the primary, the replica and every other
    sentinel; close() stops every process by PID. `primary` and `replica` follow failovers.
    Helpers raise TopologyError when what they wait for does not come within their timeout.
    """

    def __init__(
        self, sentinels: int = 3, quorum: int = 2, service_name: str = SERVICE_NAME, tls: TestPki | None = None
    ) -> None:
        """`tls`: every process listens for TLS only (see RedisServer), and replication and the
        sentinels' own links run over TLS too; clients must present the PKI's client certificate."""
        if not 1 <= quorum <= sentinels:
            raise ValueError(f"quorum must be in 1..{sentinels}, not {quorum}")
        self.service_name = service_name
        self.quorum = quorum
        self.sentinel_count = sentinels
        self.tls = tls
        self.primary = RedisServer(_data_node_args(tls=tls), tls=tls)
        # Told whom to follow once the primary has its port.
        self.replica = RedisServer(tls=tls)
        self.sentinels: list[RedisServer] = []

    # -- lifecycle ----------------------------------------------------------------------

    def start(self) -> SentinelTopology:
        self.primary.start()
        self.replica.extra_args = _data_node_args(following=self.primary, tls=self.tls)
        self.replica.start()
        config = sentinel_config(self.primary.address, self.quorum, self.service_name)
        self.sentinels = [
            RedisServer(
                ["--sentinel", *_tls_peer_args(self.tls)], tls=self.tls, config=config,
                ready_log_line=SENTINEL_READY_LOG_LINE,
            ).start()
            for _ in range(self.sentinel_count)
        ]  # fmt: skip
        self.wait_ready(START_TIMEOUT)
        return self

    def close(self) -> None:
        """Stops every process and deletes its directory. Idempotent."""
        for server in (*self.sentinels, self.replica, self.primary):
            server.close()

    def __enter__(self) -> SentinelTopology:
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def heal(self) -> None:
        """Starts a stopped former primary again, as a replica of the primary that replaced it
        (the sentinels would take several seconds to demote it), and waits until ready."""
        if not self.replica.running:
            self.replica.extra_args = _data_node_args(following=self.primary, tls=self.tls)
            self.replica.start()
        self.wait_ready()

    # -- views --------------------------------------------------------------------------

    def sentinel_addresses(self) -> list[tuple[str, int]]:
        return [sentinel.address for sentinel in self.sentinels]

    def url(self, db: int = 0) -> str:
        """redis+sentinel://host:port,.../service_name/db over every sentinel (rediss+sentinel
        for a TLS setup)."""
        seeds = ",".join(f"{host}:{port}" for host, port in self.sentinel_addresses())
        scheme = "redis+sentinel" if self.tls is None else "rediss+sentinel"
        return f"{scheme}://{seeds}/{self.service_name}/{db}"

    def reported_primary(self, sentinel: RedisServer) -> tuple[str, int] | None:
        """The primary's address as `sentinel` reports it now."""
        with sentinel.client() as client:
            reply = client.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.service_name)
        return None if reply is None else (reply[0].decode(), int(reply[1]))

    def not_ready(self) -> str | None:
        """None when the primary is a primary, the replica follows it with its link up, and
        every sentinel names that primary and knows the replica and all other sentinels."""
        try:
            return self._not_ready()
        except (redis.RedisError, OSError) as error:
            return f"{type(error).__name__}: {error}"

    def _not_ready(self) -> str | None:
        if (role := replication(self.primary))["role"] != "master":
            return f"{self.primary!r} is a replica of port {role['master_port']}"
        fields = replication(self.replica)
        if fields["role"] != "slave" or int(fields["master_port"]) != self.primary.port:
            return f"{self.replica!r} does not follow {self.primary!r}"
        if fields.get("master_link_status") != "up":
            return f"{self.replica!r} has master_link_status:{fields.get('master_link_status')}"
        for sentinel in self.sentinels:
            if self.reported_primary(sentinel) != self.primary.address:
                return f"{sentinel!r} names {self.reported_primary(sentinel)} as the primary"
            with sentinel.client() as client:
                replicas = client.sentinel_slaves(self.service_name)
                others = client.sentinel_sentinels(self.service_name)
            # Plain "slave" flags: connected and not down. The link status and primary come
            # from the sentinel's last INFO of the replica, so they are fresh.
            working = [
                (r["ip"], int(r["port"]))
                for r in replicas
                if r["flags"] == "slave" and r["master-link-status"] == "ok" and r["master-port"] == self.primary.port
            ]
            if self.replica.address not in working:
                return f"{sentinel!r} does not know {self.replica!r} as a working replica"
            if sum(other["flags"] == "sentinel" for other in others) != len(self.sentinels) - 1:
                return f"{sentinel!r} does not see every other sentinel working"
        return None

    def wait_ready(self, timeout: float = CHANGE_TIMEOUT) -> float:
        return wait_until(self.not_ready, timeout, "sentinels ready")

    # -- faults -------------------------------------------------------------------------

    def failover(self) -> Failover:
        """SIGKILL the primary; blocks until every sentinel names the replica as the primary and
        it calls itself one. The old primary stays down until heal()."""
        old, new = self.primary, self.replica
        started = time.monotonic()
        old.kill()

        def not_switched() -> str | None:
            try:
                if replication(new)["role"] != "master":
                    return f"{new!r} is not a primary yet"
                for sentinel in self.sentinels:
                    if (reported := self.reported_primary(sentinel)) != new.address:
                        return f"{sentinel!r} names {reported}"
            except (redis.RedisError, OSError) as error:
                return f"{type(error).__name__}: {error}"
            return None

        wait_until(not_switched, CHANGE_TIMEOUT, f"failover to {new!r}")
        self.primary, self.replica = new, old
        return Failover(old, new, time.monotonic() - started)
