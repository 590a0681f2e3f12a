"""Sliding-window counter: the script's every integer equals the reference model's, its admission
rule holds against the history of admitted costs, its waits are exact, and a denied request
writes nothing."""

from __future__ import annotations

from typing import TypeAlias

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.sliding_window import SlidingWindowModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, assert_unchanged, policy_reply, stored

ALLOWED, REMAINING, RESET_AFTER, RETRY_AFTER = 0, 5, 6, 7  # reply indexes for a one-limit policy


Step: TypeAlias = tuple[int | tuple[None, int], int, int, str]  # delay, mode, cost, probe


@st.composite
def histories(draw: st.DrawFn) -> tuple[int, int, list[Step]]:
    # Small numbers explore the rules; large ones products beyond 2^53.
    limit = draw(st.one_of(st.integers(1, 6), st.integers(10**6, 10**9)))
    window = draw(st.one_of(st.integers(1, 2_000_000), st.integers(10**9, 10**12)))
    cost = st.one_of(st.integers(1, min(limit, 4)), st.integers(max(1, limit // 4), limit))
    # A delay in us, or (None, j): to j us after the next window starts. Callers' clocks may
    # differ: in some histories time also steps back, by up to two windows.
    delays: list[st.SearchStrategy[int | tuple[None, int]]] = [
        st.integers(0, window), st.integers(0, 3 * window), st.tuples(st.none(), st.integers(-2, 2))
    ]
    if draw(st.booleans()):
        delays.append(st.integers(-2 * window, 0))
    delay = st.one_of(delays)
    step = st.tuples(delay, st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]), cost,
                     st.sampled_from(["", "", "retry", "reset"]))
    return limit, window, draw(st.lists(step, min_size=4, max_size=40))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(history=histories())
def test_script_matches_the_model_and_the_admission_rule(
    model_client: vesk.Client, model_db: redis.Redis, history: tuple[int, int, list[Step]]
) -> None:
    model_db.flushall()
    limit, window, steps = history
    sliding = vesk.SlidingWindow(limit, window / 1_000_000)
    assert sliding.params(b"identity") == (limit, window, 0, 0)
    model = SlidingWindowModel(limit, window)
    held: dict[int, int] = {}  # net cost admitted per aligned window
    latest: int | None = None  # the window of the stored counts
    now = START_US
    # The key's time-to-live runs by the server's clock: it covers reset_after as measured from
    # the latest clock, not from one that stepped back further than the expiry's grace.
    steady = True

    def run(mode: int, cost: int) -> list[int]:
        before = stored(model_db)
        reply = policy_reply(model_client, [sliding], mode, now, cost)
        assert reply == expected_reply([model], mode, now, cost)
        ttls = [pttl for _, pttl in stored(model_db).values()]
        assert all(pttl > 0 for pttl in ttls)  # every key expires
        if reply[RESET_AFTER] > 0 and steady:
            # The key outlives its state (a write adds a second's grace to the expiry).
            assert ttls and all(pttl * 1000 >= reply[RESET_AFTER] for pttl in ttls)
        assert len(model_db.keys()) <= 1
        if mode == HIT and not reply[ALLOWED]:
            assert_unchanged(before, stored(model_db))
        return reply

    for delay, mode, cost, probe in steps:
        if isinstance(delay, int):
            now += delay
        else:
            now = max(now, (now // window + 1) * window + delay[1])
        steady = steady and (not isinstance(delay, int) or delay >= 0)
        # A request is judged at the later of its own time and the start of the stored counts'
        # window: a clock that is behind never takes the counts back to an earlier window.
        judged = now if latest is None else max(now, latest * window)
        number, elapsed = divmod(judged, window)
        reply = run(mode, cost)
        if mode == RESET:
            held.clear()
            latest = None
        elif mode == REFUND and held.get(number, 0) + held.get(number - 1, 0) > 0:
            from_current = min(cost, held.get(number, 0))
            held[number] = held.get(number, 0) - from_current
            held[number - 1] = max(0, held.get(number - 1, 0) - (cost - from_current))
            latest = number
        weighted = held.get(number - 1, 0) * (window - elapsed) // window + held.get(number, 0)
        if mode == HIT:
            # Admitted exactly when the weighted count with the cost stays within the limit.
            assert bool(reply[ALLOWED]) == (weighted + cost <= limit)
            if reply[ALLOWED]:
                held[number] = held.get(number, 0) + cost
                latest = number
        assert all(total <= limit for total in held.values())
        if probe == "retry" and not reply[ALLOWED]:
            # Not a microsecond earlier, and then admitted.
            wait = reply[RETRY_AFTER]
            assert wait > 0
            now += wait - 1
            assert not run(PEEK, cost)[ALLOWED]
            now += 1
            assert run(PEEK, cost)[ALLOWED]
        elif probe == "reset" and reply[RESET_AFTER] > 0:
            # The full quota is back once reset_after has passed, not before.
            now += reply[RESET_AFTER] - 1
            assert run(PEEK, 1)[REMAINING] < limit
            now += 1
            assert run(PEEK, 1)[REMAINING] == limit


WINDOW_US = 1_000_000


@pytest.mark.parametrize(
    ("limit", "window", "previous", "current", "elapsed", "free"),
    [
        # free = limit - floor(previous * (window - elapsed) / window) - current
        (10, WINDOW_US, 0, 7, 0, 3),
        (10, WINDOW_US, 6, 2, 500_000, 5),
        (5, WINDOW_US, 5, 0, 1, 1),
        (6, WINDOW_US, 4, 1, 999_999, 5),
        # previous * (window - elapsed) = 10^16 - 1: in doubles it rounds to 10^16, and the
        # weighted count would come out one too high.
        (2 * 10**8, 10**8, 10**8 + 1, 0, 1, 10**8 + 1),
    ],
)
def test_the_cost_counts_against_the_weighted_count(
    model_client: vesk.Client, model_db: redis.Redis, limit: int, window: int, previous: int, current: int,
    elapsed: int, free: int,
) -> None:  # fmt: skip
    sliding = vesk.SlidingWindow(limit, window / 1_000_000)
    start = (START_US // window + 1) * window
    now = start + window + elapsed
    for at, cost in ((start, previous), (now, current)):
        if cost:
            assert policy_reply(model_client, [sliding], HIT, at, cost)[ALLOWED]
    before = stored(model_db)
    denied = policy_reply(model_client, [sliding], HIT, now, free + 1)
    assert (denied[ALLOWED], denied[REMAINING]) == (0, free)
    assert_unchanged(before, stored(model_db))
    admitted = policy_reply(model_client, [sliding], HIT, now, free)
    assert (admitted[ALLOWED], admitted[REMAINING]) == (1, 0)
    assert not policy_reply(model_client, [sliding], PEEK, now, 1)[ALLOWED]


def test_a_refund_keeps_the_window_from_a_clock_that_is_behind(
    model_client: vesk.Client, model_db: redis.Redis
) -> None:
    # A refund late in the next window leaves a count that no longer weighs anything at that
    # time, but still names its window: a caller whose clock reads the earlier window is judged
    # against it (at the start of the stored window), not handed that window afresh.
    limit, window = 3, WINDOW_US
    sliding = vesk.SlidingWindow(limit, window / 1_000_000)
    model = SlidingWindowModel(limit, window)
    start = (START_US // window + 1) * window
    for mode, now, cost in [(HIT, start, limit), (REFUND, start + window + 900_000, 1)]:
        assert policy_reply(model_client, [sliding], mode, now, cost) == expected_reply([model], mode, now, cost)
    behind = [policy_reply(model_client, [sliding], HIT, start + 1 + i, 1) for i in range(limit)]
    assert behind == [expected_reply([model], HIT, start + 1 + i, 1) for i in range(limit)]
    assert [reply[ALLOWED] for reply in behind] == [1, 0, 0]
