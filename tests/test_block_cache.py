"""The block cache answers only for requests Redis would deny too: no cheaper request, no
retried request id, no longer than min(retry_after, block_cache_ttl) on the limiter's clock,
and never after a reset or refund of one of the policy's limits."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import pytest
import redis

import vesk
from support import RedisServer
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
def test_a_block_answers_only_requests_at_least_as_costly(
    cached: AnyLimiter, limit: vesk.Limit, admitted: int, denied: int
) -> None:
    assert cached.hit("u", limit, cost=admitted)
    first = cached.hit("u", limit, cost=denied)
    assert not first and first.fallback is None
    assert cached.hit("u", limit, cost=denied + 1).fallback == "cached"
    cheaper = cached.hit("u", limit, cost=1)
    assert cheaper.allowed and cheaper.fallback is None


def test_a_retried_request_id_gets_its_remembered_decision(cached: AnyLimiter) -> None:
    limit = vesk.FixedWindow(1, 60)
    assert cached.hit("u", limit, request_id="first")
    assert not cached.hit("u", limit)
    assert cached.hit("u", limit).fallback == "cached"
    retried = cached.hit("u", limit, request_id="first")
    assert retried.allowed and retried.fallback is None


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
