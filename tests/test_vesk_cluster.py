"""vesk.Client on a Redis Cluster and behind Sentinel: routing by slot, keys of one call in
one slot, batches split by node, scripts on every primary, and the errors a user meets when
the topology is not what the client was told. Faults under traffic are in
test_cluster_scenarios.py."""

from __future__ import annotations

import asyncio
import os
import threading
from collections.abc import Callable, Iterator

import pytest
import redis

import vesk
import vesk.asyncio
from vesk._url import parse_url
from support.cluster import ClusterTopology, key_slot
from support.front_ends import ASYNCIO, SYNC, make_limiter, open_client
from support.redis_server import RedisServer
from support.sentinel import SENTINEL_READY_LOG_LINE, SentinelTopology, sentinel_config

INCR = vesk.Script("return redis.call('INCR', KEYS[1])")
INCR_BOTH = vesk.Script("return {redis.call('INCR', KEYS[1]), redis.call('INCR', KEYS[2])}")


@pytest.fixture
def cluster_client(redis_cluster: ClusterTopology) -> Iterator[vesk.Client]:
    with vesk.Client.from_url(redis_cluster.url(), key_prefix="vc:") as client:
        yield client


def evalsha_calls(node: RedisServer) -> int:
    return node.command_calls("evalsha")


def test_every_key_runs_on_the_primary_of_its_slot(redis_cluster: ClusterTopology, cluster_client: vesk.Client) -> None:
    keys = [f"user:{i}" for i in range(60)]
    for key in keys:
        assert cluster_client.run(INCR, [key]) == 1

    owners = {redis_cluster.node_for_key(cluster_client.hashed_keys([key])[0]).port for key in keys}
    assert len(owners) == 3
    for key in keys:
        name = cluster_client.hashed_keys([key])[0]
        with redis_cluster.node_for_key(name).client() as node:
            assert node.get(name) == b"1"


def test_keys_of_one_call_share_a_slot_unless_told_otherwise(redis_cluster: ClusterTopology) -> None:
    with vesk.Client.from_url(redis_cluster.url(), key_prefix="vc:") as tagged:
        names = tagged.hashed_keys(["a", "b"])
        assert key_slot(names[0]) == key_slot(names[1])
        assert tagged.run(INCR_BOTH, ["a", "b"]) == [1, 1]

    with vesk.Client.from_url(redis_cluster.url(), key_prefix="vc:", cluster_keys=False) as untagged:
        keys = ["a", "c"]
        names = untagged.hashed_keys(keys)
        assert key_slot(names[0]) != key_slot(names[1])
        sent_before = [evalsha_calls(node) for node in redis_cluster.primaries()]

        with pytest.raises(vesk.ResponseError, match="must hash to one cluster slot"):
            untagged.run(INCR_BOTH, keys)
        # In a batch the call fails alone, and nothing of it reaches a server.
        outcomes = untagged.run_many(INCR_BOTH, [(["a"] * 2, []), (keys, []), (["c"] * 2, [])])

        assert outcomes[0] == [1, 2] and outcomes[2] == [1, 2]
        assert isinstance(outcomes[1], vesk.ResponseError)
        assert sum(evalsha_calls(node) for node in redis_cluster.primaries()) == sum(sent_before) + 2


def test_a_batch_is_split_by_node_and_answers_in_the_callers_order(
    redis_cluster: ClusterTopology, cluster_client: vesk.Client
) -> None:
    keys = [f"batch:{i % 40}" for i in range(200)]
    calls = cluster_client.stats().calls
    outcomes = cluster_client.run_many(INCR, [([key], []) for key in keys])
    assert cluster_client.stats().calls == calls + 1  # one operation, over three nodes

    seen: dict[str, int] = {}
    expected = [seen.__setitem__(key, seen.get(key, 0) + 1) or seen[key] for key in keys]
    assert outcomes == expected


