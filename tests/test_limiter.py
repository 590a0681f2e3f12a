"""The Limiter as users meet it: policies, decisions and headers, rate strings, idempotent
hits, failure policies, the local block cache, key naming and exact counts under threads."""

from __future__ import annotations

import math
import multiprocessing
import re
import threading
from collections.abc import Iterator

import pytest
import redis

import vesk
from support import RedisServer
from support.front_ends import FRONT_ENDS, AnyClient, AnyLimiter, make_limiter, open_client

WINDOW = 60.0


@pytest.fixture(params=FRONT_ENDS)
def front_end(request: pytest.FixtureRequest) -> str:
    """vesk.Limiter, or vesk.asyncio.Limiter (on either loop) behind the same blocking face."""
    return request.param


@pytest.fixture
def client(front_end: str, redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[AnyClient]:
    with open_client(front_end, port=redis_server.port) as client:
        yield client


@pytest.fixture
def limiter(client: AnyClient) -> AnyLimiter:
    return make_limiter(client, prefix="test:")


# -- rate strings -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("10/second", [(10, 1)]),
        ("100 per minute", [(100, 60)]),
        ("5000/hour; 100/minute", [(5000, 3600), (100, 60)]),
        ("20 per 5 minutes, 1/day", [(20, 300), (1, 86400)]),
        (" 3 / 2 h ", [(3, 7200)]),
    ],
)
def test_rate_strings_parse_into_limits(text: str, expected: list[tuple[int, int]]) -> None:
    assert [(limit.limit, limit.window) for limit in vesk.parse(text)] == expected
    assert all(isinstance(limit, vesk.SlidingWindow) for limit in vesk.parse(text, "sliding"))


@pytest.mark.parametrize(
    ("text", "named"),
    [
        ("10/fortnight", "fortnight"),
        ("ten per minute", "ten per minute"),
        ("10/second; oops", "oops"),
        ("0/second", "0/second"),
        ("", "empty"),
        ("\uff11/minute", "\uff11/minute"),  # a fullwidth digit
        ("\u0663/second", "\u0663/second"),  # an Arabic-Indic digit
        ("10/\uff11 minutes", "\uff11 minutes"),
        ("9" * 5000 + "/second", "9" * 5000 + "/second"),
        (f"{2**53 + 1}/second", f"'{2**53 + 1}/second'"),
    ],
)
def test_bad_rate_strings_name_the_bad_part(text: str, named: str) -> None:
    with pytest.raises(ValueError, match=re.escape(named)):
        vesk.parse(text)


@pytest.mark.parametrize(
    "make",
    [
        lambda: vesk.FixedWindow(2**53 + 1, 60),
        lambda: vesk.SlidingWindow(2**51, 60),
        lambda: vesk.SlidingLog(2**51, 60),
        lambda: vesk.TokenBucket(2**51, 1, 60),
        lambda: vesk.GCRA(2**51, 60),
        lambda: vesk.GCRA(10, 60, burst=2**51),
        lambda: vesk.Concurrency(2**51, 60),
    ],
)
def test_amounts_the_server_cannot_count_exactly_are_refused(make) -> None:
    with pytest.raises(ValueError, match=r"below 2\*\*51"):
        make()
    assert vesk.FixedWindow(2**51 - 1, 60).limit == 2**51 - 1


@pytest.mark.parametrize("name", ["\u00e9t\u00e9", "caf\u00e9/minute", "tab\there", "new\nline", ""])
def test_limit_names_are_printable_ascii_for_headers(name: str) -> None:
    with pytest.raises(ValueError, match="printable ASCII"):
        vesk.FixedWindow(10, 60, name=name)


