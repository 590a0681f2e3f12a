"""The in-process engine: the same replies as the script on Redis for any sequence of operations
on the same clock (request ids, resets and leases included), exact under threads, its states
expiring as the keys would and its identities bounded; and on_error="local", which decides with
each limit's share while Redis is down and lets Redis decide again once it is back."""

from __future__ import annotations

import asyncio
import dataclasses
import math
import threading
import time
from collections.abc import Callable, Iterator

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
import vesk.asyncio
from limiter_models import HIT, PEEK, REFUND, RESET
from support import RedisServer
from support.local_engine import LocalTarget
from support.policy import START_US, policy_reply

seconds = st.sampled_from([0.000_5, 0.3, 1, 7])
small = st.integers(1, 6)
limits = st.one_of(
    st.builds(vesk.FixedWindow, small, seconds, spread=st.booleans()),
    st.builds(vesk.SlidingWindow, small, seconds),
    st.builds(vesk.SlidingLog, small, seconds),
    st.builds(vesk.TokenBucket, small, st.integers(1, 5), seconds),
    st.builds(vesk.GCRA, st.integers(1, 5), seconds, small),
    st.builds(vesk.Concurrency, small, seconds),
)
policies = st.lists(limits, min_size=1, max_size=3, unique_by=lambda limit: limit.key_id)
steps = st.lists(
    st.tuples(
        st.integers(-500_000, 2_000_000),  # us since the previous operation; below 0 a caller's clock is behind
        st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]),
        st.integers(1, 6),  # cost
        st.sampled_from(["", "", "a", "b"]),  # a request id (hits remember it) or a lease
        st.sampled_from([b"x", b"y"]),  # identity
    ),
    min_size=1,
    max_size=40,
)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(policy=policies, operations=steps)
def test_the_local_engine_answers_as_the_script_does(
    redis_server: RedisServer, redis_db: redis.Redis, policy: list[vesk.Limit], operations
) -> None:
    redis_db.flushall()
    local = LocalTarget()
    capacity = min(limit.capacity for limit in policy)
    now = START_US
    with vesk.Client(port=redis_server.port) as client:
        for delay, mode, cost, request, identity in operations:
            now += delay
            options = {"identity": identity, "request": request, "remember": mode == HIT and request != ""}
            cost = min(cost, capacity)
            on_redis = policy_reply(client, policy, mode, now, cost, **options)
            assert policy_reply(local, policy, mode, now, cost, **options) == on_redis


ALGORITHMS = [
    vesk.FixedWindow(25, 60),
    vesk.SlidingWindow(25, 60),
    vesk.SlidingLog(25, 60),
    vesk.TokenBucket(25, 1, 3600),
    vesk.GCRA(1, 3600, burst=25),
    vesk.Concurrency(25, 60),
]
by_algorithm = pytest.mark.parametrize("limit", ALGORITHMS, ids=lambda limit: type(limit).__name__)