def test_load_puts_the_script_on_every_primary(redis_cluster: ClusterTopology, cluster_client: vesk.Client) -> None:
    script = vesk.Script("return 'loaded everywhere'")
    for node in redis_cluster.primaries():
        with node.client() as db:
            db.script_flush()

    assert cluster_client.load(script) == script.sha
    for node in redis_cluster.primaries():
        with node.client() as db:
            assert db.script_exists(script.sha) == [True]


def test_a_plain_client_on_a_cluster_node_reports_moved_at_once(redis_cluster: ClusterTopology) -> None:
    node = redis_cluster.primaries()[0]
    with vesk.Client(port=node.port, key_prefix="vc:", retry_attempts=3) as client:
        key = next(k for k in (f"elsewhere:{i}" for i in range(100))
                   if redis_cluster.node_for_key(client.hashed_keys([k])[0]) is not node)  # fmt: skip
        with pytest.raises(vesk.ResponseError, match=r"^MOVED \d+ "):
            client.run(INCR, [key])
        assert client.stats().retries == 0


def test_cluster_mode_against_a_plain_server_says_so(redis_server: RedisServer) -> None:
    with pytest.raises(vesk.ResponseError, match="Redis Cluster unavailable: ERR This instance has cluster support disabled"):
        vesk.Client(port=redis_server.port, cluster=True).ping()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"cluster": True, "db": 1}, "a cluster has only db 0"),
        ({"cluster": True, "unix_socket_path": "/tmp/x.sock"}, "Unix socket"),
        ({"cluster_seeds": [("h", 1)]}, "only apply with cluster=True"),
        ({"cluster": True, "sentinels": [("h", 1)], "service_name": "s"}, "exclude each other"),
        ({"sentinels": [("h", 1)]}, "need a service_name"),
        ({"service_name": "s"}, "only apply with sentinels"),
        ({"sentinels": []}, "at least one sentinel"),
    ],
)
def test_topology_options_are_checked_before_connecting(options: dict[str, object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        vesk.Client(**options)  # type: ignore[arg-type]


def test_the_asyncio_client_routes_by_slot_too(redis_cluster: ClusterTopology) -> None:
    async def main() -> list[object]:
        async with vesk.asyncio.Client.from_url(redis_cluster.url(), key_prefix="vca:") as client:
            return await asyncio.gather(*(client.run(INCR, [f"k{i % 30}"]) for i in range(90)))

    results = asyncio.run(main())

    assert sorted(results) == sorted([1, 2, 3] * 30)  # type: ignore[type-var]


@pytest.fixture(scope="module")
def endpointless_cluster() -> Iterator[ClusterTopology]:
    """A cluster that does not know its nodes' endpoints: CLUSTER SLOTS names none (nil), and
    MOVED and ASK name ":port", the host being the node that answered."""
    options = ["--cluster-preferred-endpoint-type", "unknown-endpoint"]
    with ClusterTopology(primaries=3, replicas=0, extra_args=options) as cluster:
        yield cluster


@pytest.mark.parametrize("front_end", [SYNC, ASYNCIO])
def test_a_cluster_without_known_endpoints_is_routed_and_redirected(
    endpointless_cluster: ClusterTopology, front_end: str
) -> None:
    options = parse_url(endpointless_cluster.url())
    with open_client(front_end, key_prefix=f"ne{front_end}:", **options) as client:
        assert client.ping() and client.run(INCR, ["k"]) == 1 and client.run_many(INCR, [(["k"], [])]) == [2]
        slot = key_slot(client.hashed_keys(["k"])[0])
        owner = endpointless_cluster.owner_of_slot(slot)
        target = next(node for node in endpointless_cluster.primaries() if node is not owner)
        endpointless_cluster.migrate_slot(slot, target).finish()
        # The client's map still names the old owner: it answers MOVED <slot> :<port>.
        assert client.run(INCR, ["k"]) == 3
        assert client.run_many(INCR, [(["k"], [])]) == [4]


def test_a_forked_child_uses_the_cluster_while_the_parent_is_busy(cluster_client: vesk.Client) -> None:
    stop = threading.Event()

    def traffic() -> None:
        while not stop.is_set():
            cluster_client.run(INCR, ["parent"])

    worker = threading.Thread(target=traffic)
    worker.start()
    try:
        for _ in range(10):
            pid = os.fork()  # noqa: the point of the test
            if pid == 0:
                try:
                    os._exit(0 if cluster_client.run(INCR, ["child"]) >= 1 else 1)
                finally:
                    os._exit(2)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
    finally:
        stop.set()
        worker.join()


def test_sentinel_client_finds_the_primary_and_follows_a_failover(redis_sentinel: SentinelTopology) -> None:
    with vesk.Client.from_url(redis_sentinel.url(), key_prefix="vs:", socket_timeout=0.25, retry_attempts=2) as client:
        assert client.run(INCR, ["before"]) == 1
        redis_sentinel.failover()
        for _ in range(50):  # the first calls may still meet the dead primary
            try:
                assert client.run(INCR, ["after"]) >= 1
                break
            except vesk.ConnectionError:
                continue
        with redis_sentinel.primary.client() as primary:
            assert primary.get(client.hashed_keys(["after"])[0]) is not None


def test_an_unknown_sentinel_service_is_a_connection_error(redis_sentinel: SentinelTopology) -> None:
    hosts = ",".join(f"{host}:{port}" for host, port in redis_sentinel.sentinel_addresses())
    with pytest.raises(vesk.ConnectionError, match="knows no primary for this service"):
        vesk.Client.from_url(f"redis+sentinel://{hosts}/no-such-service").ping()


# One call through each entry point, and what it gives when it ran on the primary: the
# script's reply (INCR of a fresh key), or a decision Redis made (no fallback).
LIMIT = vesk.FixedWindow(5, 60)
ENTRY_POINTS = {
    "run": (lambda client: client.run(INCR, ["moved"]), 1),
    "run_many": (lambda client: client.run_many(INCR, [(["moved"], [])])[0], 1),
    "hit": (lambda client: make_limiter(client, on_error="allow").hit("moved", LIMIT).fallback, None),
    "hit_many": (
        lambda client: make_limiter(client, on_error="allow").hit_many([("moved", 1)], LIMIT)[0].fallback,
        None,
    ),
}


@pytest.mark.parametrize("front_end", [SYNC, ASYNCIO])
@pytest.mark.parametrize("entry_point", list(ENTRY_POINTS))
def test_every_entry_point_follows_a_demoted_primary_to_the_new_one(
    redis_server_factory: Callable[..., RedisServer], front_end: str, entry_point: str
) -> None:
    """A graceful failover: the old primary becomes a replica (it answers READONLY) and its
    clients are cut. The next call asks the sentinel again and runs on the new primary."""
    old, new = redis_server_factory(), redis_server_factory()
    config = sentinel_config(old.address, 1, "svc")
    call, ran = ENTRY_POINTS[entry_point]
    with RedisServer(["--sentinel"], config=config, ready_log_line=SENTINEL_READY_LOG_LINE) as watcher, open_client(
        front_end, sentinels=[watcher.address], service_name="svc", socket_timeout=5
    ) as client:
        assert client.run(INCR, ["before"]) == 1
        with new.client() as db:
            db.execute_command("REPLICAOF", "NO", "ONE")
        with watcher.client() as sentinel:
            sentinel.execute_command("SENTINEL", "REMOVE", "svc")
            sentinel.execute_command("SENTINEL", "MONITOR", "svc", *map(str, new.address), 1)
        with old.client() as db:
            db.execute_command("REPLICAOF", *map(str, new.address))
            db.client_kill_filter(_type="normal", skipme=True)

        assert call(client) == ran  # the old primary answers READONLY
