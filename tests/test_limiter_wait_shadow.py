"""Waiting for capacity (Limiter.wait) and shadow mode (Limiter(shadow=True)), on every front end."""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import Iterator

import pytest
import redis

import vesk
import vesk.asyncio
from support import RedisServer
from support.front_ends import FRONT_ENDS, AnyClient, AnyLimiter, make_limiter, open_client
from support.policy import START_US
from vesk.metrics import outcome_of


@pytest.fixture(params=FRONT_ENDS)
def client(request: pytest.FixtureRequest, redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[AnyClient]:
    with open_client(request.param, port=redis_server.port) as opened:
        yield opened


def test_wait_returns_at_once_when_admitted(client: AnyClient) -> None:
    decision = make_limiter(client).wait("u", vesk.FixedWindow(2, 60))
    assert decision.allowed and decision.remaining == 1


def test_wait_waits_for_the_next_window(client: AnyClient) -> None:
    rate = vesk.GCRA(1, 0.2)  # one per 0.2 s
    limiter = make_limiter(client)
    assert limiter.hit("u", rate)
    started = time.monotonic()
    decision = limiter.wait("u", rate)
    assert decision.allowed
    # Redis admits the second request no earlier than its emission interval after the first.
    assert time.monotonic() - started >= 0.15


def test_wait_gives_up_with_the_last_denial_when_the_timeout_would_pass(client: AnyClient) -> None:
    rate = vesk.FixedWindow(1, 60)
    # A clock standing still, 20 s before its window ends: on the server's, the hit could fall
    # in a window's last moments, and the next window come within the timeout.
    limiter = make_limiter(client, clock=lambda: START_US)
    assert limiter.hit("u", rate)
    with pytest.raises(vesk.RateLimitExceeded) as raised:
        limiter.wait("u", rate, timeout=0.05)
    assert not raised.value.decision.allowed and raised.value.decision.retry_after == 20
    assert limiter.peek("u", rate).remaining == 0  # the denied tries charged nothing


@pytest.mark.parametrize(("timeout", "error"), [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_bad_timeouts_are_refused(client: AnyClient, timeout: object, error: type[Exception]) -> None:
    with pytest.raises(error, match="timeout"):
        make_limiter(client).wait("u", vesk.FixedWindow(1, 60), timeout=timeout)  # type: ignore[arg-type]


RATE, WORKERS, EACH = 20, 4, 5  # 20 admissions at 20 per second, shared by 4 workers


def assert_paced(admitted: list[float], burst: int) -> None:
    """No admission early: the k-th comes at least (k - burst + 1) / RATE after the first
    (less a few milliseconds of measurement on this side); and all came."""
    admitted.sort()
    assert len(admitted) == WORKERS * EACH
    for index, moment in enumerate(admitted):
        assert moment - admitted[0] >= (index - burst + 1) / RATE - 0.02, (index, admitted)


def test_workers_sharing_a_limit_are_admitted_at_its_rate(redis_server: RedisServer) -> None:
    gcra = vesk.GCRA(RATE, 1)
    admitted: list[float] = []
    lock = threading.Lock()
    with vesk.Client(port=redis_server.port, max_connections=WORKERS) as client:
        limiter = vesk.Limiter(client)

        def worker() -> None:
            for _ in range(EACH):
                limiter.wait("paid-api", gcra, timeout=30)
                with lock:
                    admitted.append(time.monotonic())

        threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert_paced(admitted, burst=1)


def test_asyncio_tasks_sharing_a_limit_are_admitted_at_its_rate(redis_server: RedisServer) -> None:
    gcra = vesk.GCRA(RATE, 1, burst=2)

    async def main() -> list[float]:
        admitted: list[float] = []
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            limiter = vesk.asyncio.Limiter(client)

            async def worker() -> None:
                for _ in range(EACH):
                    await limiter.wait("paid-api", gcra, timeout=30)
                    admitted.append(time.monotonic())

            await asyncio.gather(*(worker() for _ in range(WORKERS)))
        return admitted

    assert_paced(asyncio.run(main()), burst=2)


# shadow mode


def test_shadow_mode_lets_refusals_through_and_says_so(client: AnyClient) -> None:
    rate = vesk.FixedWindow(2, 60)
    limiter = make_limiter(client, shadow=True)
    decisions = [limiter.hit("u", rate) for _ in range(4)]
    assert all(decisions)
    assert [decision.shadow for decision in decisions] == [False, False, True, True]
    assert [outcome_of(decision) for decision in decisions] == ["allowed", "allowed", "shadow_denied", "shadow_denied"]
    refused = decisions[-1]
    assert refused.denied_by is rate and refused.remaining == 0 and refused.retry_after > 0
    assert "Retry-After" not in refused.headers()
    # The refused hits charged nothing, and an enforcing limiter sees the same state.
    enforcing = make_limiter(client)
    assert enforcing.peek("u", rate).remaining == 0 and not enforcing.peek("u", rate)
    assert limiter.peek("u", rate).shadow


def test_shadow_mode_covers_the_block_cache_and_failures(redis_server: RedisServer) -> None:
    rate = vesk.FixedWindow(1, 60)
    with vesk.Client(port=redis_server.port) as client:
        limiter = vesk.Limiter(client, shadow=True, block_cache=True)
        limiter.hit("u", rate)
        limiter.hit("u", rate)  # denied by Redis: remembered
        cached = limiter.hit("u", rate)
        assert cached.allowed and cached.shadow and cached.fallback == "cached"
        assert [d.shadow for d in limiter.hit_many([("u", 1), ("v", 1)], rate)] == [True, False]
    closed = vesk.Client(port=redis_server.port)
    closed.close()
    failed = vesk.Limiter(closed, on_error="deny", shadow=True).hit("u", rate)
    assert failed.allowed and failed.shadow and failed.fallback == "closed"


def test_shadow_must_be_a_bool(client: AnyClient) -> None:
    with pytest.raises(TypeError, match="shadow must be a bool"):
        make_limiter(client, shadow="yes")