@by_algorithm
def test_threads_sharing_a_local_limiter_admit_exactly_the_limit(limit: vesk.Limit) -> None:
    limiter = vesk.Limiter.local(clock=lambda: START_US)
    admitted: list[bool] = []
    start = threading.Barrier(8)

    def hammer() -> None:
        start.wait()
        mine = [limiter.hit("shared", limit).allowed for _ in range(40)]
        admitted.extend(mine)

    threads = [threading.Thread(target=hammer) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sum(admitted) == 25 and len(admitted) == 8 * 40
    assert limiter.peek("shared", limit).remaining == 0


@pytest.mark.parametrize("behind_s", [10, 3 * 86400])
def test_a_fine_gcra_on_a_clock_far_behind_denies_as_the_script_does(
    redis_server: RedisServer, redis_db: redis.Redis, behind_s: int
) -> None:
    # Units of 1/rate us: a clock this far behind puts the debt past 2**63 of them.
    redis_db.flushall()
    fine = vesk.GCRA(10**12 + 39, 1)
    behind = START_US - behind_s * 1_000_000
    with vesk.Client(port=redis_server.port) as client:
        for target in (client, LocalTarget()):
            assert policy_reply(target, [fine], HIT, START_US)[0] == 1
            allowed, denied_by, _, *state = policy_reply(target, [fine], HIT, behind)
            assert (allowed, denied_by) == (0, 1)
            # Redis counts in doubles: its times are right to the microsecond only near now.
            exact = behind_s * 1_000_000 + 1
            assert state[3] == pytest.approx(exact, rel=1e-9) and state[4] == pytest.approx(exact, rel=1e-9)
            if isinstance(target, LocalTarget):
                assert state[3:] == [exact, exact]


def test_local_limiters_check_as_the_redis_ones_do() -> None:
    limiter = vesk.Limiter.local()
    with pytest.raises(ValueError, match="exceeds"):
        limiter.hit("u", vesk.FixedWindow(2, 60), cost=3)
    with pytest.raises(TypeError, match="request_id"):
        limiter.hit("u", vesk.FixedWindow(2, 60), request_id=7)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="Concurrency"):
        with limiter.lease("u", vesk.FixedWindow(2, 60)):
            pass
    with pytest.raises(ValueError, match="max_identities"):
        vesk.Limiter.local(max_identities=0)


def test_a_lease_block_on_a_local_limiter_gives_its_lease_back() -> None:
    limiter, slots = vesk.Limiter.local(), vesk.Concurrency(1, 60)
    with limiter.lease("u", slots) as held:
        assert held.allowed and held.lease is not None and held.fallback is None
        assert not limiter.hit("u", slots).allowed
    assert limiter.hit("u", slots).allowed


def test_local_state_expires_as_its_key_would() -> None:
    # A 1 ms window's key lives 1 ms and the second's grace, on the steady clock.
    limiter, brief = vesk.Limiter.local(), vesk.FixedWindow(1, 0.001)
    assert limiter.hit("u", brief).allowed
    assert limiter._local.identity_count() == 1
    [(key, _, ttl_ms)] = limiter._local.keys()
    assert key.startswith(b"u\x00") and 0 < ttl_ms <= 1001
    time.sleep(1.1)
    assert limiter._local.keys() == []
    assert limiter.peek("u", brief).remaining == 1
    assert limiter._local.identity_count() == 0  # the identity went with its last key


def test_local_identities_are_bounded_the_least_recently_used_going_first() -> None:
    limiter, limit = vesk.Limiter.local(max_identities=20), vesk.FixedWindow(1, 3600)
    for number in range(200):
        assert limiter.hit(f"user-{number}", limit).allowed
        limiter.peek("kept", limit)  # used between every two others: never the least recent
        assert limiter._local.identity_count() <= 20
    assert not limiter.hit("user-199", limit).allowed
    assert limiter.hit("user-0", limit).allowed  # forgotten: a fresh quota


@pytest.mark.parametrize("max_identities", [2, 20, 1000])
def test_an_identity_is_forgotten_only_when_the_store_is_full(max_identities: int) -> None:
    limiter, limit = vesk.Limiter.local(max_identities=max_identities), vesk.FixedWindow(1, 3600)
    names = [f"user-{number}" for number in range(max_identities)]
    for name in names:
        assert limiter.hit(name, limit).allowed
    assert limiter._local.identity_count() == max_identities
    assert not any(limiter.hit(name, limit).allowed for name in names)  # every one still held
    assert limiter.hit("newcomer", limit).allowed
    assert limiter.hit(names[0], limit).allowed  # the least recently used went for the newcomer
    assert not any(limiter.hit(name, limit).allowed for name in [*names[2:], names[0], "newcomer"])


# -- on_error="local" -----------------------------------------------------------------

