"""Runs the limiter's policy script directly, for tests that compare its integers with models."""

from __future__ import annotations

from typing import TypeAlias

import redis

import vesk
from vesk._policy_script import policy_script
from vesk.limiter import _compile, script_call

from .local_engine import LocalTarget

PREFIX = "test:rl:"
START_US = 1_765_000_000_000_000  # an epoch time in microseconds (late 2025)

Snapshot: TypeAlias = dict[object, tuple[object, int]]  # key: (DUMP, PTTL in ms)


def stored(db: redis.Redis) -> Snapshot:
    """Every key's serialized value and time-to-live."""
    return {key: (db.dump(key), int(db.pttl(key))) for key in db.keys()}


def unchanged(before: Snapshot, after: Snapshot) -> bool:
    """Same keys and values, and no time-to-live set again (it only runs down)."""
    return before.keys() == after.keys() and all(
        after[key][0] == value and after[key][1] <= ttl for key, (value, ttl) in before.items()
    )


def assert_unchanged(before: Snapshot, after: Snapshot) -> None:
    assert unchanged(before, after), (before, after)


def script_commands(db: redis.Redis) -> dict[str, int]:
    """The commands the server ran since its statistics were reset, by name, leaving out the calls
    that run or load scripts and the statistics' own: what the scripts did."""
    skipped = {"evalsha", "eval", "script|load", "info", "config|resetstat"}
    calls = {name.removeprefix("cmdstat_"): stat["calls"] for name, stat in db.info("commandstats").items()}
    return {name: count for name, count in calls.items() if name not in skipped}


def policy_reply(
    client: vesk.Client | LocalTarget,
    limits: list[vesk.Limit],
    mode: int,
    now_us: int,
    cost: int = 1,
    *,
    identity: bytes = b"identity",
    request: str = "",
    remember: bool = False,
) -> list[int]:
    """The script's raw reply for one operation (modes: 1 hit, 2 peek, 3 reset, 4 refund); on a
    LocalTarget, the local engine's."""
    if isinstance(client, LocalTarget):
        policy = _compile(tuple(limits)).native
        return client.engine.run(policy, mode, identity, cost, request, remember, now_us)
    keys, args = script_call(mode, identity, tuple(limits), cost, request, remember=remember, now_us=now_us)
    script = policy_script(limit.code for limit in limits)
    reply = client.run(script, keys, args, identity=identity, key_prefix=PREFIX)
    assert isinstance(reply, list) and all(isinstance(value, int) for value in reply), reply
    return reply
