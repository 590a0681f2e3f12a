"""Fault scenarios on a Redis Cluster and on a Sentinel-watched primary, shared by
tests/test_cluster_scenarios.py and tools/cluster_figures.py.

Each scenario takes a running topology (support.cluster, support.sentinel) and a client
factory (support.topology_clients), opens its client, drives it through one change of the
topology under traffic and back, closes it and returns the CallLog. As in fault_scenarios,
whose recording this reuses, every call runs TAGGED_COUNTER_SCRIPT with a tag only it
could get back, so a reply read by the wrong call shows as a wrong result; the scenarios
assert nothing. A scenario leaves the topology as its fault left it: heal() restores it.
"""

from __future__ import annotations

import itertools
import math
import time
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from fault_scenarios import FAULT, TAGGED_COUNTER_SCRIPT, Call, CallLog, TaggedCounter, under_traffic
from support import RedisServer
from support.cluster import ClusterTopology, key_slot, tag_for_slot
from support.sentinel import SentinelTopology
from support.topology_clients import TopologyDriver

THREADS = 4
# Traffic before a fault, and after it while its effects settle (still counted as the fault).
STEADY_S = 0.3
SETTLE_S = 0.2
# Between the start of the FAULT phase and the fault itself: calls that started before the
# phase changed (a call records the phase it started in) end before the fault comes.
PHASE_GRACE_S = 0.1
KEYS_PER_PRIMARY = 8
CALLS_PER_KEY = 3
# A slot holding this many keys takes a few hundred milliseconds to migrate, in batches.
FILLER_KEYS = 2000
MIGRATE_BATCH = 100
MIGRATE_PAUSE_S = 0.02

ClusterClientFactory = Callable[[ClusterTopology], TopologyDriver]
SentinelClientFactory = Callable[[SentinelTopology], TopologyDriver]

# Tags unique across every caller and scenario of a run (next() on a count is atomic).
_tags = itertools.count(1)


@dataclass
class Caller:
    """One key of one caller (all calls on it come from one thread) and its counter."""

    client: TopologyDriver
    key: str
    counter: TaggedCounter
    identity: str | None = None

    def call(self, log: CallLog) -> Call:
        tag = next(_tags)
        run = self.client.run
        return log.run(
            "run", lambda: run(TAGGED_COUNTER_SCRIPT, [self.key], [tag], self.identity), self.counter.expect(tag)
        )

    @property
    def server_key(self) -> bytes:
        return self.client.server_key(self.key, self.identity)


def _unique(name: str) -> str:
    """Key names of their own for each run, on a cluster that outlives it."""
    return f"{name}:{uuid.uuid4().hex[:8]}"


def keys_by_primary(
    cluster: ClusterTopology, client: TopologyDriver, name: str, per_primary: int
) -> dict[RedisServer, list[str]]:
    """`per_primary` keys named name:0, name:1, ... for each slot-owning primary, by where
    the client's server key for each lands now."""
    owners = cluster.slot_owners()
    picked: dict[RedisServer, list[str]] = {owner: [] for owner in owners}
    for index in itertools.count():
        key = f"{name}:{index}"
        keys = picked[owners[key_slot(client.server_key(key))]]
        if len(keys) < per_primary:
            keys.append(key)
        if all(len(keys) == per_primary for keys in picked.values()):
            return picked
    raise AssertionError("unreachable")


def _interleaved(picked: dict[RedisServer, list[str]]) -> list[str]:
    """One key of each primary in turn."""
    return [key for row in zip(*picked.values()) for key in row]


def _read_counter(node: RedisServer, key: bytes) -> int | None:
    with node.client() as plain:
        value = plain.get(key)
    return None if value is None else int(value)


def _run_with_traffic(log: CallLog, callers: Sequence[Caller], fault: Callable[[], None]) -> None:
    """Steady traffic, then fault() (under the FAULT phase, with SETTLE_S of traffic after
    it), then recovery: see fault_scenarios.under_traffic."""

    def faults() -> None:
        time.sleep(STEADY_S)
        log.phase = FAULT
        time.sleep(PHASE_GRACE_S)
        fault()
        time.sleep(SETTLE_S)

    under_traffic(log, len(callers), lambda index: callers[index].call(log), faults)


# -- cluster --------------------------------------------------------------------------------


def keys_over_slots(cluster: ClusterTopology, open_client: ClusterClientFactory) -> CallLog:
    """No fault: keys spread so that every slot-owning primary serves KEYS_PER_PRIMARY of
    them, each run CALLS_PER_KEY times in turn with exact counts checked; afterwards each
    counter is read on the primary that owns its slot (the facts name any that was not
    found there with the count the calls made)."""
    log = CallLog("keys over every primary's slots")
    client = open_client(cluster)
    try:
        picked = keys_by_primary(cluster, client, _unique("spread"), KEYS_PER_PRIMARY)
        callers = [Caller(client, key, TaggedCounter()) for key in _interleaved(picked)]
        for _ in range(CALLS_PER_KEY):
            for caller in callers:
                caller.call(log)
        owners = cluster.slot_owners()
        counts = {
            caller.key: _read_counter(owners[key_slot(caller.server_key)], caller.server_key) for caller in callers
        }
    finally:
        client.close()
    log.facts["primaries"] = len(set(owners))
    log.facts["slots hit"] = len({key_slot(caller.server_key) for caller in callers})
    log.facts["keys whose owner holds another count"] = sorted(k for k, n in counts.items() if n != CALLS_PER_KEY)
    return log


