"""Concurrency: the script's every integer equals the reference model's; never more than N
slots in flight, a second release changes nothing, retry_after is the first moment expired
leases leave room, and a denied request or a peek writes nothing."""

from __future__ import annotations


import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.concurrency import ConcurrencyModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, policy_reply, stored, unchanged


operations = st.lists(
    st.tuples(
        st.integers(-200_000, 2_000_000),  # us since the previous operation; below 0 a caller's clock is behind
        st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]),
        st.integers(1, 5),  # cost
        st.sampled_from("abcd"),  # lease id: few, so leases are renewed and released twice
    ),
    min_size=1,
    max_size=40,
)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(limit=st.integers(1, 5), ttl=st.integers(1, 3_000_000), steps=operations)
def test_script_matches_the_model(model_client: vesk.Client, model_db: redis.Redis, limit: int, ttl: int, steps) -> None:
    model_db.flushall()
    concurrency = vesk.Concurrency(limit, ttl / 1_000_000)
    assert concurrency.params(b"") == (limit, ttl, 0, 0)
    model = ConcurrencyModel(limit, ttl)
    held: dict[str, tuple[int, int]] = {}  # what the replies granted: lease -> (expiry, slots)
    now = latest = START_US
    for delay, mode, cost, lease in steps:
        now += delay
        latest = max(latest, now)
        cost = min(cost, limit)
        model.request = lease
        before = stored(model_db)
        reply = policy_reply(model_client, [concurrency], mode, now, cost, request=lease)
        assert reply == expected_reply([model], mode, now, cost, lease)
        after = stored(model_db)
        # Every key has a time-to-live, and outlives the state it holds.
        assert all(0 < ttl_ms and ttl_ms * 1000 >= reply[6] for _, ttl_ms in after.values())
        if mode == HIT and reply[0]:
            held[lease] = (now + ttl, cost)
        elif mode == REFUND:
            if held.pop(lease, None) is None:
                assert unchanged(before, after)  # never taken, or already released: nothing to do
            # A second release changes nothing and answers the same.
            assert policy_reply(model_client, [concurrency], REFUND, now, cost, request=lease) == reply
            assert unchanged(after, stored(model_db))
        elif mode == RESET:
            held.clear()
        else:
            assert unchanged(before, after)  # a peek or a denied hit writes nothing
        if mode == HIT and not reply[0]:
            # Denied until enough leases have expired, then admitted.
            retry_after = reply[7]
            assert retry_after > 0
            assert policy_reply(model_client, [concurrency], PEEK, now + retry_after - 1, cost, request=lease)[0] == 0
            assert policy_reply(model_client, [concurrency], PEEK, now + retry_after, cost, request=lease)[0] == 1
        # In flight as of the latest time seen (a caller whose clock is behind counts more).
        in_flight = sum(slots for expiry, slots in held.values() if expiry > latest)
        assert in_flight <= limit
        if now == latest:
            assert reply[5] == limit - in_flight
