"""Token bucket: the script's every integer equals the reference model's.

The bounds a bucket of capacity C refilled R per P us must keep hold for GCRA
with burst C and emission interval P/R as well, so they are checked here for
both: admitted cost within C + R x elapsed / P, exactly C from idle, the full
rate under saturating load, and retry_after / reset_after exact to the
microsecond.
"""

from __future__ import annotations

import math
from collections.abc import Callable

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.token_bucket import TokenBucketModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, policy_reply, stored, unchanged

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


# Periods from a microsecond to weeks; refills from 1 to far more than a token per us.
periods = st.one_of(st.integers(1, 5_000_000), st.integers(10**9, 2 * 10**12))
refills = st.one_of(st.integers(1, 7), st.integers(1, 10**7))

operations = st.lists(
    st.tuples(
        st.integers(-300_000, 3_000_000),  # us since the previous operation; below 0 a caller's clock is behind
        st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]),
        st.integers(1, 6),  # cost
    ),
    min_size=1,
    max_size=40,
)


@SETTINGS
@given(capacity=st.integers(1, 6), refill=refills, period=periods, steps=operations)
def test_script_matches_the_model(
    model_client: vesk.Client, model_db: redis.Redis, capacity: int, refill: int, period: int, steps
) -> None:
    model_db.flushall()
    bucket = vesk.TokenBucket(capacity, refill, period / 1_000_000)
    assert bucket.params(b"") == (capacity, refill, period, 0)
    model = TokenBucketModel(capacity, refill, period)
    now = START_US
    for delay, mode, cost in steps:
        now += delay
        cost = min(cost, capacity)
        before = stored(model_db)
        reply = policy_reply(model_client, [bucket], mode, now, cost)
        assert reply == expected_reply([model], mode, now, cost)
        after = stored(model_db)
        if mode == PEEK or (mode == HIT and not reply[0]):
            assert unchanged(before, after)  # a peek or a denied hit writes nothing
        # Every key has a time-to-live, and outlives the state it holds.
        assert all(0 < ttl_ms and ttl_ms * 1000 >= reply[6] for _, ttl_ms in after.values())


# -- bounds shared with GCRA ---------------------------------------------------------

Make = Callable[[int, int, int], vesk.Limit]
RATE_LIMITS: dict[str, Make] = {
    "token_bucket": lambda capacity, rate, period: vesk.TokenBucket(capacity, rate, period / 1_000_000),
    "gcra": lambda capacity, rate, period: vesk.GCRA(rate, period / 1_000_000, capacity),
}
by_algorithm = pytest.mark.parametrize("make", RATE_LIMITS.values(), ids=RATE_LIMITS.keys())


def assert_times_exact(model_client: vesk.Client, limit: vesk.Limit, now: int, cost: int, reply: list[int]) -> None:
    """retry_after is the first microsecond the same request is admitted; reset_after the first
    the state is full again. Peeks only: the state is left as it was."""
    allowed, _, _, _, capacity, _, reset_after, retry_after = reply
    if allowed:
        assert policy_reply(model_client, [limit], PEEK, now + reset_after - 1, cost)[5] < capacity
        assert policy_reply(model_client, [limit], PEEK, now + reset_after, cost)[5:7] == [capacity, 0]
    else:
        assert retry_after > 0
        assert policy_reply(model_client, [limit], PEEK, now + retry_after - 1, cost)[0] == 0
        assert policy_reply(model_client, [limit], PEEK, now + retry_after, cost)[0] == 1


@by_algorithm
@SETTINGS
@given(
    capacity=st.integers(1, 6),
    rate=st.integers(1, 7),
    period=st.integers(1, 5_000_000),
    hits=st.lists(st.tuples(st.integers(0, 2_000_000), st.integers(1, 6)), min_size=1, max_size=40),
)
def test_admitted_within_capacity_plus_refill(
    model_client: vesk.Client, model_db: redis.Redis, make: Make, capacity: int, rate: int, period: int, hits
) -> None:
    model_db.flushall()
    limit = make(capacity, rate, period)
    now = START_US
    admitted: list[tuple[int, int]] = []
    for delay, cost in hits:
        now += delay
        cost = min(cost, capacity)
        reply = policy_reply(model_client, [limit], HIT, now, cost)
        if reply[0]:
            admitted.append((now, cost))
        assert_times_exact(model_client, limit, now, cost, reply)
    # Over every interval [a, b] of the history: admitted <= C + R * (b - a) / P.
    for first, (start, _) in enumerate(admitted):
        total = 0
        for end, cost in admitted[first:]:
            total += cost
            assert (total - capacity) * period <= rate * (end - start)


