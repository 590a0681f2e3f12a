"""Self-tests of the cluster and Sentinel support: slots computed as the server computes
them, a cluster that forms whole, a primary killed and replaced, slots moved with their
keys, and sentinels that follow a failover."""

from __future__ import annotations

import random
import uuid

import pytest
import redis

from support.cluster import (
    CLUSTER_BUS_OFFSET,
    FIRST_EPHEMERAL_PORT,
    SLOT_COUNT,
    ClusterTopology,
    crc16_xmodem,
    key_slot,
    tag_for_slot,
)
from support.redis_server import RedisServer
from support.sentinel import SentinelTopology
from support.topology import ask, replication

KNOWN_SLOTS = [
    ("foo", 12182),
    ("123456789", 12739),
    ("{user1000}.following", 3443),
    ("{user1000}.followers", 3443),  # the same tag, so the same slot
    ("foo{}{bar}", 8363),  # an empty first tag: the whole key is hashed
    ("foo{{bar}}zap", 4015),  # the tag is "{bar"
    ("foo{bar}{zap}", 5061),  # only the first tag counts
    ("a{b", 13340),  # never closed: the whole key
    ("", 0),
]


def unique(name: str) -> str:
    return f"{name}:{uuid.uuid4().hex[:8]}"


def slots_of(cluster: ClusterTopology, primary: RedisServer) -> list[int]:
    (shard,) = [shard for shard in cluster.shards() if shard.primary is primary]
    return [slot for first, last in shard.slots for slot in range(first, last + 1)]


# -- slots ------------------------------------------------------------------------------


def test_crc16_xmodem_check_value() -> None:
    assert (crc16_xmodem(b"123456789"), crc16_xmodem(b"")) == (0x31C3, 0)


@pytest.mark.parametrize(("key", "slot"), KNOWN_SLOTS)
def test_key_slot_known_answers(key: str, slot: int) -> None:
    assert key_slot(key) == key_slot(key.encode()) == slot


def test_key_slot_agrees_with_the_server(redis_cluster: ClusterTopology) -> None:
    draw = random.Random(2024)
    keys = [key.encode() for key, _ in KNOWN_SLOTS]
    keys += [bytes(draw.choice(b"ab{}") for _ in range(draw.randrange(12))) for _ in range(300)]
    keys += [draw.randbytes(draw.randrange(1, 40)) for _ in range(300)]
    with redis_cluster.running_nodes[0].client() as client:
        slots = client.pipeline(transaction=False)
        for key in keys:
            slots.execute_command("CLUSTER", "KEYSLOT", key)
        assert slots.execute() == [key_slot(key) for key in keys]


@pytest.mark.parametrize("slot", [0, 777, SLOT_COUNT - 1])
def test_a_tag_for_a_slot_puts_keys_there(slot: int) -> None:
    assert key_slot(f"user:{{{tag_for_slot(slot)}}}:follows") == slot


def test_no_tag_for_a_slot_out_of_range() -> None:
    with pytest.raises(ValueError, match=r"slot must be in 0\.\.16383, not 16384"):
        tag_for_slot(SLOT_COUNT)


# -- cluster ----------------------------------------------------------------------------


def test_cluster_forms_whole_on_low_ports_with_replicas_in_sync(redis_cluster: ClusterTopology) -> None:
    shards = redis_cluster.shards()
    assert sorted(slot for shard in shards for first, last in shard.slots for slot in range(first, last + 1)) == list(
        range(SLOT_COUNT)
    )
    assert [len(shard.replicas) for shard in shards] == [1, 1, 1]
    assert all(node.port + CLUSTER_BUS_OFFSET < FIRST_EPHEMERAL_PORT for node in redis_cluster.nodes)
    for shard in shards:
        fields = replication(shard.replicas[0])
        assert (fields["role"], fields["master_port"], fields["master_link_status"]) == (
            "slave", str(shard.primary.port), "up"
        )  # fmt: skip


def test_the_node_for_a_key_serves_it_and_the_others_redirect_there(redis_cluster: ClusterTopology) -> None:
    key = unique("owner")
    owner = redis_cluster.node_for_key(key)
    with owner.client() as client:
        assert client.set(key, b"here") is True
    for other in redis_cluster.primaries():
        if other is owner:
            continue
        with other.client() as client, pytest.raises(redis.exceptions.MovedError) as moved:
            client.get(key)
        assert (moved.value.slot_id, moved.value.port) == (key_slot(key), owner.port)


