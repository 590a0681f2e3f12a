"""Sliding log: the script's every integer equals the reference model's, no interval of the
window's length ever holds more than the limit, its waits are exact, entries of one time are all
counted, a denied request writes nothing, and a hit's work does not grow with its cost: it stores
one entry."""

from __future__ import annotations

from typing import TypeAlias

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, expected_reply
from limiter_models.sliding_log import SlidingLogModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, assert_unchanged, policy_reply, script_commands, stored
from support.redis_server import RedisServer

ALLOWED, REMAINING, RESET_AFTER, RETRY_AFTER = 0, 5, 6, 7  # reply indexes for a one-limit policy


Step: TypeAlias = tuple[int, int, int, str]  # delay, mode, cost, probe


def held_in(hits: list[tuple[int, int]], after: int, until: int | None) -> int:
    """The cost of the (time, cost) hits in (after, until] (until None: no end)."""
    return sum(cost for time, cost in hits if time > after and (until is None or time <= until))


def give_back(hits: list[tuple[int, int]], cost: int) -> None:
    """Takes `cost` back from the newest hits."""
    while cost and hits:
        time, held = hits.pop()
        if held > cost:
            hits.append((time, held - cost))
        cost -= min(cost, held)


def entries(db: redis.Redis) -> int:
    return sum(db.zcard(key) for key in db.keys())


@st.composite
def histories(draw: st.DrawFn) -> tuple[int, int, list[Step]]:
    # Small limits explore the rules; large ones costs far beyond what one entry per unit allows.
    limit = draw(st.one_of(st.integers(1, 12), st.integers(10**6, 2**51 - 1)))
    window = draw(st.one_of(st.integers(1, 2_000_000), st.integers(10**9, 10**10)))
    cost = st.one_of(st.integers(1, min(limit, 4)), st.integers(max(1, limit // 4), limit))
    # Many requests share a time: their entries must all count. Callers' clocks may differ:
    # in some histories time also steps back.
    delays = [st.just(0), st.integers(0, window // 4), st.integers(0, 2 * window)]
    if draw(st.booleans()):
        delays.append(st.integers(-window, 0))
    delay = st.one_of(delays)
    step = st.tuples(delay, st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]), cost,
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
    admitted: list[tuple[int, int]] = []  # (time, cost) of every hit admitted, less what was given back
    now = START_US
    written = now  # the time of the last write, which removed the entries expired by then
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
        # One entry per admitted hit: never more than the limit, whatever the costs.
        assert entries(model_db) == len(model.entries) <= limit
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
            written = now
            give_back(admitted, cost)
        if mode == HIT and steady:
            # Admitted exactly when (now - window, now] leaves room for the cost, so no interval
            # of the window's length ever holds more than the limit.
            assert bool(reply[ALLOWED]) == (held_in(admitted, now - window, None) + cost <= limit)
            if reply[ALLOWED]:
                written = now
                admitted.append((now, cost))
                assert all(held_in(admitted, end - window, end) <= limit for end, _ in admitted)
        if steady:
            # The log stores one entry per hit still in the window at its last write.
            assert entries(model_db) == sum(1 for time, _ in admitted if time > written - window)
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
        # Refunds that end inside a hit's cost, and across several hits.
        [(HIT, 12), (REFUND, 5), (HIT, 5)],
        [(HIT, 2), (HIT, 3), (HIT, 4), (REFUND, 6), (HIT, 9)],
    ],
)
def test_entries_of_one_time_are_all_counted(
    model_client: vesk.Client, model_db: redis.Redis, operations: list[tuple[int, int]]
) -> None:
    limit, window = 12, 1_000_000
    log = vesk.SlidingLog(limit, window / 1_000_000)
    hits: list[tuple[int, int]] = []
    for mode, cost in operations:
        reply = policy_reply(model_client, [log], mode, START_US, cost)
        if mode == HIT:
            hits.append((START_US, cost))
        else:
            give_back(hits, cost)
        assert reply[REMAINING] == limit - held_in(hits, 0, None)
        assert entries(model_db) == len(hits)
    assert held_in(hits, 0, None) == limit
    assert not policy_reply(model_client, [log], HIT, START_US, 1)[ALLOWED]
    assert not policy_reply(model_client, [log], HIT, START_US + window - 1, 1)[ALLOWED]
    assert policy_reply(model_client, [log], PEEK, START_US + window, limit)[ALLOWED]


def test_counts_stay_exact_however_much_passes_through_the_log(
    model_client: vesk.Client, model_db: redis.Redis
) -> None:
    # Half a quota near 2^51 every half window, so the log never empties: its running totals
    # would pass 2^53, where doubles stop counting exactly, within a few windows.
    limit, window = 2**51 - 1, 1_000_000
    log = vesk.SlidingLog(limit, window / 1_000_000)
    model = SlidingLogModel(limit, window)
    now = START_US
    for _ in range(24):
        for mode, cost in [(HIT, limit // 2), (HIT, 1), (REFUND, 2), (HIT, 3), (HIT, 1), (PEEK, 1)]:
            assert policy_reply(model_client, [log], mode, now, cost) == expected_reply([model], mode, now, cost)
        now += window // 2
    assert entries(model_db) == len(model.entries)


def test_a_hit_costs_the_server_the_same_work_whatever_its_cost(
    redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    log = vesk.SlidingLog(10**9, 60)
    commands: dict[int, int] = {}
    # A patient client that never sends a call twice: a slow script is seen as slow, not retried.
    with vesk.Client(port=redis_server.port, socket_timeout=120, retry_attempts=1) as client:
        assert policy_reply(client, [log], HIT, START_US)[ALLOWED]
        for at, cost in [(START_US + 1, 1), (START_US + 2, 10**6)]:
            redis_db.config_resetstat()
            reply = policy_reply(client, [log], HIT, at, cost)
            commands[cost] = sum(script_commands(redis_db).values())
            assert reply[ALLOWED]
        assert reply[REMAINING] == 10**9 - 10**6 - 2
    assert commands[10**6] == commands[1]
    assert entries(redis_db) == 3