@by_algorithm
@SETTINGS
@given(capacity=st.integers(1, 20), rate=st.integers(1, 7), period=st.integers(1, 5_000_000))
def test_exactly_capacity_from_idle(
    model_client: vesk.Client, model_db: redis.Redis, make: Make, capacity: int, rate: int, period: int
) -> None:
    model_db.flushall()
    limit = make(capacity, rate, period)
    for left in reversed(range(capacity)):
        reset_after = -(-(capacity - left) * period // rate)
        assert policy_reply(model_client, [limit], HIT, START_US) == [1, 0, START_US, 1, capacity, left, reset_after, 0]
    # The next is denied until one token has flowed back in: ceil(P / R) us.
    full_after = -(-capacity * period // rate)
    assert policy_reply(model_client, [limit], HIT, START_US) == [
        0, 1, START_US, 0, capacity, 0, full_after, -(-period // rate)
    ]  # fmt: skip


@by_algorithm
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    capacity=st.integers(2, 6),
    rate=st.integers(1, 7),
    period_per_rate=st.integers(2, 2_000_000),
    gaps=st.lists(st.integers(1, 10**6), min_size=120, max_size=120),
)
def test_saturating_load_is_admitted_at_the_full_rate(
    model_client: vesk.Client, model_db: redis.Redis, make: Make, capacity: int, rate: int, period_per_rate: int, gaps
) -> None:
    """Requests at least every half token: the bucket, once drained, never fills, so nothing
    flows away and all but less than one token of the refill is admitted."""
    model_db.flushall()
    period = rate * period_per_rate
    limit = make(capacity, rate, period)
    times = [START_US]
    for gap in gaps[1:]:
        times.append(times[-1] + 1 + gap % (period_per_rate // 2))
    admitted = sum(policy_reply(model_client, [limit], HIT, now)[0] for now in times)
    elapsed = times[-1] - times[0]
    assert (admitted - capacity) * period <= rate * elapsed < (admitted - capacity + 1) * period


@pytest.mark.parametrize(
    "make",
    [lambda: vesk.TokenBucket(1000, 7, 86400 * 365), lambda: vesk.GCRA(7, 86400 * 365, 1000)],
    ids=["token_bucket", "gcra"],
)
def test_parameters_too_fine_to_count_exactly_are_refused(make) -> None:
    with pytest.raises(ValueError, match="too fine to count exactly"):
        make()


# (refill or rate, period in seconds): the largest size allowed is (2**51 - 1) // (P // gcd(per, P)).
FINE_RATES = [(1, 86400), (100_000, 86400), (7, 1), (1_000_000, 1), (3, 0.5), (6, 0.0000015)]


@pytest.mark.parametrize("make", [lambda size, per, period: vesk.TokenBucket(size, per, period),
                                  lambda size, per, period: vesk.GCRA(per, period, burst=size)],
                         ids=["token_bucket", "gcra"])  # fmt: skip
@pytest.mark.parametrize(("per", "period"), FINE_RATES)
def test_a_size_is_bounded_against_its_period_as_documented(make, per: int, period: float) -> None:
    period_us = round(period * 1_000_000)
    largest = (2**51 - 1) // (period_us // math.gcd(per, period_us))
    limit = make(largest, per, period)
    assert vesk.Limiter.local(clock=lambda: START_US).hit("u", limit, cost=largest).remaining == 0
    if largest < 2**51 - 1:
        with pytest.raises(ValueError, match="too fine to count exactly"):
            make(largest + 1, per, period)
