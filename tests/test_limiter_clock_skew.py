"""Callers whose clocks disagree (an injected clock, another server after a failover) share one
identity: a state is never taken back to an earlier time, so a caller whose clock is behind is
charged as of the stored state and cannot reopen a window that is already used."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator

import pytest
import redis

import vesk
from limiter_models import HIT, Model, expected_reply
from limiter_models.fixed_window import FixedWindowModel
from limiter_models.sliding_log import SlidingLogModel
from limiter_models.sliding_window import SlidingWindowModel
from support.front_ends import model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, policy_reply

LIMIT, WINDOW = 10, 60_000_000
BOUNDARY = (START_US // WINDOW + 1) * WINDOW
STEP = 5_000  # a caller's turn comes every 5 ms of its own clock


def two_callers(skew: int) -> Iterator[int]:
    """Two callers take turns for 1 s around a window boundary, the second's clock `skew` behind."""
    for tick in range(-100, 100):
        at = BOUNDARY + tick * STEP
        yield at
        yield at - skew


def stepping_back(times: int = 10) -> Iterator[int]:
    """One caller whose clock steps back one window and forward again, `times` times."""
    for turn in range(times):
        at = BOUNDARY + 500_000 + turn * STEP
        yield from [at] * 5
        yield from [at - WINDOW] * 5


CLOCKS: dict[str, Callable[[], Iterator[int]]] = {
    "behind by 10 ms": lambda: two_callers(10_000),
    "behind by 1 s": lambda: two_callers(1_000_000),
    "stepping back": stepping_back,
}


def most_admitted(kind: type[vesk.Limit], times: list[int]) -> int:
    """The bound over the run: every run spans one boundary and ends `past` after it.

    Fixed window: at most LIMIT in each of the two windows. Sliding window: with c and c' the
    counts of the two windows, the last admission at elapsed time e <= past satisfied
    floor(c * (W - e) / W) + c' <= LIMIT, so c + c' <= LIMIT + ceil(c * past / W). Sliding log:
    every entry is stamped within the run, which is shorter than a window."""
    past = max(times) - BOUNDARY
    if kind is vesk.FixedWindow:
        return 2 * LIMIT
    if kind is vesk.SlidingWindow:
        return LIMIT + math.ceil(LIMIT * past / WINDOW)
    return LIMIT


@pytest.mark.parametrize("clocks", CLOCKS.values(), ids=CLOCKS.keys())
@pytest.mark.parametrize(
    ("limit", "model"),
    [
        pytest.param(vesk.FixedWindow(LIMIT, WINDOW / 1_000_000), FixedWindowModel, id="FixedWindow"),
        pytest.param(vesk.SlidingWindow(LIMIT, WINDOW / 1_000_000), SlidingWindowModel, id="SlidingWindow"),
        pytest.param(vesk.SlidingLog(LIMIT, WINDOW / 1_000_000), SlidingLogModel, id="SlidingLog"),
    ],
)
def test_a_caller_whose_clock_is_behind_is_charged_as_of_the_stored_state(
    model_client: vesk.Client, model_db: redis.Redis, limit: vesk.Limit, model: Callable[[int, int], Model],
    clocks: Callable[[], Iterator[int]],
) -> None:  # fmt: skip
    model_db.flushall()
    reference = model(LIMIT, WINDOW)
    times = list(clocks())
    # Each admitted request counts in the later of its own window and the stored state's,
    # which is the latest window any admitted request has read.
    per_window: dict[int, int] = {}
    latest = None
    for now in times:
        reply = policy_reply(model_client, [limit], HIT, now)
        assert reply == expected_reply([reference], HIT, now, 1)
        if reply[0]:
            latest = max(now // WINDOW, latest if latest is not None else now // WINDOW)
            per_window[latest] = per_window.get(latest, 0) + 1
    assert all(count <= LIMIT for count in per_window.values()), per_window
    assert sum(per_window.values()) <= most_admitted(type(limit), times), per_window
