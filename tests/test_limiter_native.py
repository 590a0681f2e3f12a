"""The limiter's native core against a plain-Python reference: the script calls it builds, the
decisions it reads, the headers it writes, and hit_many's batches."""

from __future__ import annotations

import dataclasses
import hashlib
import re
import uuid
from collections.abc import Callable, Iterator

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from support import FakeRedis, RedisServer, resp
from support import limiter_reference as reference
from support.cluster import ClusterTopology
from support.fake_redis import FakeConnection
from support.front_ends import FRONT_ENDS, make_limiter, open_client
from support.policy import START_US
from vesk._policy_script import policy_script
from vesk.limiter import script_call

amounts = st.integers(1, 10**6)
seconds = st.sampled_from([0.5, 1, 7, 60, 3600])
names = st.none() | st.text(st.characters(min_codepoint=32, max_codepoint=126), min_size=1, max_size=12)
limits = st.one_of(
    st.builds(vesk.FixedWindow, amounts, seconds, spread=st.booleans(), name=names),
    st.builds(vesk.SlidingWindow, amounts, seconds, name=names),
    st.builds(vesk.SlidingLog, st.integers(1, 50), seconds, name=names),
    st.builds(vesk.TokenBucket, st.integers(1, 10**4), st.integers(1, 1000), seconds, name=names),
    st.builds(vesk.GCRA, st.integers(1, 1000), seconds, st.integers(1, 1000), name=names),
    st.builds(vesk.Concurrency, st.integers(1, 50), seconds, name=names),
)
# Limits that keep one stored state (the same amounts, differing in name) make no policy.
policies = st.lists(limits, min_size=1, max_size=4, unique_by=lambda limit: limit.key_id).map(tuple)


@given(
    policy=policies,
    identity=st.binary(max_size=40),
    mode=st.sampled_from([reference.HIT, reference.PEEK, reference.RESET, reference.REFUND]),
    cost=st.integers(1, 10**9),
    request=st.text(max_size=20),
    remember=st.booleans(),
    now_us=st.integers(0, 2**52 - 1),
)
def test_script_calls_match_the_reference(
    policy: tuple[vesk.Limit, ...], identity: bytes, mode: int, cost: int, request: str, remember: bool, now_us: int
) -> None:
    remember = remember and bool(request)
    expected = reference.script_call(mode, identity, policy, cost, request, remember=remember, now_us=now_us)
    assert script_call(mode, identity, policy, cost, request, remember=remember, now_us=now_us) == expected


@pytest.fixture(scope="module")
def shared_server() -> Iterator[RedisServer]:
    server = RedisServer().start()
    yield server
    server.stop()


