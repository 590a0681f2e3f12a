"""A check costs the server only the commands its algorithm needs: one TIME for the server's clock
whatever the number of limits, the reads of each state, and the writes of an admitted request;
a denied request writes nothing. The table is the guard: a script that grows a command fails
here. Policies whose limits use the same algorithms in the same order share one script."""

from __future__ import annotations

import pytest
import redis

import vesk
from support import RedisServer
from support.policy import script_commands

LONG = 86400 * 365  # no window ends, and no token or lease comes back, within a test

# A policy admitting two hits of cost 1, then the commands of: its first hit (the state is made),
# the second (the state is there), the third (denied).
CASES = {
    "FixedWindow": (
        (vesk.FixedWindow(2, LONG),),
        {"time": 1, "hmget": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hmget": 1, "hincrby": 1},
        {"time": 1, "hmget": 1},
    ),
    "three FixedWindows": (
        (vesk.FixedWindow(2, LONG), vesk.FixedWindow(3, LONG), vesk.FixedWindow(4, LONG)),
        {"time": 1, "hmget": 3, "hset": 3, "pexpire": 3},
        {"time": 1, "hmget": 3, "hincrby": 3},
        {"time": 1, "hmget": 3},
    ),
    "SlidingWindow": (
        (vesk.SlidingWindow(2, LONG),),
        {"time": 1, "hmget": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hmget": 1, "hincrby": 1},
        {"time": 1, "hmget": 1},
    ),
    "SlidingLog": (
        (vesk.SlidingLog(2, LONG),),
        {"time": 1, "zrangebyscore": 1, "zremrangebyscore": 1, "zadd": 1, "pexpire": 1},
        {"time": 1, "zrangebyscore": 1, "zrange": 1, "zremrangebyscore": 1, "zadd": 1, "pexpire": 1},
        # The newest entry, then the wait: the expired and stored entries counted, a binary search.
        {"time": 1, "zrangebyscore": 1, "zrange": 3, "zcount": 1, "zcard": 1},
    ),
    "TokenBucket": (
        (vesk.TokenBucket(2, 1, LONG),),
        {"time": 1, "hmget": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hmget": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hmget": 1},
    ),
    "GCRA": (
        (vesk.GCRA(1, LONG, burst=2),),
        {"time": 1, "hmget": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hmget": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hmget": 1},
    ),
    "Concurrency": (
        (vesk.Concurrency(2, LONG),),
        {"time": 1, "hgetall": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hgetall": 1, "hset": 1, "pexpire": 1},
        {"time": 1, "hgetall": 1},
    ),
}


@pytest.mark.parametrize(("policy", "first", "second", "denied"), CASES.values(), ids=CASES.keys())
def test_a_check_runs_only_the_commands_its_algorithm_needs(
    redis_server: RedisServer, redis_db: redis.Redis, policy: tuple[vesk.Limit, ...],
    first: dict[str, int], second: dict[str, int], denied: dict[str, int],
) -> None:  # fmt: skip
    # One connection: the peek opens it, so no check below sets a connection up.
    with vesk.Client(port=redis_server.port, max_connections=1) as client:
        limiter = vesk.Limiter(client)
        limiter.peek("u", *policy)  # connects and loads the script
        ran = []
        for _ in range(3):
            redis_db.config_resetstat()
            decision = limiter.hit("u", *policy)
            ran.append((decision.allowed, script_commands(redis_db)))
    assert ran == [(True, first), (True, second), (False, denied)]


def test_one_script_per_sequence_of_algorithms_each_loaded_once(
    redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    # The limits' parameters travel in ARGV: the first two policies share a script.
    policies = [
        (vesk.FixedWindow(10, 60), vesk.SlidingWindow(5, 1)),
        (vesk.FixedWindow(20, 3600, spread=True), vesk.SlidingWindow(7, 60)),
        (vesk.SlidingWindow(5, 1), vesk.FixedWindow(10, 60)),
    ]
    with vesk.Client(port=redis_server.port) as client:
        limiter = vesk.Limiter(client)
        for identity in ("a", "b"):
            for policy in policies:
                assert limiter.hit(identity, *policy)
    stats = redis_db.info("commandstats")
    assert (stats["cmdstat_script|load"]["calls"], stats["cmdstat_evalsha"]["calls"]) == (2, 6)
