"""The retry policy (three attempts, 50/100 ms back-off, its log lines) and what ping() makes of replies."""

from __future__ import annotations

import time

import pytest
from _vesk_core import RedisClient
from support import CLOSE, SILENT, FakeRedis, Partial, RedisServer, read_log, resp
from support.engine_log import parse_entries
from support.fake_redis import assert_pool_is_full

NETWORK_FAILURE = "Redis command failed (Network error?)"
EXECUTING = ("debug", "Executing PING command")
PING = [b"PING"]


def entries_after_init(log_file: str) -> list[tuple[str, str]]:
    """(level, message) of every line after the logger's own first line."""
    lines = read_log(log_file)
    assert lines and lines[0].endswith(f"Writing to {log_file}")
    return parse_entries(lines[1:])


@pytest.mark.parametrize(
    "failure",
    [
        pytest.param(CLOSE, id="closed without reply"),
        pytest.param(Partial(b"+PO"), id="cut mid-reply"),
        pytest.param(SILENT, id="no reply within timeout"),
    ],
)
def test_one_failed_attempt_is_retried_after_50ms(failure, fake_redis: FakeRedis, log_file: str) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=3, timeout_ms=100, log_file=log_file)
    fake_redis.queue(failure)
    assert client.ping() == "PONG"
    assert entries_after_init(log_file) == [
        EXECUTING,
        ("warning", f"Attempt 1/3 failed: {NETWORK_FAILURE}. Retrying in 50ms..."),
    ]
    assert fake_redis.all_commands() == [(0, PING), (1, PING)]
    assert_pool_is_full(client, fake_redis, 3)


def test_three_failed_attempts_raise_the_last_error(fake_redis: FakeRedis, log_file: str) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=3, log_file=log_file)
    fake_redis.queue(CLOSE, CLOSE, CLOSE)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        client.ping()
    waited = time.monotonic() - started

    assert str(caught.value) == NETWORK_FAILURE
    assert entries_after_init(log_file) == [
        EXECUTING,
        ("warning", f"Attempt 1/3 failed: {NETWORK_FAILURE}. Retrying in 50ms..."),
        ("warning", f"Attempt 2/3 failed: {NETWORK_FAILURE}. Retrying in 100ms..."),
        ("error", f"All 3 attempts failed. Final error: {NETWORK_FAILURE}"),
    ]
    assert fake_redis.all_commands() == [(0, PING), (1, PING), (2, PING)]
    assert waited >= 0.15  # both back-off sleeps happened; sleeps never end early
    assert_pool_is_full(client, fake_redis, 3)


@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        (resp.simple("PONG"), "PONG"),
        (resp.simple("OK"), "OK"),
        (resp.simple(""), ""),
        (resp.error("ERR something went wrong"), "UNKNOWN"),
        (resp.bulk("PONG"), "UNKNOWN"),
        (resp.nil(), "UNKNOWN"),
        (resp.integer(1), "UNKNOWN"),
        (resp.array([resp.simple("PONG")]), "UNKNOWN"),
    ],
    ids=["pong", "other status", "empty status", "error", "bulk", "nil", "integer", "array"],
)
def test_ping_maps_any_reply_in_one_attempt(reply: bytes, expected: str, fake_redis: FakeRedis, log_file: str) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=2, log_file=log_file)
    fake_redis.queue(reply)
    assert client.ping() == expected
    assert fake_redis.all_commands() == [(0, PING)]
    assert entries_after_init(log_file) == [EXECUTING]


def test_ping_against_a_real_server(redis_server: RedisServer, log_file: str) -> None:
    client = RedisClient(port=redis_server.port, pool_size=2, log_file=log_file)
    assert [client.ping() for _ in range(3)] == ["PONG"] * 3
    assert entries_after_init(log_file) == [EXECUTING] * 3
