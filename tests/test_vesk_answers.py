"""vesk clients (sync, asyncio on both loops, run_many) when an answer cannot be used as it is:
a reply the reader cannot parse ends its call without a resend."""

from __future__ import annotations

from typing import Any

import pytest
import redis
from support import FakeConnection, FakeRedis, RedisServer, resp
from support.fake_redis import Action
from support.front_ends import FRONT_ENDS, SYNC, AnyClient, open_client

import vesk

# Counts its runs under KEYS[1]; answers ARGV[1] as a number, or a list nested DEPTH deep for "deep".
DEPTH = 16
NESTED = vesk.Script(
    "redis.call('INCR', KEYS[1]) if ARGV[1] == 'deep' then return "
    + "{" * DEPTH + "1" + "}" * DEPTH
    + " end return tonumber(ARGV[1])"
)  # fmt: skip
RUNS_KEY = "runs"
# Not a RESP type byte in any protocol version.
UNREADABLE = b"@not a reply\r\n"
WAYS = ("run", "run_many")


def nested(depth: int) -> Any:
    value: Any = 1
    for _ in range(depth):
        value = [value]
    return value


def evalshas(fake: FakeRedis) -> list[list[bytes]]:
    return [command for _, command in fake.all_commands() if command[0] == b"EVALSHA"]


def workers(front_end: str) -> dict[str, int]:
    """One worker thread for an asyncio client: one connection, so a reopen shows."""
    return {} if front_end == SYNC else {"workers": 1}


def outcomes(client: AnyClient, way: str, values: list[str]) -> list[Any]:
    """One outcome per value, as run_many gives them; `run` makes one call per value."""
    calls = [([RUNS_KEY], [value]) for value in values]
    if way == "run_many":
        return client.run_many(NESTED, calls)
    results: list[Any] = []
    for keys, args in calls:
        try:
            results.append(client.run(NESTED, keys, args))
        except vesk.VeskError as failure:
            results.append(failure)
    return results


# -- a reply the reader cannot parse ----------------------------------------------------


def ten_times_or_unreadable(command: list[bytes], conn: FakeConnection) -> Action | None:
    """EVALSHA answers 10 x ARGV[1], or bytes no reader can parse for ARGV[1] == "bad"."""
    if command[0] != b"EVALSHA":
        return None
    value = command[3 + int(command[2])]
    return UNREADABLE if value == b"bad" else resp.integer(10 * int(value))


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_an_unreadable_reply_ends_its_call_unsent_again_and_the_connection_is_reopened(
    fake_redis: FakeRedis, front_end: str, way: str
) -> None:
    fake_redis.set_handler(ten_times_or_unreadable)
    values = ["1", "bad", "3"] if way == "run_many" else ["bad"]

    options = {"port": fake_redis.port, "max_connections": 1, "retry_backoff_ms": 0, **workers(front_end)}
    with open_client(front_end, **options) as client:
        results = outcomes(client, way, values)
        after = client.run(NESTED, [RUNS_KEY], [7])

    # The server answered: the command ran, and is never sent again.
    assert [command[-1] for command in evalshas(fake_redis)] == [value.encode() for value in values] + [b"7"]
    failure = results[values.index("bad")]
    assert type(failure) is vesk.ResponseError
    assert str(failure).startswith("Protocol error"), failure
    if way == "run_many":
        # The reader lost its place in the stream: what followed the bad reply cannot be read.
        assert results[0] == 10
        assert type(results[2]) is vesk.ConnectionError
    assert after == 70
    assert len(fake_redis.connections) == 2  # the broken connection was replaced before its next use


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_a_reply_nested_deeper_than_the_reader_takes_runs_the_script_once(
    redis_server: RedisServer, redis_db: redis.Redis, front_end: str, way: str
) -> None:
    values = ["1", "deep", "3"] if way == "run_many" else ["deep"]

    options = {"port": redis_server.port, "max_connections": 1, "retry_backoff_ms": 0, **workers(front_end)}
    with open_client(front_end, **options) as client:
        results = outcomes(client, way, values)
        runs = int(redis_db.get(client.hashed_keys([RUNS_KEY])[0]) or 0)
        after = client.run(NESTED, [RUNS_KEY], [7])

    assert runs == len(values)
    deep = results[values.index("deep")]
    # hiredis before 1.0 refuses nesting deeper than 7; later ones take any depth.
    if isinstance(deep, vesk.VeskError):
        assert type(deep) is vesk.ResponseError
        assert "nested" in str(deep), deep
    else:
        assert deep == nested(DEPTH)
    if way == "run_many":
        assert results[0] == 1
    assert after == 7