def _callers_over_primaries(
    cluster: ClusterTopology, client: TopologyDriver, name: str, threads: int
) -> list[Caller]:
    """One key per caller, the callers spread over every primary in turn; counts may only grow."""
    per_primary = math.ceil(threads / len(cluster.primaries()))
    keys = _interleaved(keys_by_primary(cluster, client, _unique(name), per_primary))[:threads]
    return [Caller(client, key, TaggedCounter("growing")) for key in keys]


def primary_killed(cluster: ClusterTopology, open_client: ClusterClientFactory, threads: int = THREADS) -> CallLog:
    """Callers on every primary; the first caller's primary is killed with SIGKILL and its
    replica takes over. Calls may fail until then; no call may get another's answer, and
    counts may only grow, except on the killed primary's keys, whose last writes the
    replica may never have received."""
    log = CallLog(f"primary killed, {threads} threads")
    client = open_client(cluster)
    try:
        callers = _callers_over_primaries(cluster, client, "kill", threads)
        victim = cluster.node_for_key(callers[0].server_key)
        for caller in callers:
            if cluster.node_for_key(caller.server_key) is victim:
                caller.counter = TaggedCounter("any")

        def fault() -> None:
            promotion = cluster.kill_primary(victim)
            log.facts["replica promoted after s"] = round(promotion.promoted_after_s, 2)
            log.facts["cluster healthy after s"] = round(promotion.healthy_after_s, 2)

        _run_with_traffic(log, callers, fault)
    finally:
        client.close()
    return log


def old_primary_restarted(
    cluster: ClusterTopology, open_client: ClusterClientFactory, threads: int = THREADS
) -> CallLog:
    """A primary is killed and replaced first; under traffic it is then started again on its
    port with its old cluster config, claiming its old slots until the cluster tells it
    otherwise, and becomes a replica (losing what it held). Counts may only grow: a write
    that the returning node took as a primary would be lost and show."""
    log = CallLog(f"old primary back as a replica, {threads} threads")
    victim = cluster.primaries()[0]
    cluster.kill_primary(victim)
    client = open_client(cluster)
    try:
        callers = _callers_over_primaries(cluster, client, "rejoin", threads)

        def fault() -> None:
            log.facts["replica again after s"] = round(cluster.restart_as_replica(victim), 2)

        _run_with_traffic(log, callers, fault)
    finally:
        client.close()
    return log


def slot_migrated(cluster: ClusterTopology, open_client: ClusterClientFactory, threads: int = THREADS) -> CallLog:
    """Callers whose keys share one slot (one identity) along with FILLER_KEYS other keys;
    under traffic the slot moves to another primary key batch by key batch, so calls meet
    ASK redirects for keys already moved, then MOVED once it is done. No call should fail,
    and counts may only grow."""
    log = CallLog(f"slot of {FILLER_KEYS} keys migrated, {threads} threads")
    client = open_client(cluster)
    try:
        identity = _unique("hot")
        callers = [Caller(client, f"{identity}:{index}", TaggedCounter("growing"), identity) for index in range(threads)]
        slots = {key_slot(caller.server_key) for caller in callers}
        if len(slots) != 1:
            raise ValueError(f"the keys of one identity landed in slots {sorted(slots)}")
        (slot,) = slots
        source = cluster.owner_of_slot(slot)
        target = next(node for node in cluster.primaries() if node is not source)
        with source.client() as plain:
            filler = plain.pipeline(transaction=False)
            for index in range(FILLER_KEYS):
                filler.set(f"{{{tag_for_slot(slot)}}}:{identity}:filler:{index}", index)
            filler.execute()
        asking_before = target.command_calls("asking")

        def fault() -> None:
            migration = cluster.migrate_slot(slot, target)
            while migration.move(MIGRATE_BATCH):
                time.sleep(MIGRATE_PAUSE_S)
            migration.finish()
            log.facts["keys moved"] = migration.moved

        _run_with_traffic(log, callers, fault)
        log.facts["ASKING received by the target"] = target.command_calls("asking") - asking_before
    finally:
        client.close()
    return log


# -- sentinel -------------------------------------------------------------------------------


def sentinel_failover(
    sentinel: SentinelTopology, open_client: SentinelClientFactory, threads: int = THREADS
) -> CallLog:
    """Callers on the primary the sentinels name; it is killed with SIGKILL and the sentinels
    promote the replica. Calls may fail until the client follows; no call may get another's
    answer (counts may drop: the replica may lack the last writes)."""
    log = CallLog(f"sentinel failover, {threads} threads")
    client = open_client(sentinel)
    try:
        name = _unique("failover")
        callers = [Caller(client, f"{name}:{index}", TaggedCounter("any")) for index in range(threads)]

        def fault() -> None:
            log.facts["sentinels agree after s"] = round(sentinel.failover().seconds, 2)

        _run_with_traffic(log, callers, fault)
    finally:
        client.close()
    return log


ClusterScenario = Callable[[ClusterTopology, ClusterClientFactory], CallLog]
CLUSTER_SCENARIOS: tuple[ClusterScenario, ...] = (keys_over_slots, primary_killed, old_primary_restarted, slot_migrated)


def failed_outside_the_fault(log: CallLog) -> list[Call]:
    """Calls that failed with nothing wrong with the topology: before the fault or after recovery."""
    return [call for call in log.failures if call.phase != FAULT]
