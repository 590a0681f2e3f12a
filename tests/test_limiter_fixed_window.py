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


@st.composite
def operations(draw: st.DrawFn) -> list[tuple[int, int, int]]:
    # Microseconds since the previous operation. Callers' clocks may differ: in some histories
    # time also steps back, by up to two of the longest windows.
    delays = [st.integers(0, 3_000_000)]
    if draw(st.booleans()):
        delays.append(st.integers(-4_000_000, 0))
    step = st.tuples(st.one_of(delays), st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]), st.integers(1, 4))
    return draw(st.lists(step, min_size=1, max_size=40))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    limit=st.integers(1, 6),
    window=st.integers(1, 2_000_000),
    spread=st.booleans(),
    steps=operations(),
)
def test_script_matches_the_model(
    model_client: vesk.Client, model_db: redis.Redis, limit: int, window: int, spread: bool, steps
) -> None:
    model_db.flushall()
    fixed = vesk.FixedWindow(limit, window / 1_000_000, spread=spread)
    model = FixedWindowModel(*fixed.params(b"identity")[:3])
    now = START_US
    admitted: dict[int, int] = {}
    latest: int | None = None  # the window of the stored count
    # The key's time-to-live runs by the server's clock: it covers reset_after as measured from
    # the latest clock, not from one that stepped back further than the expiry's grace.
    steady = True
    for delay, mode, cost in steps:
        now += delay
        steady = steady and delay >= 0
        cost = min(cost, limit)
        reply = policy_reply(model_client, [fixed], mode, now, cost)
        assert reply == expected_reply([model], mode, now, cost)
        # Net charge per aligned window: hits add, refunds and resets give back. A request counts
        # in the later of its own window and the stored count's: a clock that is behind never
        # takes the count back to an earlier window.
        window_number = (now - model.offset) // model.window
        if latest is not None:
            window_number = max(window_number, latest)
        held = admitted.get(window_number, 0)
        if mode == HIT and reply[0]:
            admitted[window_number] = held + cost
            latest = window_number
        elif mode == REFUND:
            admitted[window_number] = max(0, held - cost)
        elif mode == RESET:
            admitted.clear()
            latest = None
        # No key is ever left without a time-to-live, and a key outlives its state: its expiry, set
        # when its window is first written, is the window's end and a second's grace.
        ttls = [model_db.pttl(key) for key in model_db.keys()]
        assert all(ttl != -1 for ttl in ttls)
        if steady and reply[6] > 0:
            assert ttls and all(ttl * 1000 >= reply[6] for ttl in ttls)
    assert all(total <= limit for total in admitted.values())