# Each limit, what its share is with local_share=3, and the quota a decision reports.
SHARES = [
    pytest.param(vesk.FixedWindow(10, 60), 4, id="FixedWindow: limit"),
    pytest.param(vesk.SlidingWindow(10, 60), 4, id="SlidingWindow: limit"),
    pytest.param(vesk.SlidingLog(10, 60), 4, id="SlidingLog: limit"),
    pytest.param(vesk.TokenBucket(10, 9, 3600), 4, id="TokenBucket: capacity and refill"),
    pytest.param(vesk.GCRA(9, 3600, burst=10), 4, id="GCRA: rate and burst"),
    pytest.param(vesk.Concurrency(10, 60), 4, id="Concurrency: limit"),
]


@pytest.fixture
def stopped_redis(private_redis: RedisServer) -> Iterator[vesk.Client]:
    """A client whose server has stopped."""
    with vesk.Client(port=private_redis.port, retry_attempts=1) as client:
        client.ping()
        private_redis.stop()
        yield client


@pytest.mark.parametrize(("limit", "share"), SHARES)
def test_while_redis_is_down_each_process_gets_its_share(
    stopped_redis: vesk.Client, limit: vesk.Limit, share: int
) -> None:
    limiter = vesk.Limiter(stopped_redis, on_error="local", local_share=3, clock=lambda: START_US)
    decisions = [limiter.hit("u", limit) for _ in range(12)]
    assert [decision.allowed for decision in decisions] == [True] * share + [False] * (12 - share)
    assert all(decision.fallback == "local" for decision in decisions)
    assert all(isinstance(decision.error, vesk.errors.ConnectionError) for decision in decisions)
    assert {decision.limit for decision in decisions} == {share}
    assert decisions[-1].retry_after > 0


def test_the_rate_of_a_shared_bucket_is_divided_too(stopped_redis: vesk.Client) -> None:
    # 9 per hour for the fleet, 3 per hour for each of 3 processes: a token every 20 minutes.
    now = [START_US]
    limiter = vesk.Limiter(stopped_redis, on_error="local", local_share=3, clock=lambda: now[0])
    bucket = vesk.TokenBucket(9, 9, 3600)
    assert sum(limiter.hit("u", bucket).allowed for _ in range(5)) == 3
    denied = limiter.hit("u", bucket)
    assert math.isclose(denied.retry_after, 1200)
    now[0] += 1_200_000_000
    assert [limiter.hit("u", bucket).allowed for _ in range(2)] == [True, False]


def test_a_request_beyond_a_limits_share_is_denied_locally(stopped_redis: vesk.Client) -> None:
    limiter = vesk.Limiter(stopped_redis, on_error="local", local_share=4)
    decision = limiter.hit("u", vesk.FixedWindow(10, 60), cost=5)  # a share of 3
    assert (decision.allowed, decision.fallback, decision.limit) == (False, "local", 3)
    assert decision.retry_after == 60


def test_local_decisions_cover_every_operation_while_redis_is_down(stopped_redis: vesk.Client) -> None:
    limiter = vesk.Limiter(stopped_redis, on_error="local", clock=lambda: START_US)
    rate, slots = vesk.FixedWindow(2, 60), vesk.Concurrency(1, 60)
    with limiter.lease("u", rate, slots) as held:
        assert held.allowed and held.fallback == "local"
        assert not limiter.hit("u", slots).allowed
    assert limiter.peek("u", rate).remaining == 1  # the lease went back, the rate's charge stayed
    assert limiter.refund("u", rate).remaining == 2
    assert [d.allowed for d in limiter.hit_many([("u", 2), ("v", 1), ("u", 1)], rate)] == [True, True, False]
    assert limiter.reset("u", rate).remaining == 2
    first, again = (limiter.hit("u", rate, request_id="r") for _ in range(2))
    assert dataclasses.replace(again, error=None) == dataclasses.replace(first, error=None)
    assert limiter.peek("u", rate).remaining == 1  # charged once


