"""The block cache answers only what Redis would answer: the same request (identity, policy and
cost) as the denial, its times counted down, while every limit's numbers hold; no retried
request id, no longer than min(retry_after, block_cache_ttl) on the limiter's clock, and never
after an admitted hit, a reset or a refund of one of the policy's limits."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterator

import pytest
import redis

import vesk
from limiter_models import HIT, Model, expected_reply
from limiter_models.fixed_window import FixedWindowModel
from limiter_models.gcra import GCRAModel
from limiter_models.sliding_log import SlidingLogModel
from limiter_models.sliding_window import SlidingWindowModel
from limiter_models.token_bucket import TokenBucketModel
from support import RedisServer
from support import limiter_reference as reference
from support.front_ends import FRONT_ENDS, AnyClient, AnyLimiter, make_limiter, open_client

START_US = 1_765_000_020_000_000  # a minute's start, not an hour's


class Clock:
    def __init__(self) -> None:
        self.now = START_US

    def __call__(self) -> int:
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += round(seconds * 1_000_000)


@pytest.fixture(params=FRONT_ENDS)
def client(request: pytest.FixtureRequest, redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[AnyClient]:
    with open_client(request.param, port=redis_server.port) as client:
        yield client


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def cached(client: AnyClient, clock: Clock) -> AnyLimiter:
    return make_limiter(client, prefix="test:", clock=clock, block_cache=True)


@pytest.mark.parametrize(
    ("limit", "admitted", "denied"),
    [(vesk.TokenBucket(100, 1, 60), 60, 60), (vesk.FixedWindow(5, 60), 3, 4)],
)
def test_a_block_answers_only_requests_of_the_denied_cost_until_one_is_admitted(
    cached: AnyLimiter, limit: vesk.Limit, admitted: int, denied: int
) -> None:
    assert cached.hit("u", limit, cost=admitted)
    first = cached.hit("u", limit, cost=denied)
    assert not first and first.fallback is None
    assert cached.hit("u", limit, cost=denied).fallback == "cached"
    cheaper = cached.hit("u", limit, cost=1)
    assert cheaper.allowed and cheaper.fallback is None
    after = cached.hit("u", limit, cost=denied)  # the admitted hit changed what a denial would say
    assert not after and after.fallback is None and after.remaining == first.remaining - 1
    costlier = cached.hit("u", limit, cost=denied + 1)
    assert not costlier and costlier.fallback is None


def test_a_retried_request_id_gets_its_remembered_decision(cached: AnyLimiter) -> None:
    limit = vesk.FixedWindow(1, 60)
    assert cached.hit("u", limit, request_id="first")
    assert not cached.hit("u", limit)
    assert cached.hit("u", limit).fallback == "cached"
    retried = cached.hit("u", limit, request_id="first")
    assert retried.allowed and retried.fallback is None


def test_a_denial_under_a_request_id_blocks_and_its_retry_is_decided_afresh(cached: AnyLimiter, clock: Clock) -> None:
    limit = vesk.FixedWindow(1, 60)
    assert cached.hit("u", limit)
    assert not cached.hit("u", limit, request_id="second")
    assert cached.hit("u", limit).fallback == "cached"
    clock.advance(60)  # a new window
    retried = cached.hit("u", limit, request_id="second")
    assert retried.allowed and retried.fallback is None
    assert not cached.hit("u", limit)


def test_a_block_lasts_min_of_retry_after_and_its_ttl_on_the_limiters_clock(client: AnyClient, clock: Clock) -> None:
    limiter = make_limiter(client, prefix="test:", clock=clock, block_cache=True, block_cache_ttl=2.0)
    short, long = vesk.FixedWindow(1, 0.5), vesk.FixedWindow(1, 60)
    denials = []
    for limit in (short, long):
        limiter.hit("u", limit)
        denials.append(limiter.hit("u", limit))
    assert not any(denials) and denials[0].retry_after == 0.5 and denials[1].retry_after > 2
    clock.advance(0.4)
    aged = limiter.hit("u", long)
    assert aged.fallback == "cached" and aged.retry_after == pytest.approx(denials[1].retry_after - 0.4)
    clock.advance(0.1)  # the short window has ended: its block with it
    assert limiter.hit("u", short).allowed
    clock.advance(1.5)  # the ttl is over: Redis decides again
    assert limiter.hit("u", long).fallback is None


Reset = Callable[[AnyLimiter, vesk.Limit], object]


@pytest.mark.parametrize(
    "change",
    [
        lambda limiter, limit: limiter.reset("u", limit),
        lambda limiter, limit: limiter.refund("u", limit),
        lambda limiter, limit: limiter.reset("u", vesk.FixedWindow(1, 60, name="same state, another name")),
    ],
    ids=["reset", "refund", "reset-equal-state"],
)
def test_changing_one_limit_forgets_the_blocks_of_every_policy_holding_it(cached: AnyLimiter, change: Reset) -> None:
    tight, roomy = vesk.FixedWindow(1, 60), vesk.FixedWindow(100, 60)
    assert cached.hit("u", tight, roomy)
    assert not cached.hit("u", tight, roomy)
    assert not cached.hit("u", roomy, tight)
    change(cached, tight)
    assert cached.hit("u", tight, roomy).fallback is None
    assert cached.hit("u", roomy, tight).fallback is None


def test_a_reset_elsewhere_is_seen_once_the_ttl_has_run_out(client: AnyClient, clock: Clock) -> None:
    limiter = make_limiter(client, prefix="test:", clock=clock, block_cache=True, block_cache_ttl=0.5)
    elsewhere = make_limiter(client, prefix="test:", clock=clock)
    limit = vesk.FixedWindow(1, 3600)
    limiter.hit("u", limit)
    assert not limiter.hit("u", limit)
    elsewhere.reset("u", limit)
    assert limiter.hit("u", limit).fallback == "cached"
    clock.advance(0.5)
    assert limiter.hit("u", limit).allowed


@pytest.mark.parametrize(("ttl", "error"), [(0, ValueError), (-1.0, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_bad_block_cache_ttls_are_refused(client: AnyClient, ttl: object, error: type[Exception]) -> None:
    with pytest.raises(error, match="block_cache_ttl"):
        make_limiter(client, block_cache=True, block_cache_ttl=ttl)


SECOND = 1_000_000
BUCKET, GCRA = vesk.TokenBucket(10, 1, 1), vesk.GCRA(1, 1, burst=10)
LOG = vesk.SlidingLog(5, 10)
TIGHT, ROOMY = vesk.FixedWindow(3, 60, name="a"), vesk.FixedWindow(10, 60, name="b")
FIXED, SLIDING = vesk.FixedWindow(2, 60), vesk.SlidingWindow(10, 10)
# Each case: its limits, fresh models of them, and steps (microseconds since the last, indices of
# the limits hit, cost). A block comes from the first denial; the later steps ask for other
# costs, and for the same cost as time passes, up to and past when a limit's numbers change.
Step = tuple[int, tuple[int, ...], int]
CachedCase = tuple[tuple[vesk.Limit, ...], Callable[[], list[Model]], list[Step]]
CACHED_CASES: dict[str, CachedCase] = {
    "bucket-costlier": ((BUCKET,), lambda: [TokenBucketModel(10, 1, SECOND)],
                        [(0, (0,), 10), (0, (0,), 1), (300_000, (0,), 5), (200_000, (0,), 1), (499_999, (0,), 1),
                         (1, (0,), 1)]),
    "bucket-refilling": ((BUCKET,), lambda: [TokenBucketModel(10, 1, SECOND)],
                         [(0, (0,), 7), (0, (0,), 5), (500_000, (0,), 5), (499_999, (0,), 5), (1, (0,), 5),
                          (SECOND, (0,), 5)]),
    "gcra-costlier": ((GCRA,), lambda: [GCRAModel(1, SECOND, 10)],
                      [(0, (0,), 10), (0, (0,), 1), (300_000, (0,), 4), (400_000, (0,), 1), (299_999, (0,), 1),
                       (1, (0,), 1)]),
    "gcra-refilling": ((GCRA,), lambda: [GCRAModel(1, SECOND, 10)],
                       [(0, (0,), 6), (0, (0,), 6), (999_999, (0,), 6), (1, (0,), 6), (SECOND, (0,), 6)]),
    "two-windows-denied-by": ((TIGHT, ROOMY), lambda: [FixedWindowModel(3, 60 * SECOND), FixedWindowModel(10, 60 * SECOND)],
                              [(0, (0, 1), 1), (0, (1,), 9), (0, (0, 1), 1), (0, (0, 1), 3), (SECOND, (0, 1), 3),
                               (58 * SECOND, (0, 1), 1), (SECOND - 1, (0, 1), 1), (1, (0, 1), 1)]),
    "log-first-entry-leaves": ((LOG,), lambda: [SlidingLogModel(5, 10 * SECOND)],
                               [(0, (0,), 1), (SECOND, (0,), 3), (0, (0,), 3), (0, (0,), 3), (500_000, (0,), 3),
                                (8_500_000, (0,), 3)]),
    "log-one-more": ((LOG,), lambda: [SlidingLogModel(5, 10 * SECOND)],
                     [(0, (0,), 5), (0, (0,), 1), (5 * SECOND, (0,), 1), (5 * SECOND - 1, (0,), 1), (1, (0,), 1)]),
    "window-beside-a-sliding-window": (
        (FIXED, SLIDING), lambda: [FixedWindowModel(2, 60 * SECOND), SlidingWindowModel(10, 10 * SECOND)],
        [(0, (1,), 3), (0, (0, 1), 2), (0, (0, 1), 1), (0, (0, 1), 1), (SECOND, (0, 1), 1),
         (9 * SECOND + 1, (0, 1), 1)]),
}  # fmt: skip


@pytest.mark.parametrize("case", CACHED_CASES.values(), ids=CACHED_CASES.keys())
def test_a_cached_answer_is_what_redis_answers_then(client: AnyClient, clock: Clock, case: CachedCase) -> None:
    limiter = make_limiter(client, prefix="test:", clock=clock, block_cache=True, block_cache_ttl=3600.0)
    limits, make_models, steps = case
    models = make_models()
    answers = []
    for delay, indices, cost in steps:
        clock.now += delay
        policy = tuple(limits[index] for index in indices)
        answer = limiter.hit("u", *policy, cost=cost)
        expected = reference.decision(policy, expected_reply([models[index] for index in indices], HIT, clock.now, cost))
        assert dataclasses.replace(answer, fallback=None) == expected
        assert answer.headers() == expected.headers()
        answers.append(answer.fallback)
    assert "cached" in answers