@pytest.mark.parametrize(
    ("limit", "label", "key_id"),
    [
        (vesk.SlidingLog(5, 10), "5 per 10 s (sliding log)", "log:5:10000000:0"),
        (vesk.FixedWindow(100, 60), "100 per minute (fixed window)", "fixed:100:60000000:0"),
        (vesk.FixedWindow(3, 11 * 86400, spread=True), "3 per 11 days (fixed window, spread)", "fixed:3:950400000000:1"),
        (vesk.SlidingWindow(2, 0.25), "2 per 0.25 s (sliding window)", "sliding:2:250000:0"),
        (vesk.TokenBucket(50, 10, 1), "10 per second, bursts of 50 (token bucket)", "bucket:50:10:1000000"),
        (vesk.GCRA(1, 7200), "1 per 2 h, bursts of 1 (GCRA)", "gcra:1:7200000000:1"),
        (vesk.Concurrency(8, 30), "8 in flight, leases of 30 s (concurrency)", "concurrency:8:30000000:0"),
        (vesk.FixedWindow(5, 10, name="login"), "login", "fixed:5:10000000:0"),
    ],
)
def test_an_unnamed_limit_is_labelled_in_words_and_its_state_keeps_its_name(
    limit: vesk.Limit, label: str, key_id: str
) -> None:
    assert limit.label == label
    # key_id names the state stored in Redis: it must never change.
    assert limit.key_id == key_id


# -- decisions and headers ------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "quoted"),
    [('per "user"', r'"per \"user\""'), ("a\\b", r'"a\\b"'), ('\\"', r'"\\\""'), ("plain", '"plain"')],
)
def test_a_name_is_a_structured_field_string_in_the_headers(name: str, quoted: str) -> None:
    limit = vesk.FixedWindow(5, 60, name=name)
    decision = vesk.Decision(True, 5, 4, 60.0, 0.0, None, (vesk.LimitState(limit, True, 5, 4, 59.5, 0.0),))
    assert decision.headers() == {"RateLimit-Policy": f"{quoted};q=5;w=60", "RateLimit": f"{quoted};r=4;t=60"}


def test_denied_decision_names_the_limit_and_headers_follow_the_draft(limiter: vesk.Limiter) -> None:
    per_second = vesk.FixedWindow(100, 1, name="burst")
    per_minute = vesk.FixedWindow(2, WINDOW, name="sustained")

    first = limiter.hit("alice", per_second, per_minute)
    assert first.allowed and first.limit == 2 and first.remaining == 1 and first.denied_by is None
    assert first.headers() == {
        "RateLimit-Policy": '"burst";q=100;w=1, "sustained";q=2;w=60',
        "RateLimit": f'"sustained";r=1;t={math.ceil(first.reset_after)}',
    }
    limiter.hit("alice", per_second, per_minute)
    denied = limiter.hit("alice", per_second, per_minute)

    assert not denied and denied.denied_by == per_minute and denied.remaining == 0
    assert 0 < denied.retry_after <= WINDOW
    headers = denied.headers()
    assert headers["Retry-After"] == str(math.ceil(denied.retry_after))
    assert headers["RateLimit"].startswith('"sustained";r=0;')
    assert denied.headers(legacy=True) == {
        "X-RateLimit-Limit": "2",
        "X-RateLimit-Remaining": "0",
        "X-RateLimit-Reset": str(math.ceil(denied.reset_after)),
        "Retry-After": str(math.ceil(denied.retry_after)),
    }


def test_denied_request_charges_no_limit_of_the_policy(limiter: vesk.Limiter) -> None:
    roomy = vesk.FixedWindow(10, WINDOW)
    tight = vesk.FixedWindow(1, WINDOW)
    assert limiter.hit("bob", roomy, tight)
    assert not limiter.hit("bob", roomy, tight, cost=1)
    assert limiter.peek("bob", roomy).remaining == 9


def test_retry_after_is_never_optimistic(client: vesk.Client) -> None:
    now = [1_765_000_000_000_000]
    limiter = make_limiter(client, prefix="test:", clock=lambda: now[0])
    limit = vesk.FixedWindow(1, 2.5)
    assert limiter.hit("carol", limit)
    denied = limiter.hit("carol", limit)
    now[0] += round(denied.retry_after * 1_000_000)
    assert limiter.hit("carol", limit), "a request made when retry_after says was refused"


def test_reset_and_refund_report_the_state_afterwards(limiter: vesk.Limiter) -> None:
    limit = vesk.FixedWindow(5, WINDOW)
    limiter.hit("dave", limit, cost=4)
    assert limiter.refund("dave", limit, cost=3).remaining == 4
    assert limiter.refund("dave", limit, cost=5).remaining == 5  # never beyond the full quota
    limiter.hit("dave", limit, cost=5)
    assert limiter.reset("dave", limit).remaining == 5


