"""The connection pool seen from outside: which connection each attempt borrows, and how broken
connections are replaced so that the pool keeps its size."""

from __future__ import annotations

import time
from collections.abc import Callable

import pytest
from _vesk_core import RedisClient
from support import CLOSE, FakeRedis, Partial, RedisServer, resp
from support.engine_log import log_entries
from support.fake_redis import assert_pool_is_full

PING = [b"PING"]


def levels(log_file: str) -> list[str]:
    return [level for level, _ in log_entries(log_file)]


def connections_used(fake: FakeRedis, since: int = 0) -> list[int]:
    return [index for index, _ in fake.all_commands()[since:]]


def wait_until(condition: Callable[[], bool], timeout: float = 3.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.01)


def test_connections_are_lent_in_rotation(fake_redis: FakeRedis, log_file: str) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=3, log_file=log_file)
    for _ in range(6):
        assert client.ping() == "PONG"
    assert connections_used(fake_redis) == [0, 1, 2, 0, 1, 2]


def test_retry_borrows_the_next_connection(fake_redis: FakeRedis, log_file: str) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=3, log_file=log_file)
    fake_redis.queue(CLOSE)
    assert client.ping() == "PONG"
    assert fake_redis.all_commands() == [(0, PING), (1, PING)]
    # The broken first connection went to the back and is reopened when its turn comes.
    assert client.ping() == "PONG"
    assert client.ping() == "PONG"
    assert connections_used(fake_redis, 2) == [2, 3]
    assert_pool_is_full(client, fake_redis, 3)


def test_single_connection_pool_retries_on_its_reopened_connection(fake_redis: FakeRedis, log_file: str) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=1, log_file=log_file)
    fake_redis.queue(CLOSE)
    assert client.ping() == "PONG"
    assert fake_redis.all_commands() == [(0, PING), (1, PING)]
    assert levels(log_file).count("warning") == 1
    assert_pool_is_full(client, fake_redis, 1)


@pytest.mark.parametrize(
    ("first_reply", "server_hangs_up"),
    [
        pytest.param(Partial(resp.simple("PONG")), True, id="server closed it after replying"),
        pytest.param(resp.simple("PONG") + resp.simple("UNASKED"), False, id="unasked reply buffered"),
    ],
)
def test_connection_spoiled_while_idle_is_reopened_before_lending(
    first_reply, server_hangs_up: bool, fake_redis: FakeRedis, log_file: str
) -> None:
    client = RedisClient(port=fake_redis.port, pool_size=1, log_file=log_file)
    fake_redis.queue(first_reply)
    assert client.ping() == "PONG"
    if server_hangs_up:
        fake_redis.wait_for(lambda: fake_redis.connections[0].closed)
    assert client.ping() == "PONG"
    # The second ping went out on a fresh connection at once: no failed attempt, no retry.
    assert fake_redis.all_commands() == [(0, PING), (1, PING)]
    assert "warning" not in levels(log_file)
    assert_pool_is_full(client, fake_redis, 1)


@pytest.mark.slow
def test_failed_reopen_fails_the_attempt_and_keeps_the_pool_size(
    private_redis: RedisServer, log_file: str
) -> None:
    client = RedisClient(port=private_redis.port, pool_size=2, log_file=log_file)
    private_redis.stop()
    with pytest.raises(RuntimeError) as caught:
        client.ping()
    assert str(caught.value) == "Redis Connection Failed: Connection refused"

    private_redis.start()
    assert client.ping() == "PONG"
    assert client.ping() == "PONG"
    wait_until(lambda: len(private_redis.client_list()) == 2)
