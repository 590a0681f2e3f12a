"""eval_script: keys hashed into server names, and the reload when the server lost the script."""

from __future__ import annotations

import hashlib
import re

import pytest
import redis
from _vesk_core import RedisClient
from support import FakeRedis, RedisServer, resp
from support.engine_log import log_entries

HEX_DIGEST = re.compile(r"[0-9a-f]{64}")

# Stores i under KEYS[i], so the server shows which name each key became.
STORE_SCRIPT = "for i, key in ipairs(KEYS) do redis.call('SET', key, i) end return #KEYS"
STORE_SHA = hashlib.sha1(STORE_SCRIPT.encode()).hexdigest()
NOSCRIPT_REPLY = resp.error("NOSCRIPT No matching script. Please use EVAL.")

TRICKY_KEYS = [
    "user:42",
    b"\x00\xff binary",
    "",
    hashlib.sha256(b"x").hexdigest(),  # already looks like a digest: hashed all the same
    "Key",
    "key",
    "ключ",
]


def hashed(key: str | bytes, prefix: str = "") -> bytes:
    data = key.encode() if isinstance(key, str) else key
    return prefix.encode() + hashlib.sha256(data).hexdigest().encode()


def noscript_warnings(path: str) -> int:
    return log_entries(path).count(("warning", "NOSCRIPT received, re-loading script..."))


@pytest.fixture
def client(redis_server: RedisServer, redis_db: redis.Redis, log_file: str) -> RedisClient:
    return RedisClient(port=redis_server.port, pool_size=2, timeout_ms=2000, log_file=log_file)


def fake_client(fake: FakeRedis, log_file: str) -> RedisClient:
    return RedisClient(port=fake.port, pool_size=1, timeout_ms=2000, log_file=log_file)


def sent_commands(fake: FakeRedis) -> list[list[bytes]]:
    return [command for _, command in fake.all_commands()]


# -- key hashing ---------------------------------------------------------------------


@pytest.mark.parametrize("prefix", [None, "", "rl:", "прф {x}:"], ids=["omitted", "empty", "ascii", "utf8"])
def test_keys_reach_the_server_as_prefix_plus_sha256_hex(
    client: RedisClient, redis_db: redis.Redis, prefix: str | None
) -> None:
    options = {} if prefix is None else {"key_prefix": prefix}

    result = client.eval_script(
        script_sha=STORE_SHA, script_content=STORE_SCRIPT, keys=TRICKY_KEYS, args=[], **options
    )

    assert result == [len(TRICKY_KEYS)]
    expected = [hashed(key, prefix or "") for key in TRICKY_KEYS]
    # Position i holds i: every key kept its place and its own name.
    assert redis_db.mget(expected) == [str(i).encode() for i in range(1, len(TRICKY_KEYS) + 1)]
    assert redis_db.dbsize() == len(TRICKY_KEYS)
    if not prefix:
        assert all(HEX_DIGEST.fullmatch(name.decode()) for name in redis_db.keys())


def test_key_digest_matches_hashlib_for_every_length_up_to_300(client: RedisClient, redis_db: redis.Redis) -> None:
    # Every byte value appears, and lengths cross the 55/56/64-byte padding edges many times.
    keys = [bytes((length * 31 + i * 7) % 256 for i in range(length)) for length in range(301)]

    assert client.eval_script(STORE_SHA, STORE_SCRIPT, keys, []) == [301]

    assert redis_db.mget([hashed(key) for key in keys]) == [str(i).encode() for i in range(1, 302)]


def test_command_carries_hashed_keys_and_args_in_order(fake_redis: FakeRedis, log_file: str) -> None:
    fake_redis.set_handler(lambda command, conn: resp.integer(3))
    client = fake_client(fake_redis, log_file)

    assert client.eval_script(STORE_SHA, STORE_SCRIPT, ["b", "a"], [5, -1], key_prefix="rl:") == [3]
    assert client.eval_script(STORE_SHA, STORE_SCRIPT, [], [5, -1]) == [3]

    assert sent_commands(fake_redis) == [
        [b"EVALSHA", STORE_SHA.encode(), b"2", hashed("b", "rl:"), hashed("a", "rl:"), b"5", b"-1"],
        [b"EVALSHA", STORE_SHA.encode(), b"0", b"5", b"-1"],
    ]