def test_repeated_hit_with_one_request_id_is_charged_once(limiter: vesk.Limiter) -> None:
    limit = vesk.FixedWindow(3, WINDOW)
    first = limiter.hit("erin", limit, request_id="req-1")
    again = limiter.hit("erin", limit, request_id="req-1")
    assert (again.allowed, again.remaining) == (first.allowed, first.remaining) == (True, 2)
    assert limiter.peek("erin", limit).remaining == 2
    assert limiter.hit("erin", limit, request_id="req-2").remaining == 1


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda limiter, limit: limiter.hit("x", limit, cost=6), "exceeds"),
        (lambda limiter, limit: limiter.hit("x", limit, cost=0), "at least 1"),
        (lambda limiter, limit: limiter.hit("x"), "at least one limit"),
        (lambda limiter, limit: limiter.hit("x", limit, limit), "once"),
        (lambda limiter, limit: limiter.hit("x", *[vesk.FixedWindow(5, 1 + i) for i in range(513)]), "at most 512"),
    ],
)
def test_bad_requests_are_refused_before_reaching_redis(limiter: vesk.Limiter, client: vesk.Client, call, message) -> None:
    calls_before = client.stats().calls
    with pytest.raises(ValueError, match=message):
        call(limiter, vesk.FixedWindow(5, WINDOW))
    assert client.stats().calls == calls_before


# -- keys -----------------------------------------------------------------------------


def test_server_sees_only_hashed_identities_under_the_prefix_and_every_key_expires(
    limiter: vesk.Limiter, redis_db: redis.Redis
) -> None:
    limiter.hit("user:secret-name", vesk.FixedWindow(5, WINDOW), vesk.FixedWindow(50, 3600))
    limiter.hit("user:secret-name", vesk.FixedWindow(5, WINDOW), request_id="r")
    keys = redis_db.keys()
    assert len(keys) == 4  # two limits' states, a remembered decision and its policy's generation
    tags = set()
    for key in keys:
        match = re.fullmatch(rb"test:\{([0-9a-f]{16})\}[0-9a-f]{64}", key)
        assert match, key
        tags.add(match[1])
        assert redis_db.pttl(key) > 0
    assert len(tags) == 1, "keys of one identity must share one hash tag"
    assert b"secret" not in b"".join(keys)


