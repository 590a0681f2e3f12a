"""GCRA: the script's every integer equals the reference model's, with exact fractional
emission intervals. The rate bounds GCRA shares with the token bucket are checked in
test_limiter_token_bucket.py for both."""

from __future__ import annotations


import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.gcra import GCRAModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, policy_reply, stored, unchanged


operations = st.lists(
    st.tuples(
        st.integers(-300_000, 3_000_000),  # us since the previous operation; below 0 a caller's clock is behind
        st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]),
        st.integers(1, 6),  # cost
    ),
    min_size=1,
    max_size=40,
)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    rate=st.one_of(st.integers(1, 7), st.integers(1, 10**7)),
    # Periods from a microsecond to weeks: emission intervals from 1e-7 us up, mostly fractional.
    period=st.one_of(st.integers(1, 5_000_000), st.integers(10**9, 2 * 10**12)),
    burst=st.integers(1, 6),
    steps=operations,
)
def test_script_matches_the_model(
    model_client: vesk.Client, model_db: redis.Redis, rate: int, period: int, burst: int, steps
) -> None:
    model_db.flushall()
    gcra = vesk.GCRA(rate, period / 1_000_000, burst)
    assert gcra.params(b"") == (rate, period, burst, 0)
    model = GCRAModel(rate, period, burst)
    now = START_US
    for delay, mode, cost in steps:
        now += delay
        cost = min(cost, burst)
        before = stored(model_db)
        reply = policy_reply(model_client, [gcra], mode, now, cost)
        assert reply == expected_reply([model], mode, now, cost)
        after = stored(model_db)
        if mode == PEEK or (mode == HIT and not reply[0]):
            assert unchanged(before, after)  # a peek or a denied hit writes nothing
        # Every key has a time-to-live, and a key just written outlives the state it holds
        # (a key left alone counts down in real time, which a simulated clock does not follow).
        assert all(0 < ttl_ms for _, ttl_ms in after.values())
        if mode == HIT and reply[0]:
            assert all(ttl_ms * 1000 >= reply[6] for _, ttl_ms in after.values())
