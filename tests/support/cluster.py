"""A throwaway Redis Cluster on loopback: redis-server processes formed with redis-cli.

Every node is a RedisServer of its own (temporary directory, stopped by PID) on a port
below 32768 whose cluster bus port (port + 10000) was free too. ClusterTopology forms the
cluster, waits until it is healthy, and brings the faults a cluster client has to live
through: a primary killed and its replica promoted, the old primary back as a replica,
slots resharded, and one slot migrated key by key so that ASK redirects can be seen.

Slots are computed here as the server computes them (CRC16-XMODEM of the key or of its
hash tag, mod 16384), as a reference for tests.

Not thread-safe: drive one topology from one thread (traffic may come from any number).
"""

from __future__ import annotations

import functools
import itertools
import os
import random
import socket
import subprocess
import time
from collections.abc import Sequence
from dataclasses import dataclass

import redis

from .redis_server import RedisServer, RedisServerError
from .tls import TestPki
from .topology import CHANGE_TIMEOUT, TopologyError, ask, info_fields, replication, wait_until

REDIS_CLI_BINARY = os.environ.get("VESK_TEST_REDIS_CLI", "redis-cli")
SLOT_COUNT = 16384
CLUSTER_BUS_OFFSET = 10000
# Linux hands out outgoing ports from 32768 up: a node port and its bus port both stay below.
FIRST_EPHEMERAL_PORT = 32768
LOWEST_NODE_PORT = 10000
PORT_PAIR_ATTEMPTS = 200
NODE_TIMEOUT_MS = 1000
MIN_PRIMARIES = 3  # redis-cli --cluster create refuses fewer
FORM_TIMEOUT = 30.0
MIGRATE_TIMEOUT_MS = 5000
# Flags of a node that others do not (yet) see as a working member.
UNHEALTHY_FLAGS = frozenset({"fail", "fail?", "handshake", "noaddr"})


# -- slots ------------------------------------------------------------------------------


