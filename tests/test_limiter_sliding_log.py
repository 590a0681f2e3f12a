"""Sliding log: the script's every integer equals the reference model's, no interval of the
window's length ever holds more than the limit, its waits are exact, entries of one time are all
counted, and a denied request writes nothing."""

from __future__ import annotations

import bisect

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.sliding_log import SlidingLogModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, assert_unchanged, policy_reply, stored

ALLOWED, REMAINING, RESET_AFTER, RETRY_AFTER = 0, 5, 6, 7  # reply indexes for a one-limit policy


type Step = tuple[int, int, int, str]  # delay, mode, cost, probe


def held_in(times: list[int], after: int, until: int | None) -> int:
    """How many of the sorted `times` lie in (after, until] (until None: no end)."""
    end = len(times) if until is None else bisect.bisect_right(times, until)
    return end - bisect.bisect_right(times, after)


def entries(db: redis.Redis) -> int:
    return sum(db.zcard(key) for key in db.keys())


@st.composite
def histories(draw: st.DrawFn) -> tuple[int, int, list[Step]]:
    limit = draw(st.integers(1, 12))
    window = draw(st.one_of(st.integers(1, 2_000_000), st.integers(10**9, 10**10)))
    # Many requests share a time: their entries must all count. Callers' clocks may differ:
    # in some histories time also steps back.
    delays = [st.just(0), st.integers(0, window // 4), st.integers(0, 2 * window)]
    if draw(st.booleans()):
        delays.append(st.integers(-window, 0))
    delay = st.one_of(delays)
    step = st.tuples(delay, st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]), st.integers(1, min(limit, 4)),
                     st.sampled_from(["", "", "retry", "reset"]))
    return limit, window, draw(st.lists(step, min_size=4, max_size=40))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(history=histories())
def test_script_matches_the_model_and_never_exceeds_the_limit(
    model_client: vesk.Client, model_db: redis.Redis, history: tuple[int, int, list[Step]]
) -> None:
    model_db.flushall()
    limit, window, steps = history
    log = vesk.SlidingLog(limit, window / 1_000_000)
    assert log.params(b"identity") == (limit, window, 0, 0)
    model = SlidingLogModel(limit, window)
    admitted: list[int] = []  # the time of every unit of cost admitted and not given back
    now = START_US
    # A clock stepping back may find entries it still needs already removed as expired by a later
    # clock: the bounds are exact while time never steps back; the model holds throughout.
    steady = True

    def run(mode: int, cost: int) -> list[int]:
        before = stored(model_db)
        reply = policy_reply(model_client, [log], mode, now, cost)
        assert reply == expected_reply([model], mode, now, cost)
        ttls = [pttl for _, pttl in stored(model_db).values()]
        assert all(pttl > 0 for pttl in ttls)  # every key expires
        if reply[RESET_AFTER] > 0 and steady:
            # The key outlives its state (a write adds a second's grace to the expiry).
            assert ttls and all(pttl * 1000 >= reply[RESET_AFTER] for pttl in ttls)
        assert entries(model_db) <= limit
        if mode == HIT and not reply[ALLOWED]:
            assert_unchanged(before, stored(model_db))
        return reply

    for delay, mode, cost, probe in steps:
        now += delay
        steady = steady and delay >= 0
        reply = run(mode, cost)
        if mode == RESET:
            admitted.clear()
        elif mode == REFUND:
            del admitted[max(0, len(admitted) - cost) :]
        if mode == HIT and steady:
            # Admitted exactly when (now - window, now] leaves room for the cost, so no interval
            # of the window's length ever holds more than the limit.
            assert bool(reply[ALLOWED]) == (held_in(admitted, now - window, None) + cost <= limit)
            if reply[ALLOWED]:
                admitted += [now] * cost
                assert all(held_in(admitted, end - window, end) <= limit for end in admitted)
        if probe == "retry" and not reply[ALLOWED]:
            # Not a microsecond earlier, and then admitted.
            wait = reply[RETRY_AFTER]
            assert wait > 0
            now += wait - 1
            assert not run(PEEK, cost)[ALLOWED]
            now += 1
            assert run(PEEK, cost)[ALLOWED]
        elif probe == "reset" and reply[RESET_AFTER] > 0:
            # The log is empty once reset_after has passed, not before.
            now += reply[RESET_AFTER] - 1
            assert run(PEEK, 1)[REMAINING] < limit
            now += 1
            assert run(PEEK, 1)[REMAINING] == limit


@pytest.mark.parametrize(
    "operations",
    [
        [(HIT, 1)] * 12,
        [(HIT, 3), (HIT, 1), (HIT, 4), (HIT, 4)],
        # Past nine entries of one time, and a refund in between.
        [(HIT, 1)] * 10 + [(REFUND, 1), (HIT, 1), (HIT, 2)],
        [(HIT, 12), (REFUND, 5), (HIT, 5)],
    ],
)
def test_entries_of_one_time_are_all_counted(
    model_client: vesk.Client, model_db: redis.Redis, operations: list[tuple[int, int]]
) -> None:
    limit, window = 12, 1_000_000
    log = vesk.SlidingLog(limit, window / 1_000_000)
    held = 0
    for mode, cost in operations:
        reply = policy_reply(model_client, [log], mode, START_US, cost)
        held = held + cost if mode == HIT else held - cost
        assert reply[REMAINING] == limit - held
    assert held == limit == entries(model_db)
    assert not policy_reply(model_client, [log], HIT, START_US, 1)[ALLOWED]
    assert not policy_reply(model_client, [log], HIT, START_US + window - 1, 1)[ALLOWED]
    assert policy_reply(model_client, [log], PEEK, START_US + window, limit)[ALLOWED]