# -- reload on NOSCRIPT ------------------------------------------------------------------


def test_lost_script_is_loaded_once_and_run_again(
    client: RedisClient, redis_server: RedisServer, redis_db: redis.Redis, log_file: str
) -> None:
    assert client.load_script(STORE_SCRIPT) == STORE_SHA
    assert client.eval_script(STORE_SHA, STORE_SCRIPT, ["warm"], []) == [1]
    redis_db.script_flush()
    redis_db.flushall()
    loads, runs = redis_server.script_load_count(), redis_server.command_calls("evalsha")
    logged = len(log_entries(log_file))

    assert client.eval_script(STORE_SHA, STORE_SCRIPT, ["a", "b"], [9]) == [2]

    assert redis_server.script_load_count() - loads == 1
    assert redis_server.command_calls("evalsha") - runs == 3 + 1
    assert redis_db.mget([hashed("a"), hashed("b")]) == [b"1", b"2"]
    assert log_entries(log_file)[logged:] == [
        ("debug", f"eval_sha: keys=2, args=1, sha={STORE_SHA}"),
        ("warning", "Attempt 1/3 failed: NOSCRIPT. Retrying in 50ms..."),
        ("warning", "Attempt 2/3 failed: NOSCRIPT. Retrying in 100ms..."),
        ("error", "All 3 attempts failed. Final error: NOSCRIPT"),
        ("warning", "NOSCRIPT received, re-loading script..."),
        ("debug", f"load_script: content_len={len(STORE_SCRIPT)}"),
        ("debug", f"load_script: Cached successfully. SHA={STORE_SHA}"),
        ("debug", f"eval_sha: keys=2, args=1, sha={STORE_SHA}"),
    ]


def test_digest_of_another_text_still_fails_with_noscript_after_one_load(
    client: RedisClient, redis_server: RedisServer, redis_db: redis.Redis, log_file: str
) -> None:
    wrong_sha = hashlib.sha1(b"return 'some other script'").hexdigest()

    with pytest.raises(RuntimeError) as failure:
        client.eval_script(wrong_sha, STORE_SCRIPT, ["a"], [])

    assert str(failure.value) == "NOSCRIPT"
    assert redis_server.script_load_count() == 1
    # The run after the load uses the caller's digest, with its own three attempts.
    assert redis_server.command_calls("evalsha") == 3 + 3
    assert redis_db.script_exists(STORE_SHA, wrong_sha) == [True, False]
    assert noscript_warnings(log_file) == 1


def test_lua_error_passes_through_without_a_load(
    client: RedisClient, redis_server: RedisServer, redis_db: redis.Redis, log_file: str
) -> None:
    script = "return redis.call('INCR', KEYS[1])"
    sha = redis_db.script_load(script)
    redis_db.rpush(hashed("counter", "rl:"), b"not a number")
    loads = redis_server.script_load_count()

    with pytest.raises(RuntimeError) as through_script:
        client.eval_script(sha, script, ["counter"], [], key_prefix="rl:")
    with pytest.raises(RuntimeError) as through_sha:
        client.eval_sha(sha, [hashed("counter", "rl:")], [])

    assert str(through_script.value) == str(through_sha.value)
    assert str(through_script.value).startswith("Lua error: WRONGTYPE ")
    assert redis_server.script_load_count() == loads
    assert noscript_warnings(log_file) == 0


def test_failed_load_ends_the_call_without_another_run(fake_redis: FakeRedis, log_file: str) -> None:
    load_error = "ERR Error compiling script (new function): user_script:1: boom"

    def server(command: list[bytes], conn: object) -> bytes:
        return NOSCRIPT_REPLY if command[0] == b"EVALSHA" else resp.error(load_error)

    fake_redis.set_handler(server)
    client = fake_client(fake_redis, log_file)

    with pytest.raises(RuntimeError) as failure:
        client.eval_script(STORE_SHA, STORE_SCRIPT, [], [])

    assert str(failure.value) == f"SCRIPT LOAD error: {load_error}"
    assert [command[0] for command in sent_commands(fake_redis)] == [b"EVALSHA"] * 3 + [b"SCRIPT"]
    assert sent_commands(fake_redis)[3] == [b"SCRIPT", b"LOAD", STORE_SCRIPT.encode()]
    assert noscript_warnings(log_file) == 1