# A few policies whose limits run out within a short sequence, one per algorithm and mixed.
SEQUENCE_POLICIES = [
    (vesk.FixedWindow(3, 1, spread=True),),
    (vesk.SlidingWindow(4, 2),),
    (vesk.SlidingLog(3, 1),),
    (vesk.TokenBucket(4, 1, 1),),
    (vesk.GCRA(2, 1, 3),),
    (vesk.Concurrency(2, 5),),
    (vesk.FixedWindow(5, 2), vesk.GCRA(3, 1, 2), vesk.Concurrency(3, 5)),
]
operations = st.tuples(
    st.sampled_from(["hit", "hit-id", "peek", "reset", "refund", "release"]),
    st.sampled_from([b"a", b"b"]),
    st.integers(1, 2),
    st.integers(0, 700_000),  # microseconds before the operation
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(policy=st.sampled_from(SEQUENCE_POLICIES), steps=st.lists(operations, min_size=1, max_size=25))
def test_decisions_match_the_reference_over_random_sequences(
    shared_server: RedisServer, policy: tuple[vesk.Limit, ...], steps: list[tuple[str, bytes, int, int]]
) -> None:
    """The same operations, at the same times, through the native limiter under one prefix and
    through the reference's script calls under another: every decision is the same."""
    now = [START_US]
    run = uuid.uuid4().hex
    script = policy_script(limit.code for limit in policy)
    leases: list[tuple[bytes, str]] = []
    with vesk.Client(port=shared_server.port) as client:
        limiter = vesk.Limiter(client, prefix=f"native:{run}:", clock=lambda: now[0])
        for kind, identity, cost, pause in steps:
            now[0] += pause
            cost = min(cost, min(limit.capacity for limit in policy))
            request, remember, mode = "", False, reference.HIT
            if kind == "hit":
                got = limiter.hit(identity, *policy, cost=cost)
                request = got.lease or (uuid.uuid4().hex if reference.holds_concurrency(policy) else "")
            elif kind == "hit-id":
                request, remember = f"id-{cost}", True
                got = limiter.hit(identity, *policy, cost=cost, request_id=request)
            elif kind == "peek":
                mode, got = reference.PEEK, limiter.peek(identity, *policy, cost=cost)
            elif kind == "reset":
                mode, cost, got = reference.RESET, 1, limiter.reset(identity, *policy)
            else:
                held = [lease for owner, lease in leases if owner == identity]
                if kind == "release" and held:
                    request = held[0]
                    leases.remove((identity, request))
                mode, got = reference.REFUND, limiter.refund(identity, *policy, cost=cost, lease=request or None)
            keys, args = reference.script_call(mode, identity, policy, cost, request, remember=remember, now_us=now[0])
            reply = client.run(script, keys, args, identity=identity, key_prefix=f"reference:{run}:")
            assert isinstance(reply, list)
            lease = request if mode == reference.HIT and request else None
            assert got == reference.decision(policy, reply, lease)
            assert type(got) is vesk.Decision and all(type(state) is vesk.LimitState for state in got.states)
            if got.lease is not None and kind == "hit":
                leases.append((identity, got.lease))


def test_a_lease_id_is_a_fresh_uuid4(redis_server: RedisServer) -> None:
    slots = vesk.Concurrency(10, 30)
    with vesk.Client(port=redis_server.port) as client:
        leases = [vesk.Limiter(client).hit("u", slots).lease for _ in range(5)]
    assert len(set(leases)) == 5
    for lease in leases:
        assert lease is not None and re.fullmatch(r"[0-9a-f]{32}", lease)
        assert uuid.UUID(hex=lease).version == 4


labels = st.text(st.characters(min_codepoint=32, max_codepoint=126), min_size=1, max_size=10)
state_values = st.tuples(
    st.booleans(), st.integers(0, 2**51), st.integers(0, 2**51),
    st.floats(0, 1e7, allow_nan=False), st.floats(0, 1e7, allow_nan=False),
)  # fmt: skip


@given(
    windows=st.lists(st.tuples(labels, st.integers(1, 10**6), st.floats(0.001, 10**5)), min_size=0, max_size=4,
                     unique_by=lambda item: item[0]),
    values=st.lists(state_values, min_size=4, max_size=4),
    allowed=st.booleans(),
    denier=st.integers(-1, 3),
    retry_after=st.floats(0, 1e7, allow_nan=False),
    legacy=st.booleans(),
)  # fmt: skip
def test_headers_match_the_reference(
    windows: list[tuple[str, int, float]],
    values: list[tuple[bool, int, int, float, float]],
    allowed: bool,
    denier: int,
    retry_after: float,
    legacy: bool,
) -> None:
    policy = [vesk.FixedWindow(amount, window, name=label) for label, amount, window in windows]
    states = tuple(vesk.LimitState(limit, *value) for limit, value in zip(policy, values))
    denied_by = policy[denier] if 0 <= denier < len(policy) else None
    first = states[0] if states else None
    decision = vesk.Decision(
        allowed, first.quota if first else 0, first.remaining if first else 0, 0.0, retry_after, denied_by, states
    )
    assert decision.headers(legacy=legacy) == reference.headers(decision, legacy=legacy)


def test_headers_of_a_decision_from_redis(redis_server: RedisServer) -> None:
    policy = (vesk.FixedWindow(2, 60, name='per "minute"'), vesk.SlidingLog(5, 3600))
    with vesk.Client(port=redis_server.port) as client:
        limiter = vesk.Limiter(client)
        decisions = [limiter.hit("u", *policy) for _ in range(3)]
    for decision in decisions:
        for legacy in (False, True):
            assert decision.headers(legacy=legacy) == reference.headers(decision, legacy=legacy)
    assert decisions[-1].headers()["Retry-After"] == str(-(-int(decisions[-1].retry_after * 10**6) // 10**6))
    assert dataclasses.replace(decisions[0], allowed=False).allowed is False


# hit_many


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("policy", SEQUENCE_POLICIES[:5] + SEQUENCE_POLICIES[6:], ids=lambda p: "+".join(l.kind for l in p))
def test_hit_many_decides_as_the_same_hits_one_by_one(
    redis_server: RedisServer, policy: tuple[vesk.Limit, ...], front_end: str
) -> None:
    items = [(b"a", 1), (b"b", 1), (b"a", 2), (b"a", 1), (b"c", 1), (b"a", 1), (b"b", 2), (b"a", 1)]
    now, run = START_US, uuid.uuid4().hex
    with open_client(front_end, port=redis_server.port) as client:
        batched = make_limiter(client, prefix=f"batch:{run}:", clock=lambda: now).hit_many(items, *policy)
        single = make_limiter(client, prefix=f"single:{run}:", clock=lambda: now)
        one_by_one = [single.hit(identity, *policy, cost=cost) for identity, cost in items]
    strip = [dataclasses.replace(decision, lease=None) for decision in batched]
    assert strip == [dataclasses.replace(decision, lease=None) for decision in one_by_one]
    assert {decision.allowed for decision in batched} == {True, False}


def test_hit_many_checks_every_item_before_sending_any(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    rate = vesk.FixedWindow(5, 60)
    with vesk.Client(port=redis_server.port) as client:
        limiter = vesk.Limiter(client)
        assert limiter.hit_many([], rate) == []
        redis_db.config_resetstat()
        with pytest.raises(ValueError, match="cost must be at least 1"):
            limiter.hit_many([("a", 1), ("b", 0)], rate)
        with pytest.raises(TypeError, match="identity must be str or bytes"):
            limiter.hit_many([("a", 1), (7, 1)], rate)
        with pytest.raises(TypeError, match=r"\(identity, cost\) pair"):
            limiter.hit_many([("a", 1, 2)], rate)
    assert "cmdstat_evalsha" not in redis_db.info("commandstats")


def failing_second_run(command: list[bytes], conn: FakeConnection) -> bytes:
    """Loads scripts, fails the second script run of each connection, answers the others as an
    admitting one-limit policy."""
    name = command[0].upper()
    if name == b"SCRIPT":
        return resp.bulk(hashlib.sha1(command[2]).hexdigest())
    if name == b"EVALSHA":
        runs = sum(1 for sent in conn.commands if sent[0].upper() == b"EVALSHA")
        if runs == 2:
            return resp.error("ERR something broke")
        return resp.array([resp.integer(value) for value in (1, 0, 0, 1, 5, 4, 1_000_000, 0)])
    return resp.simple("PONG")


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(("on_error", "fallback"), [("allow", "open"), ("deny", "closed")])
def test_a_failing_item_of_hit_many_fails_alone(
    fake_redis_factory: Callable[..., FakeRedis], on_error: str, fallback: str, front_end: str
) -> None:
    fake = fake_redis_factory(failing_second_run)
    with open_client(front_end, port=fake.port, max_connections=1) as client:
        limiter = make_limiter(client, on_error=on_error)
        decisions = limiter.hit_many([("a", 1), ("b", 1), ("c", 1)], vesk.FixedWindow(5, 1))
    assert [decision.fallback for decision in decisions] == [None, fallback, None]
    assert [decision.remaining for decision in (decisions[0], decisions[2])] == [4, 4]
    assert isinstance(decisions[1].error, vesk.ResponseError)


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_hit_many_raises_a_failing_item_under_on_error_raise(
    fake_redis_factory: Callable[..., FakeRedis], front_end: str
) -> None:
    fake = fake_redis_factory(failing_second_run)
    with open_client(front_end, port=fake.port, max_connections=1) as client:
        with pytest.raises(vesk.ResponseError, match="something broke"):
            make_limiter(client).hit_many([("a", 1), ("b", 1), ("c", 1)], vesk.FixedWindow(5, 1))


def test_hit_many_on_a_cluster_spreads_identities_over_the_primaries(redis_cluster: ClusterTopology) -> None:
    rate = vesk.FixedWindow(1, 60)
    identities = [f"user-{index}" for index in range(40)]
    with vesk.Client.from_url(redis_cluster.url()) as client:
        limiter = vesk.Limiter(client, prefix=f"spread:{uuid.uuid4().hex}:")
        first = limiter.hit_many([(identity, 1) for identity in identities], rate)
        second = limiter.hit_many([(identity, 1) for identity in identities], rate)
    assert all(decision.allowed for decision in first) and not any(decision.allowed for decision in second)
    holding = [redis.Redis(port=node.port).dbsize() for node in redis_cluster.primaries()]
    assert all(count > 0 for count in holding), holding