def test_redis_decides_again_once_it_is_back_and_nothing_is_merged(private_redis: RedisServer) -> None:
    limit = vesk.FixedWindow(5, 60)
    with vesk.Client(port=private_redis.port, retry_attempts=1) as client:
        limiter = vesk.Limiter(client, on_error="local", clock=lambda: START_US)
        private_redis.stop()
        assert [limiter.hit("u", limit).remaining for _ in range(2)] == [4, 3]
        private_redis.start()  # empty: it never heard of the local charges
        back = limiter.hit("u", limit)
        assert (back.fallback, back.error, back.remaining) == (None, None, 4)
        private_redis.stop()
        # The local state is the local engine's own: it neither saw Redis's charge nor lost its own.
        again = limiter.hit("u", limit)
        assert (again.fallback, again.remaining) == ("local", 2)


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"on_error": "local", "local_share": 0}, ValueError),
        ({"on_error": "local", "local_share": 1.5}, TypeError),
        ({"on_error": "local", "local_max_identities": 0}, ValueError),
        ({"on_error": "elsewhere"}, ValueError),
    ],
)
def test_bad_local_settings_are_refused(redis_server: RedisServer, options: dict, error: type[Exception]) -> None:
    with vesk.Client(port=redis_server.port) as client, pytest.raises(error):
        vesk.Limiter(client, **options)




def test_the_asyncio_limiter_falls_back_to_its_share_too(redis_server_factory: Callable[..., RedisServer]) -> None:
    """On a server that went away (calls fail as they complete) and on a closed client (calls fail
    before they are sent): the local share decides either way."""
    server = redis_server_factory()
    rate = vesk.FixedWindow(6, 60)

    async def main() -> list[tuple[bool, str | None]]:
        client = vesk.asyncio.Client(port=server.port, retry_attempts=1)
        limiter = vesk.asyncio.Limiter(client, on_error="local", local_share=3, clock=lambda: START_US)
        assert (await limiter.hit("u", rate)).fallback is None  # Redis decides while it is up
        server.stop()
        gone = [await limiter.hit("u", rate) for _ in range(3)]
        await client.aclose()
        closed = [await limiter.hit("u", rate), await limiter.peek("u", rate)]
        return [(decision.allowed, decision.fallback) for decision in gone + closed]

    assert asyncio.run(main()) == [(True, "local"), (True, "local"), (False, "local"), (False, "local"), (False, "local")]


@pytest.mark.parametrize("front_end", ["sync", "asyncio"])
def test_a_lease_granted_locally_goes_back_locally_though_redis_is_back_by_then(
    private_redis: RedisServer, front_end: str
) -> None:
    slots = vesk.Concurrency(1, 60)
    options = {"port": private_redis.port, "retry_attempts": 1, "breaker_failures": 0}

    def outage_then_lease_across_a_recovery(limiter: vesk.Limiter) -> list[vesk.Decision]:
        private_redis.stop()
        with limiter.lease("u", slots) as held:
            private_redis.start()
        private_redis.stop()
        with limiter.lease("u", slots) as again:
            pass
        return [held, again]

    async def the_same_on_the_loop() -> list[vesk.Decision]:
        client = vesk.asyncio.Client(**options)
        limiter = vesk.asyncio.Limiter(client, on_error="local")
        private_redis.stop()
        async with limiter.lease("u", slots) as held:
            private_redis.start()
        private_redis.stop()
        async with limiter.lease("u", slots) as again:
            pass
        await client.aclose()
        return [held, again]

    if front_end == "sync":
        with vesk.Client(**options) as client:
            decisions = outage_then_lease_across_a_recovery(vesk.Limiter(client, on_error="local"))
    else:
        decisions = asyncio.run(the_same_on_the_loop())
    # The slot came back to the local engine that lent it: the next outage finds it free.
    assert [(d.allowed, d.fallback) for d in decisions] == [(True, "local"), (True, "local")]
