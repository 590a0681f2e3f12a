"""load_script: the digest it returns, what reaches the server, and what it logs."""

from __future__ import annotations

import hashlib

import pytest
import redis
from _vesk_core import RedisClient
from support import CLOSE, FakeRedis, RedisServer, resp
from support.engine_log import log_entries
from support.values import raw_reply_line

NOT_LUA = "return +"


def problems(path: str) -> list[tuple[str, str]]:
    return [entry for entry in log_entries(path) if entry[0] in ("warning", "error")]


@pytest.fixture
def client(redis_server: RedisServer, redis_db: redis.Redis, log_file: str) -> RedisClient:
    return RedisClient(port=redis_server.port, pool_size=2, timeout_ms=2000, log_file=log_file)


@pytest.mark.parametrize(
    "script, returns",
    [
        ("return 1", 1),
        ("return 'żółw 🐢'", "żółw 🐢".encode()),
        (b"return 'raw bytes'", b"raw bytes"),
    ],
    ids=["ascii", "utf8", "bytes"],
)
def test_digest_names_the_script_and_every_call_loads_it(
    client: RedisClient, redis_server: RedisServer, redis_db: redis.Redis, log_file: str, script, returns
) -> None:
    body = script.encode() if isinstance(script, str) else script
    digest = hashlib.sha1(body).hexdigest()

    assert client.load_script(script) == digest
    assert client.load_script(script) == digest

    # No client-side cache: each call is a SCRIPT LOAD of its own.
    assert redis_server.script_load_count() == 2
    assert redis_db.evalsha(digest, 0) == returns
    debug = [message for level, message in log_entries(log_file) if level == "debug"]
    assert debug == [
        f"load_script: content_len={len(body)}",
        f"load_script: Cached successfully. SHA={digest}",
    ] * 2
    assert problems(log_file) == []


def test_digest_always_names_the_whole_script_even_past_a_nul_byte(
    client: RedisClient, redis_db: redis.Redis, log_file: str
) -> None:
    """A NUL byte is part of the script: the digest is the SHA-1 of every byte, never of a prefix."""
    script = "return 1 --\x00tail"
    whole = script.encode()

    digest = client.load_script(script)

    assert digest == hashlib.sha1(whole).hexdigest()
    assert redis_db.script_exists(digest, hashlib.sha1(b"return 1 --").hexdigest()) == [True, False]
    assert redis_db.evalsha(digest, 0) == 1
    assert ("debug", f"load_script: content_len={len(whole)}") in log_entries(log_file)


def test_script_that_does_not_compile_fails_after_one_load_with_server_text(
    client: RedisClient, redis_server: RedisServer, log_file: str
) -> None:
    reply = raw_reply_line(redis_server.host, redis_server.port, b"SCRIPT", b"LOAD", NOT_LUA.encode())
    assert reply.startswith(b"-ERR ")
    server_text = reply[1:].decode()
    loads_before = redis_server.script_load_count()

    with pytest.raises(RuntimeError) as failure:
        client.load_script(NOT_LUA)

    message = f"SCRIPT LOAD error: {server_text}"
    assert str(failure.value) == message
    assert redis_server.script_load_count() - loads_before == 1
    assert problems(log_file) == []
    debug = [message for level, message in log_entries(log_file) if level == "debug"]
    assert debug == [f"load_script: content_len={len(NOT_LUA)}"]


# -- reply types, through a scripted server --------------------------------------


@pytest.mark.parametrize(
    "reply, digest",
    [
        (resp.bulk("0123456789abcdef0123456789abcdef01234567"), "0123456789abcdef0123456789abcdef01234567"),
        (resp.simple("from-status"), "from-status"),
    ],
    ids=["bulk", "status"],
)
def test_text_reply_is_the_digest(fake_redis: FakeRedis, log_file: str, reply: bytes, digest: str) -> None:
    fake_redis.set_handler(lambda command, conn: reply)
    client = RedisClient(port=fake_redis.port, pool_size=1, timeout_ms=2000, log_file=log_file)

    assert client.load_script(b"return 'x\x00y'") == digest
    assert [command for _, command in fake_redis.all_commands()] == [[b"SCRIPT", b"LOAD", b"return 'x\x00y'"]]


@pytest.mark.parametrize(
    "action, message, attempts",
    [
        (resp.error("ERR custom failure"), "SCRIPT LOAD error: ERR custom failure", 1),
        (resp.integer(7), "Unexpected reply type from SCRIPT LOAD", 1),
        (resp.nil(), "Unexpected reply type from SCRIPT LOAD", 1),
        (resp.array([resp.bulk("abc")]), "Unexpected reply type from SCRIPT LOAD", 1),
        (resp.error("LOADING not yet"), "SCRIPT LOAD error: LOADING not yet", 3),
        (CLOSE, "Redis SCRIPT LOAD command failed (Network error?)", 3),
    ],
    ids=["error", "integer", "nil", "array", "loading", "no-reply"],
)
def test_other_replies_fail_answered_at_once_unanswered_after_three_attempts(
    fake_redis: FakeRedis, log_file: str, action, message: str, attempts: int
) -> None:
    fake_redis.set_handler(lambda command, conn: action)
    client = RedisClient(port=fake_redis.port, pool_size=1, timeout_ms=2000, log_file=log_file)

    with pytest.raises(RuntimeError) as failure:
        client.load_script("return 1")

    assert str(failure.value) == message
    assert [command for _, command in fake_redis.all_commands()] == [[b"SCRIPT", b"LOAD", b"return 1"]] * attempts
    given_up = [("error", f"All 3 attempts failed. Final error: {message}")] if attempts == 3 else []
    assert problems(log_file)[-1:] == given_up