@pytest.mark.slow
def test_a_killed_primary_is_replaced_by_its_replica_and_rejoins_as_one(redis_cluster: ClusterTopology) -> None:
    key = unique("kept")
    primary = redis_cluster.node_for_key(key)
    (replica,) = redis_cluster.replicas_of(primary)
    slots = slots_of(redis_cluster, primary)
    with primary.client() as client:
        client.set(key, b"kept")
        assert client.wait(1, 5000) == 1

    promotion = redis_cluster.kill_primary(primary)

    assert (promotion.dead, promotion.promoted, primary.running) == (primary, replica, False)
    assert 0 < promotion.promoted_after_s <= promotion.healthy_after_s
    assert slots_of(redis_cluster, replica) == slots
    with replica.client() as client:
        assert client.get(key) == b"kept"

    redis_cluster.restart_as_replica(primary)

    assert redis_cluster.replicas_of(replica) == (primary,)
    fields = replication(primary)
    assert (fields["role"], fields["master_port"], fields["master_link_status"]) == ("slave", str(replica.port), "up")


@pytest.mark.slow
def test_reshard_moves_slots_with_their_keys(redis_cluster: ClusterTopology) -> None:
    source, target = redis_cluster.primaries()[:2]
    name = unique("reshard")
    with source.client() as client:
        filling = client.pipeline(transaction=False)
        for slot in slots_of(redis_cluster, source):
            filling.set(f"{{{tag_for_slot(slot)}}}:{name}", slot)
        filling.execute()

    moved = redis_cluster.reshard(10, source, target)

    assert len(moved) == 10 and moved <= set(slots_of(redis_cluster, target))
    assert not moved & set(slots_of(redis_cluster, source))
    with target.client() as on_target, source.client() as on_source:
        for slot in moved:
            key = f"{{{tag_for_slot(slot)}}}:{name}"
            assert on_target.get(key) == str(slot).encode()
            with pytest.raises(redis.exceptions.MovedError):
                on_source.get(key)


def empty_slot_name(cluster: ClusterTopology) -> str:
    """A fresh name whose slot holds no key yet (earlier tests fill some)."""
    while True:
        name = unique("migrate")
        if ask(cluster.node_for_key(name), "CLUSTER", "COUNTKEYSINSLOT", key_slot(name)) == 0:
            return name


@pytest.mark.slow
def test_a_migrating_slot_sends_moved_keys_on_with_ask_until_finished(redis_cluster: ClusterTopology) -> None:
    name = empty_slot_name(redis_cluster)
    slot = key_slot(name)
    source = redis_cluster.owner_of_slot(slot)
    target = next(node for node in redis_cluster.primaries() if node is not source)
    keys = [f"{{{name}}}:{index}" for index in range(300)]
    with source.client() as client:
        client.mset({key: key for key in keys})

    migration = redis_cluster.migrate_slot(slot, target)
    assert migration.move(100) == 100

    asked = []
    with source.client() as on_source:
        for key in keys:
            try:
                assert on_source.get(key) == key.encode()
            except redis.exceptions.AskError as ask:
                assert (ask.slot_id, ask.port) == (slot, target.port)
                asked.append(key)
    assert len(asked) == 100
    with target.client() as on_target:
        with pytest.raises(redis.exceptions.MovedError):
            on_target.get(asked[0])
        after_asking = on_target.pipeline(transaction=False)
        after_asking.execute_command("ASKING").get(asked[0])
        assert after_asking.execute()[1] == asked[0].encode()

    migration.finish()

    assert (migration.moved, migration.keys_left()) == (300, 0)
    assert redis_cluster.owner_of_slot(slot) is target
    with target.client() as on_target:
        assert on_target.mget(keys) == [key.encode() for key in keys]


# -- sentinel ---------------------------------------------------------------------------


def test_sentinels_know_the_replica_and_each_other(redis_sentinel: SentinelTopology) -> None:
    ports = {sentinel.port for sentinel in redis_sentinel.sentinels}
    assert len(ports) == 3
    for sentinel in redis_sentinel.sentinels:
        assert redis_sentinel.reported_primary(sentinel) == redis_sentinel.primary.address
        with sentinel.client() as client:
            replicas = client.sentinel_slaves(redis_sentinel.service_name)
            others = client.sentinel_sentinels(redis_sentinel.service_name)
        assert [(replica["ip"], replica["port"]) for replica in replicas] == [redis_sentinel.replica.address]
        assert {other["port"] for other in others} == ports - {sentinel.port}
    assert redis_sentinel.url() == "redis+sentinel://" + ",".join(
        f"127.0.0.1:{sentinel.port}" for sentinel in redis_sentinel.sentinels
    ) + "/mymaster/0"


@pytest.mark.slow
def test_sentinels_name_the_replica_once_the_primary_is_killed(redis_sentinel: SentinelTopology) -> None:
    primary, replica = redis_sentinel.primary, redis_sentinel.replica
    key = unique("kept")
    with primary.client() as client:
        client.set(key, b"kept")
        assert client.wait(1, 5000) == 1

    failover = redis_sentinel.failover()

    assert (failover.old, failover.new, primary.running) == (primary, replica, False)
    assert [redis_sentinel.reported_primary(sentinel) for sentinel in redis_sentinel.sentinels] == [replica.address] * 3
    assert replication(replica)["role"] == "master"
    with replica.client() as client:
        assert client.get(key) == b"kept"
    assert (redis_sentinel.primary, redis_sentinel.replica) == (replica, primary)