def test_default_clock_is_the_servers(limiter: vesk.Limiter, redis_db: redis.Redis) -> None:
    decision = limiter.hit("frank", vesk.FixedWindow(5, 10))
    seconds, microseconds = redis_db.time()
    now_us = seconds * 1_000_000 + microseconds
    window_end_us = (now_us // 10_000_000 + 1) * 10_000_000
    assert abs(decision.reset_after - (window_end_us - now_us) / 1_000_000) < 1.0


# -- leases (sync; the asyncio ones are in test_vesk_asyncio.py) ------------------------


class Boom(Exception):
    pass


def test_lease_holds_slots_for_the_block_and_releases_them_however_it_ends(
    redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    slots = vesk.Concurrency(2, 600)
    roomy = vesk.FixedWindow(100, 600)
    with vesk.Client(port=redis_server.port) as client:
        limiter = vesk.Limiter(client, prefix="test:")

        def free() -> int:
            return limiter.peek("u", slots, roomy).states[0].remaining

        with limiter.lease("u", slots, roomy) as first:
            assert first.allowed and first.lease is not None
            assert free() == 1
            with pytest.raises(Boom):
                with limiter.lease("u", slots, roomy) as second:
                    assert second.allowed and free() == 0
                    with limiter.lease("u", slots, roomy) as third:
                        assert not third.allowed and third.lease is None
                    assert free() == 0  # a denied lease gives nothing back
                    raise Boom
            assert free() == 1
        assert free() == 2

        with pytest.raises(ValueError, match="a lease needs a Concurrency limit"):
            with limiter.lease("u", roomy):
                pass


@pytest.mark.parametrize("on_error", ["raise", "allow", "deny"])
def test_lease_when_redis_is_down_follows_the_failure_policy(private_redis: RedisServer, on_error) -> None:
    slots = vesk.Concurrency(2, 600)
    with vesk.Client(port=private_redis.port, socket_timeout=0.2, retry_attempts=1) as client:
        limiter = vesk.Limiter(client, on_error=on_error)
        private_redis.stop()
        if on_error == "raise":
            with pytest.raises(vesk.ConnectionError):
                with limiter.lease("u", slots):
                    pass
            return
        with limiter.lease("u", slots) as decision:
            calls = client.stats().calls
        assert client.stats().calls == calls  # leaving the block asked nothing of the server that is gone
    assert (decision.allowed, decision.fallback) == ((True, "open") if on_error == "allow" else (False, "closed"))


# -- when Redis fails -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("on_error", "allowed", "fallback"), [("allow", True, "open"), ("deny", False, "closed")]
)
def test_failure_policy_decides_when_redis_is_down(
    front_end: str, private_redis: RedisServer, on_error, allowed: bool, fallback: str
) -> None:
    with open_client(front_end, port=private_redis.port, socket_timeout=0.2, retry_attempts=1) as client:
        limiter = make_limiter(client, on_error=on_error)
        private_redis.stop()
        decision = limiter.hit("gina", vesk.FixedWindow(5, WINDOW))
    assert (decision.allowed, decision.fallback) == (allowed, fallback)
    assert isinstance(decision.error, vesk.ConnectionError)
    assert ("Retry-After" in decision.headers()) is not allowed


def test_failure_is_raised_by_default(front_end: str, private_redis: RedisServer) -> None:
    with open_client(front_end, port=private_redis.port, socket_timeout=0.2, retry_attempts=1) as client:
        limiter = make_limiter(client)
        private_redis.stop()
        with pytest.raises(vesk.ConnectionError):
            limiter.hit("hank", vesk.FixedWindow(5, WINDOW))


def test_block_cache_answers_a_blocked_identity_locally_until_retry_after(client: vesk.Client) -> None:
    # A clock standing at a window's start: both hits fall in one window.
    now = [1_765_000_020_000_000]
    limiter = make_limiter(client, prefix="test:", block_cache=True, clock=lambda: now[0])
    limit = vesk.FixedWindow(1, 0.3)
    limiter.hit("ivy", limit)
    denied = limiter.hit("ivy", limit)
    assert not denied and denied.fallback is None and denied.retry_after == 0.3
    calls = client.stats().calls
    cached = limiter.hit("ivy", limit)
    assert not cached and cached.fallback == "cached" and cached.retry_after <= denied.retry_after
    assert client.stats().calls == calls, "a cached block still asked Redis"
    now[0] += 300_000
    assert limiter.hit("ivy", limit), "the cache held a block longer than its retry_after"
    assert client.stats().calls == calls + 1


# -- exact counts under concurrency ---------------------------------------------------

THREADS, ATTEMPTS, BOUND = 8, 25, 60


def _hammer(port: int, admitted: multiprocessing.Queue) -> None:
    with vesk.Client(port=port, max_connections=THREADS) as client:
        limiter = vesk.Limiter(client, prefix="test:")
        limit = vesk.FixedWindow(BOUND, 3600)
        counts: list[int] = []

        def attempts() -> None:
            counts.append(sum(bool(limiter.hit("shared", limit)) for _ in range(ATTEMPTS)))

        threads = [threading.Thread(target=attempts) for _ in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        admitted.put(sum(counts))


def test_threads_in_two_processes_admit_exactly_the_bound(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    context = multiprocessing.get_context("spawn")
    admitted: multiprocessing.Queue = context.Queue()
    processes = [context.Process(target=_hammer, args=(redis_server.port, admitted)) for _ in range(2)]
    for process in processes:
        process.start()
    totals = [admitted.get(timeout=60) for _ in processes]
    for process in processes:
        process.join(timeout=10)
    assert 2 * THREADS * ATTEMPTS > BOUND
    assert sum(totals) == BOUND
