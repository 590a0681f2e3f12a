"""Fixed window: the script's every integer equals the reference model's, and its bounds hold."""

from __future__ import annotations


import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.fixed_window import FixedWindowModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, policy_reply


operations = st.lists(
    st.tuples(
        st.integers(0, 3_000_000),  # microseconds since the previous operation
        st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]),
        st.integers(1, 4),  # cost
    ),
    min_size=1,
    max_size=40,
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    limit=st.integers(1, 6),
    window=st.integers(1, 2_000_000),
    spread=st.booleans(),
    steps=operations,
)
def test_script_matches_the_model(
    model_client: vesk.Client, model_db: redis.Redis, limit: int, window: int, spread: bool, steps
) -> None:
    model_db.flushall()
    fixed = vesk.FixedWindow(limit, window / 1_000_000, spread=spread)
    model = FixedWindowModel(*fixed.params(b"identity")[:3])
    now = START_US
    admitted: dict[int, int] = {}
    for delay, mode, cost in steps:
        now += delay
        cost = min(cost, limit)
        reply = policy_reply(model_client, [fixed], mode, now, cost)
        assert reply == expected_reply([model], mode, now, cost)
        # Net charge per aligned window: hits add, refunds and resets give back.
        window_number = (now - model.offset) // model.window
        held = admitted.get(window_number, 0)
        if mode == HIT and reply[0]:
            admitted[window_number] = held + cost
        elif mode == REFUND:
            admitted[window_number] = max(0, held - cost)
        elif mode == RESET:
            admitted[window_number] = 0
        # No key is ever left without a time-to-live.
        assert all(model_db.pttl(key) != -1 for key in model_db.keys())
    assert all(total <= limit for total in admitted.values())