def _crc16_table() -> tuple[int, ...]:
    table = []
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = (crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1
        table.append(crc & 0xFFFF)
    return tuple(table)


CRC16_TABLE = _crc16_table()


def crc16_xmodem(data: bytes) -> int:
    """CRC16-CCITT as XMODEM computes it (polynomial 0x1021, initial 0): Redis Cluster's key hash."""
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ CRC16_TABLE[((crc >> 8) ^ byte) & 0xFF]
    return crc


def hash_tag(key: bytes) -> bytes:
    """What a cluster hashes for `key`: the text between the first "{" and the first "}" after
    it when that is not empty, else the whole key."""
    start = key.find(b"{")
    if start != -1:
        end = key.find(b"}", start + 1)
        if end > start + 1:
            return key[start + 1 : end]
    return key


def key_slot(key: str | bytes) -> int:
    """The slot of `key` (a str is UTF-8 encoded), as CLUSTER KEYSLOT answers."""
    data = key.encode() if isinstance(key, str) else key
    return crc16_xmodem(hash_tag(data)) % SLOT_COUNT


@functools.cache
def _tags_by_slot() -> tuple[str, ...]:
    """The first decimal number hashing to each slot (about 170,000 tried: half a second, once)."""
    tags: dict[int, str] = {}
    for tag in map(str, itertools.count()):
        tags.setdefault(key_slot(tag), tag)
        if len(tags) == SLOT_COUNT:
            return tuple(tags[slot] for slot in range(SLOT_COUNT))
    raise AssertionError("unreachable")


def tag_for_slot(slot: int) -> str:
    """A short hash tag for `slot`: a key whose first "{...}" holds it lands in that slot."""
    if not 0 <= slot < SLOT_COUNT:
        raise ValueError(f"slot must be in 0..{SLOT_COUNT - 1}, not {slot}")
    return _tags_by_slot()[slot]


# -- ports ------------------------------------------------------------------------------

_port_draw = random.Random()


def _bindable(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_cluster_port() -> int:
    """A loopback port that was free a moment ago, with its bus port (+10000) free too, both
    below the ephemeral range; a node's start retries if another process takes either."""
    for _ in range(PORT_PAIR_ATTEMPTS):
        port = _port_draw.randrange(LOWEST_NODE_PORT, FIRST_EPHEMERAL_PORT - CLUSTER_BUS_OFFSET)
        if _bindable(port) and _bindable(port + CLUSTER_BUS_OFFSET):
            return port
    raise RedisServerError("found no free pair of loopback ports for a cluster node")


# -- the cluster's own view -------------------------------------------------------------


@dataclass(frozen=True)
class NodeRecord:
    """One line of CLUSTER NODES: a node as one member sees it."""

    node_id: str
    port: int
    flags: frozenset[str]
    primary_id: str | None  # for a replica, the primary it follows
    slots: tuple[tuple[int, int], ...]  # owned slot ranges, both ends included

    @property
    def is_primary(self) -> bool:
        return "master" in self.flags


def parse_cluster_nodes(text: bytes) -> dict[str, NodeRecord]:
    """CLUSTER NODES by node id. Slots being migrated ("[slot->-id]") are not listed."""
    records = {}
    for line in text.decode().splitlines():
        fields = line.split()
        if len(fields) < 8:
            continue
        node_id, address, flags, primary = fields[:4]
        port = int(address.split("@")[0].rsplit(":", 1)[1])
        slots = []
        for item in fields[8:]:
            if item.startswith("["):
                continue
            first, _, last = item.partition("-")
            slots.append((int(first), int(last or first)))
        records[node_id] = NodeRecord(
            node_id, port, frozenset(flags.split(",")), None if primary == "-" else primary, tuple(slots)
        )
    return records


@dataclass(frozen=True)
class Shard:
    primary: RedisServer
    replicas: tuple[RedisServer, ...]
    slots: tuple[tuple[int, int], ...]


@dataclass(frozen=True)
class Promotion:
    """A primary killed, the replica that took its slots over, and how long that took:
    until the replica called itself primary, and until every node agreed again."""

    dead: RedisServer
    promoted: RedisServer
    promoted_after_s: float
    healthy_after_s: float


class ClusterTopology:
    """`primaries` primaries with `replicas` replicas each, formed by `redis-cli --cluster create`.

    start() blocks until the cluster is healthy (see health_problem); close() stops every
    node by PID and deletes their directories. Each node keeps its directory, and so its
    cluster config file, for the topology's life: a restarted node rejoins as the member it
    was. Fault helpers block until the cluster is healthy again and raise TopologyError if it
    is not within CHANGE_TIMEOUT seconds.
    """

    def __init__(
        self, primaries: int = 3, replicas: int = 1, extra_args: Sequence[str] = (), tls: TestPki | None = None
    ) -> None:
        """`tls`: every node listens for TLS only (see RedisServer), and the cluster bus and
        replication run over TLS too; clients must present the PKI's client certificate."""
        if primaries < MIN_PRIMARIES:
            raise ValueError(f"a cluster needs at least {MIN_PRIMARIES} primaries, not {primaries}")
        if replicas < 0:
            raise ValueError(f"replicas must be at least 0, not {replicas}")
        self.replicas_per_primary = replicas
        node_args = [
            "--cluster-enabled", "yes",
            "--cluster-node-timeout", str(NODE_TIMEOUT_MS),
            # Relative to the node's directory, where the server runs.
            "--cluster-config-file", "nodes.conf",
            "--repl-diskless-sync-delay", "0",
            *(self._node_tls_args(tls) if tls is not None else []),
            *extra_args,
        ]  # fmt: skip
        self.tls = tls
        self.nodes = [
            RedisServer(node_args, tls=tls, port_picker=free_cluster_port) for _ in range(primaries * (1 + replicas))
        ]
        self._ids: dict[int, str] = {}  # port -> node id, known from the first start on

    # -- lifecycle ----------------------------------------------------------------------

    def start(self) -> ClusterTopology:
        """Starts every node, forms the cluster and waits until it is healthy."""
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            self._ids[self._port(node)] = ask(node, "CLUSTER", "MYID").decode()  # type: ignore[union-attr]
        command = [
            REDIS_CLI_BINARY, *self._cli_tls_args(), "--cluster", "create",
            *(f"{node.host}:{node.port}" for node in self.nodes),
            "--cluster-replicas", str(self.replicas_per_primary),
            "--cluster-yes",
        ]  # fmt: skip
        formed = subprocess.run(command, capture_output=True, text=True, timeout=FORM_TIMEOUT, stdin=subprocess.DEVNULL)
        if formed.returncode != 0:
            raise TopologyError(f"redis-cli --cluster create failed:\n{formed.stdout[-2000:]}{formed.stderr[-2000:]}")
        self.wait_healthy(FORM_TIMEOUT)
        return self

    def close(self) -> None:
        """Stops every node and deletes its directory. Idempotent."""
        for node in self.nodes:
            node.close()

    def __enter__(self) -> ClusterTopology:
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def heal(self) -> None:
        """Starts every node that is down (each rejoins as it can) and waits until healthy."""
        for node in self.nodes:
            if not node.running:
                node.start()
        self.wait_healthy()

    # -- views --------------------------------------------------------------------------

    @property
    def running_nodes(self) -> list[RedisServer]:
        return [node for node in self.nodes if node.running]

    def seeds(self) -> list[tuple[str, int]]:
        """(host, port) of every running node."""
        return [node.address for node in self.running_nodes]

    def url(self, scheme: str | None = None) -> str:
        """scheme://host:port,host:port,... over every running node; the scheme is
        redis+cluster, or rediss+cluster for a TLS cluster, unless given."""
        scheme = scheme or ("redis+cluster" if self.tls is None else "rediss+cluster")
        return f"{scheme}://" + ",".join(f"{host}:{port}" for host, port in self.seeds())

    def node_id(self, node: RedisServer) -> str:
        return self._ids[self._port(node)]

    def by_port(self, port: int) -> RedisServer:
        for node in self.nodes:
            if node.port == port:
                return node
        raise TopologyError(f"no node of this cluster listens on port {port}")

    def records(self, seen_by: RedisServer | None = None) -> dict[str, NodeRecord]:
        """CLUSTER NODES as `seen_by` (by default the first running node) sees the cluster."""
        node = seen_by if seen_by is not None else self.running_nodes[0]
        return parse_cluster_nodes(ask(node, "CLUSTER", "NODES"))  # type: ignore[arg-type]

    def shards(self) -> list[Shard]:
        """Every primary that owns slots, with its replicas, as the first running node sees them."""
        records = self.records()
        shards = []
        for record in records.values():
            if record.is_primary and record.slots:
                replicas = tuple(
                    self.by_port(other.port) for other in records.values() if other.primary_id == record.node_id
                )
                shards.append(Shard(self.by_port(record.port), replicas, record.slots))
        return sorted(shards, key=lambda shard: shard.slots)

    def primaries(self) -> list[RedisServer]:
        return [shard.primary for shard in self.shards()]

    def replicas_of(self, primary: RedisServer) -> tuple[RedisServer, ...]:
        for shard in self.shards():
            if shard.primary is primary:
                return shard.replicas
        raise ValueError(f"{primary!r} owns no slots")

    def slot_owners(self) -> list[RedisServer]:
        """The primary of each slot, by slot number, from one look at the cluster."""
        owners: list[RedisServer | None] = [None] * SLOT_COUNT
        for shard in self.shards():
            for first, last in shard.slots:
                owners[first : last + 1] = [shard.primary] * (last - first + 1)
        if any(owner is None for owner in owners):
            raise TopologyError("some slots have no owner")
        return owners  # type: ignore[return-value]

    def owner_of_slot(self, slot: int) -> RedisServer:
        for shard in self.shards():
            if any(first <= slot <= last for first, last in shard.slots):
                return shard.primary
        raise TopologyError(f"slot {slot} has no owner")

    def node_for_key(self, key: str | bytes) -> RedisServer:
        """The primary that serves `key` now."""
        return self.owner_of_slot(key_slot(key))

    def role(self, node: RedisServer) -> str:
        """"master" or "slave", as the node's INFO replication says."""
        return replication(node)["role"]

    # -- health -------------------------------------------------------------------------

    def health_problem(self) -> str | None:
        """None when every running node reports cluster_state:ok, sees every other running
        node as a working member, and all agree on one owner for every slot, that owner
        running, and on the role of every running node; and every running replica's link to
        its primary is up. Otherwise what is not so yet."""
        try:
            return self._health_problem()
        except (redis.RedisError, OSError) as error:
            return f"{type(error).__name__}: {error}"

    def _health_problem(self) -> str | None:
        running = self.running_nodes
        running_ports = {self._port(node) for node in running}
        maps, roles = set(), set()
        for node in running:
            state = info_fields(ask(node, "CLUSTER", "INFO"))["cluster_state"]  # type: ignore[arg-type]
            if state != "ok":
                return f"{node!r} reports cluster_state:{state}"
            records = self.records(node)
            for record in records.values():
                if record.port in running_ports and record.flags & UNHEALTHY_FLAGS:
                    return f"{node!r} sees port {record.port} as {','.join(sorted(record.flags))}"
            maps.add(tuple(sorted((first, last, r.port) for r in records.values() for first, last in r.slots)))
            ports = {record.node_id: record.port for record in records.values()}
            roles.add(tuple(sorted(
                (r.port, r.is_primary, ports.get(r.primary_id or "")) for r in records.values() if r.port in running_ports
            )))  # fmt: skip
        if len(maps) != 1:
            return "the nodes disagree about which node owns which slots"
        if len(roles) != 1:
            return "the nodes disagree about which node is a primary and whom each replica follows"
        (slot_map,) = maps
        if sum(last - first + 1 for first, last, _ in slot_map) != SLOT_COUNT:
            return "not every slot has one owner"
        if stopped := {port for _, _, port in slot_map} - running_ports:
            return f"slots are owned by stopped nodes on ports {sorted(stopped)}"
        for node in running:
            fields = replication(node)
            if fields["role"] == "slave" and fields.get("master_link_status") != "up":
                return f"{node!r} has master_link_status:{fields.get('master_link_status')}"
        return None

    def wait_healthy(self, timeout: float = CHANGE_TIMEOUT) -> float:
        """Blocks until health_problem() is None; returns the seconds waited."""
        return wait_until(self.health_problem, timeout, "healthy cluster")

    # -- faults -------------------------------------------------------------------------

    def kill_primary(self, primary: RedisServer) -> Promotion:
        """SIGKILL `primary`, then wait until one of its replicas has taken its slots over and
        the cluster is healthy without it."""
        replicas = [replica for replica in self.replicas_of(primary) if replica.running]
        if not replicas:
            raise ValueError(f"{primary!r} has no running replica to take over")
        started = time.monotonic()
        primary.kill()
        promoted: list[RedisServer] = []

        def not_promoted() -> str | None:
            for replica in replicas:
                try:
                    if self.role(replica) == "master":
                        promoted.append(replica)
                        return None
                except redis.RedisError as error:
                    return f"{replica!r}: {error}"
            return "no replica has been promoted"

        wait_until(not_promoted, CHANGE_TIMEOUT, f"promotion of a replica of port {primary.port}")
        promoted_after = time.monotonic() - started
        self.wait_healthy()
        return Promotion(primary, promoted[0], promoted_after, time.monotonic() - started)

    def restart_as_replica(self, node: RedisServer) -> float:
        """Starts a stopped former primary again on its port with its cluster config; waits
        until it follows the primary that replaced it and the cluster is healthy. Returns the
        seconds from the start to then."""
        if node.running:
            raise ValueError(f"{node!r} is running")
        started = time.monotonic()
        node.start()

        def not_following() -> str | None:
            role = self.role(node)
            return None if role == "slave" else f"{node!r} is still a {role}"

        wait_until(not_following, CHANGE_TIMEOUT, f"port {node.port} rejoining as a replica")
        self.wait_healthy()
        return time.monotonic() - started

    def reshard(self, count: int, source: RedisServer, target: RedisServer) -> set[int]:
        """Moves `count` slots and their keys from `source` to `target` with
        `redis-cli --cluster reshard`; returns the slots that moved."""
        before = self._owned(target)
        command = [
            REDIS_CLI_BINARY, *self._cli_tls_args(), "--cluster", "reshard", f"{source.host}:{source.port}",
            "--cluster-from", self.node_id(source),
            "--cluster-to", self.node_id(target),
            "--cluster-slots", str(count),
            "--cluster-yes",
        ]  # fmt: skip
        done = subprocess.run(command, capture_output=True, text=True, timeout=CHANGE_TIMEOUT, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise TopologyError(f"redis-cli --cluster reshard failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
        self.wait_healthy()
        return self._owned(target) - before

    def migrate_slot(self, slot: int, target: RedisServer) -> SlotMigration:
        """Starts moving `slot` to `target` (see SlotMigration); the caller moves its keys and finishes."""
        migration = SlotMigration(self, slot, self.owner_of_slot(slot), target)
        migration.begin()
        return migration

    # -- internals ----------------------------------------------------------------------

    def _owned(self, primary: RedisServer) -> set[int]:
        record = self.records()[self.node_id(primary)]
        return {slot for first, last in record.slots for slot in range(first, last + 1)}

    @staticmethod
    def _port(node: RedisServer) -> int:
        return node.address[1]

    @staticmethod
    def _node_tls_args(tls: TestPki) -> list[str]:
        """A node's options for a bus and replication over TLS: it connects to the others with
        the PKI's client certificate (its server certificate is for servers only)."""
        return [
            "--tls-cluster", "yes", "--tls-replication", "yes",
            "--tls-client-cert-file", str(tls.client_cert), "--tls-client-key-file", str(tls.client_key),
        ]  # fmt: skip

    def _cli_tls_args(self) -> list[str]:
        """redis-cli's options for reaching the nodes: over TLS with the client certificate, if any."""
        if self.tls is None:
            return []
        return [
            "--tls", "--cacert", str(self.tls.ca_cert),
            "--cert", str(self.tls.client_cert), "--key", str(self.tls.client_key),
        ]  # fmt: skip


class SlotMigration:
    """One slot moving from `source` to `target` the way redis-cli moves it, in steps that
    traffic can run between: the slot is IMPORTING on the target and MIGRATING on the source,
    so a key already moved is answered on the source with an ASK redirect, until finish()
    hands the slot over for good."""

    def __init__(self, cluster: ClusterTopology, slot: int, source: RedisServer, target: RedisServer) -> None:
        if source is target:
            raise ValueError(f"slot {slot} is already served by {target!r}")
        self.cluster = cluster
        self.slot = slot
        self.source = source
        self.target = target
        self.moved = 0

    def begin(self) -> None:
        ask(self.target, "CLUSTER", "SETSLOT", self.slot, "IMPORTING", self.cluster.node_id(self.source))
        ask(self.source, "CLUSTER", "SETSLOT", self.slot, "MIGRATING", self.cluster.node_id(self.target))

    def keys_left(self) -> int:
        return int(ask(self.source, "CLUSTER", "COUNTKEYSINSLOT", self.slot))  # type: ignore[call-overload]

    def move(self, count: int) -> int:
        """MIGRATEs up to `count` of the slot's keys still on the source; returns how many."""
        keys = ask(self.source, "CLUSTER", "GETKEYSINSLOT", self.slot, count)
        assert isinstance(keys, list)
        if keys:
            host, port = self.target.address
            ask(self.source, "MIGRATE", host, port, "", 0, MIGRATE_TIMEOUT_MS, "KEYS", *keys)
            self.moved += len(keys)
        return len(keys)

    def finish(self, batch: int = 100) -> None:
        """Moves the keys left, then gives the slot to the target (the target first, as
        redis-cli does, then the source and every other primary) and waits until healthy."""
        while self.move(batch):
            pass
        target_id = self.cluster.node_id(self.target)
        others = [node for node in self.cluster.primaries() if node not in (self.source, self.target)]
        for node in (self.target, self.source, *others):
            ask(node, "CLUSTER", "SETSLOT", self.slot, "NODE", target_id)
        self.cluster.wait_healthy()
