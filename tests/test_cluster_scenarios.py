"""Cluster and Sentinel fault scenarios (cluster_scenarios.py) for each kind of client that
can reach these topologies: keys over every primary, a primary killed, the old primary
back as a replica, a slot migrated under traffic, a Sentinel failover.

Whatever the client, no call may get another call's answer, nothing may fail while the
topology is whole, and calls after recovery must succeed.
"""

from __future__ import annotations

import functools

import pytest

from cluster_scenarios import (
    KEYS_PER_PRIMARY,
    ClusterClientFactory,
    ClusterScenario,
    SentinelClientFactory,
    failed_outside_the_fault,
    keys_over_slots,
    old_primary_restarted,
    primary_killed,
    sentinel_failover,
    slot_migrated,
)
from fault_scenarios import RECOVERED, CallLog
from support.cluster import ClusterTopology
from support.sentinel import SentinelTopology
from support.topology_clients import (
    TOPOLOGY_CLIENT_KINDS,
    open_cluster_client,
    open_sentinel_client,
)


@pytest.fixture(params=TOPOLOGY_CLIENT_KINDS)
def cluster_client(request: pytest.FixtureRequest) -> ClusterClientFactory:
    return functools.partial(open_cluster_client, request.param)


@pytest.fixture(params=TOPOLOGY_CLIENT_KINDS)
def sentinel_client(request: pytest.FixtureRequest) -> SentinelClientFactory:
    return functools.partial(open_sentinel_client, request.param)


def assert_right_answers_and_recovered(log: CallLog) -> None:
    assert log.wrong == [], "a call got an answer that was not its own"
    assert failed_outside_the_fault(log) == []
    assert log.in_phase(RECOVERED), "no call was made after the fault"


def test_keys_over_every_primary_land_on_their_owners(
    cluster_client: ClusterClientFactory, redis_cluster: ClusterTopology
) -> None:
    log = keys_over_slots(redis_cluster, cluster_client)

    assert (log.failures, log.wrong) == ([], [])
    assert log.facts["primaries"] == 3
    assert log.facts["slots hit"] > 3 * KEYS_PER_PRIMARY // 2
    assert log.facts["keys whose owner holds another count"] == []


@pytest.mark.slow
@pytest.mark.parametrize("scenario", [primary_killed, old_primary_restarted], ids=["killed", "back as replica"])
def test_a_primary_replaced_under_load(
    cluster_client: ClusterClientFactory, redis_cluster: ClusterTopology, scenario: ClusterScenario
) -> None:
    assert_right_answers_and_recovered(scenario(redis_cluster, cluster_client))


@pytest.mark.slow
def test_a_slot_migrated_under_load_is_followed_through_ask(
    cluster_client: ClusterClientFactory, redis_cluster: ClusterTopology
) -> None:
    log = slot_migrated(redis_cluster, cluster_client)

    assert_right_answers_and_recovered(log)
    assert log.failures == []
    assert log.facts["ASKING received by the target"] > 0


@pytest.mark.slow
def test_a_sentinel_failover_under_load(
    sentinel_client: SentinelClientFactory, redis_sentinel: SentinelTopology
) -> None:
    assert_right_answers_and_recovered(sentinel_failover(redis_sentinel, sentinel_client))
