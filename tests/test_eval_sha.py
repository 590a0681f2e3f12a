"""eval_sha: the exact command it sends, how replies become results, and how failures read."""

from __future__ import annotations

import pytest
import redis
from _vesk_core import RedisClient
from support import FakeRedis, RedisServer, read_log, resp
from support.engine_log import log_entries
from support.values import raw_reply_line

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
SHA = "4f1e0c8e2d5b7a9c3e6f1a2b4c5d6e7f8091a2b3"
ODD_KEYS = [b"with space", b"quo\"te's", b"nul\x00byte", "ключ", b""]

# Stores ARGV[i] under KEYS[i]; returns the counts, then every argument as a bulk
# string (exact for any 64-bit value, unlike a Lua number).
ECHO_SCRIPT = """
for i, key in ipairs(KEYS) do redis.call('SET', key, ARGV[i]) end
local out = {#KEYS, #ARGV}
for _, arg in ipairs(ARGV) do out[#out + 1] = arg end
return out
"""


def as_bytes(key: str | bytes) -> bytes:
    return key.encode() if isinstance(key, str) else key


@pytest.fixture
def client(redis_server: RedisServer, redis_db: redis.Redis, log_file: str) -> RedisClient:
    return RedisClient(port=redis_server.port, pool_size=2, timeout_ms=2000, log_file=log_file)


def fake_client(fake: FakeRedis, reply: object, log_file: str) -> RedisClient:
    """A one-connection client of `fake`, which answers every command with `reply`."""
    fake.set_handler(lambda command, conn: reply)
    return RedisClient(port=fake.port, pool_size=1, timeout_ms=2000, log_file=log_file)


def sent_commands(fake: FakeRedis) -> list[list[bytes]]:
    return [command for _, command in fake.all_commands()]


# -- real server -------------------------------------------------------------------


def test_keys_and_args_round_trip_through_a_real_script(client: RedisClient, redis_db: redis.Redis) -> None:
    sha = redis_db.script_load(ECHO_SCRIPT)
    args = [INT64_MIN, -1, 0, 7, INT64_MAX]

    assert client.eval_sha(sha, ODD_KEYS, args) == [len(ODD_KEYS), len(args), *args]

    for key, arg in zip(ODD_KEYS, args):
        assert redis_db.get(as_bytes(key)) == str(arg).encode()
    assert redis_db.dbsize() == len(ODD_KEYS)


def test_real_script_results_convert_element_by_element(client: RedisClient, redis_db: redis.Redis) -> None:
    sha = redis_db.script_load(
        "return {1, '2', ' -3x', 'x', {4}, redis.status_reply('5'), redis.error_reply('6'), false, -7}"
    )
    assert client.eval_sha(sha, [], []) == [1, 2, -3, 0, 0, 0, 0, 0, -7]
    assert client.eval_sha(redis_db.script_load("return 41 + 1"), [], []) == [42]


@pytest.mark.parametrize(
    "script",
    ["return redis.call('INCR', KEYS[1])", "error('boom')"],
    ids=["wrong-type", "error-call"],
)
def test_lua_runtime_error_carries_the_server_text(
    client: RedisClient, redis_server: RedisServer, redis_db: redis.Redis, log_file: str, script: str
) -> None:
    redis_db.rpush(b"a list", b"x")
    sha = redis_db.script_load(script)
    reply = raw_reply_line(redis_server.host, redis_server.port, b"EVALSHA", sha.encode(), b"1", b"a list")
    assert reply.startswith(b"-")
    calls_before = redis_server.command_calls("evalsha")

    with pytest.raises(RuntimeError) as failure:
        client.eval_sha(sha, [b"a list"], [])

    # The server answered: the script ran, so it is not run again.
    assert str(failure.value) == "Lua error: " + reply[1:].decode()
    assert redis_server.command_calls("evalsha") - calls_before == 1
    assert [level for level, _ in log_entries(log_file) if level in ("warning", "error")] == []


def test_script_that_wrote_and_then_failed_is_run_once(client: RedisClient, redis_db: redis.Redis) -> None:
    sha = client.load_script("redis.call('INCR', KEYS[1]) return redis.error_reply('bad config')")

    with pytest.raises(RuntimeError, match="^Lua error: bad config$"):
        client.eval_sha(sha, [b"hits"], [])

    assert redis_db.get(b"hits") == b"1"


def test_fixed_window_failing_on_its_expiry_charges_once_and_reports_the_failure(
    client: RedisClient, redis_db: redis.Redis
) -> None:
    with open("examples/fixed_window.lua") as source:
        sha = client.load_script(source.read())

    # A window too long for PEXPIRE fails after INCR; a rerun would skip PEXPIRE
    # (the count is no longer 1) and report success for a key that never expires.
    with pytest.raises(RuntimeError, match="^Lua error: .*invalid expire time"):
        client.eval_sha(sha, [b"window"], [10, INT64_MAX])

    assert redis_db.get(b"window") == b"1"


def test_unknown_digest_is_noscript(client: RedisClient, redis_server: RedisServer) -> None:
    with pytest.raises(RuntimeError) as failure:
        client.eval_sha("0" * 40, [], [])
    assert str(failure.value) == "NOSCRIPT"
    assert redis_server.command_calls("evalsha") == 3


# -- exact command bytes -----------------------------------------------------------


def test_command_carries_keys_and_args_byte_for_byte(fake_redis: FakeRedis, log_file: str) -> None:
    client = fake_client(fake_redis, resp.integer(1), log_file)

    assert client.eval_sha(SHA, ODD_KEYS, [INT64_MIN, INT64_MAX, 0, -5]) == [1]

    assert sent_commands(fake_redis) == [
        [b"EVALSHA", SHA.encode(), b"5", *map(as_bytes, ODD_KEYS),
         b"-9223372036854775808", b"9223372036854775807", b"0", b"-5"],
    ]  # fmt: skip


@pytest.mark.parametrize(
    "sha, keys, args, expected",
    [
        (SHA, [], [], [b"EVALSHA", SHA.encode(), b"0"]),
        (SHA, (), (3, True), [b"EVALSHA", SHA.encode(), b"0", b"3", b"1"]),
        ("", ["k"], [], [b"EVALSHA", b"", b"1", b"k"]),
        (SHA.encode(), [f"k{i}" for i in range(12)], [], [b"EVALSHA", SHA.encode(), b"12"]
         + [f"k{i}".encode() for i in range(12)]),
    ],  # fmt: skip
    ids=["bare", "args-only", "empty-sha", "two-digit-key-count"],
)
def test_command_shape(fake_redis: FakeRedis, log_file: str, sha, keys, args, expected: list[bytes]) -> None:
    client = fake_client(fake_redis, resp.array([]), log_file)
    assert client.eval_sha(sha, keys, args) == []
    assert sent_commands(fake_redis) == [expected]


# -- reply conversion ------------------------------------------------------------------


@pytest.mark.parametrize(
    "reply, expected",
    [
        (resp.integer(5), [5]),
        (resp.integer(INT64_MIN), [INT64_MIN]),
        (resp.array([]), []),
        (resp.array([resp.integer(1), resp.bulk("2"), resp.nil(), resp.bulk("x")]), [1, 2, 0, 0]),
        (resp.array([resp.bulk(" 42"), resp.bulk("+7"), resp.bulk("42abc"), resp.bulk("-0012")]), [42, 7, 42, -12]),
        (resp.array([resp.bulk(""), resp.bulk("abc"), resp.bulk("1" * 25), resp.bulk("9223372036854775808")]),
         [0, 0, 0, 0]),
        (resp.array([resp.bulk("9223372036854775807"), resp.bulk("-9223372036854775808"), resp.integer(INT64_MAX)]),
         [INT64_MAX, INT64_MIN, INT64_MAX]),
        (resp.array([resp.array([resp.integer(9)]), resp.simple("9"), resp.error("ERR 9"), resp.array(None)]),
         [0, 0, 0, 0]),
    ],  # fmt: skip
    ids=["integer", "integer-min", "empty-array", "mixed", "lenient", "no-number", "edges", "non-scalars"],
)
def test_reply_becomes_integers(fake_redis: FakeRedis, log_file: str, reply: bytes, expected: list[int]) -> None:
    client = fake_client(fake_redis, reply, log_file)
    assert client.eval_sha(SHA, [], []) == expected
    assert len(sent_commands(fake_redis)) == 1


@pytest.mark.parametrize(
    "reply, message",
    [
        (resp.simple("OK"), "Unexpected reply type"),
        (resp.bulk("5"), "Unexpected reply type"),
        (resp.nil(), "Unexpected reply type"),
        (resp.error("ERR something NOSCRIPT inside"), "NOSCRIPT"),
        (resp.error("ERR noscript lower"), "Lua error: ERR noscript lower"),
        (resp.error("ERR x"), "Lua error: ERR x"),
        (resp.error("BUSYKEY Target key name already exists."), "Lua error: BUSYKEY Target key name already exists."),
    ],
    ids=["status", "bulk", "nil", "noscript-inside", "noscript-lowercase", "short-error", "busykey"],
)
def test_answer_of_a_script_that_ran_ends_the_call_at_once(
    fake_redis: FakeRedis, log_file: str, reply: bytes, message: str
) -> None:
    client = fake_client(fake_redis, reply, log_file)

    with pytest.raises(RuntimeError) as failure:
        client.eval_sha(SHA, [], [])

    assert str(failure.value) == message
    assert sent_commands(fake_redis) == [[b"EVALSHA", SHA.encode(), b"0"]]
    assert [entry for entry in log_entries(log_file) if entry[0] in ("warning", "error")] == []


@pytest.mark.parametrize(
    "error_text",
    [
        "NOSCRIPT No matching script. Please use EVAL.",
        "BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.",
        "LOADING Redis is loading the dataset in memory",
        "MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.",
        "TRYAGAIN Multiple keys request during rehashing of slot",
        "CLUSTERDOWN The cluster is down",
    ],
    ids=lambda text: text.split()[0],
)
def test_refusal_before_running_is_retried_then_raised(fake_redis: FakeRedis, log_file: str, error_text: str) -> None:
    client = fake_client(fake_redis, resp.error(error_text), log_file)
    message = "NOSCRIPT" if error_text.startswith("NOSCRIPT") else f"Lua error: {error_text}"

    with pytest.raises(RuntimeError) as failure:
        client.eval_sha(SHA, [], [])

    assert str(failure.value) == message
    assert sent_commands(fake_redis) == [[b"EVALSHA", SHA.encode(), b"0"]] * 3
    assert [entry for entry in log_entries(log_file) if entry[0] in ("warning", "error")] == [
        ("warning", f"Attempt 1/3 failed: {message}. Retrying in 50ms..."),
        ("warning", f"Attempt 2/3 failed: {message}. Retrying in 100ms..."),
        ("error", f"All 3 attempts failed. Final error: {message}"),
    ]


# -- logging -----------------------------------------------------------------------


def test_one_debug_line_per_call_without_key_or_argument_values(fake_redis: FakeRedis, log_file: str) -> None:
    client = fake_client(fake_redis, resp.integer(0), log_file)
    secret_keys = ["user:MARKER-KEY-alpha", b"MARKER-KEY-beta"]
    secret_arg = 918273645546372819

    client.eval_sha(SHA, secret_keys, [secret_arg, 5, 6])
    fake_redis.set_handler(lambda command, conn: resp.error("ERR x"))
    with pytest.raises(RuntimeError):
        client.eval_sha(SHA, secret_keys, [secret_arg])

    debug = [message for level, message in log_entries(log_file) if level == "debug"]
    assert debug == [f"eval_sha: keys=2, args=3, sha={SHA}", f"eval_sha: keys=2, args=1, sha={SHA}"]
    assert len(sent_commands(fake_redis)) == 1 + 1
    text = "\n".join(read_log(log_file))
    assert "MARKER-KEY" not in text
    assert str(secret_arg) not in text


def test_caller_and_server_text_cannot_forge_log_lines(fake_redis: FakeRedis, log_file: str) -> None:
    forged_sha = "abc\r\n[2026-01-01 00:00:00.000] [vesk] [error] forged"
    client = fake_client(fake_redis, resp.error("LOADING \x1b[31mred\x7f"), log_file)

    with pytest.raises(RuntimeError) as failure:
        client.eval_sha(forged_sha, [], [])

    # The caller still gets the server's text unchanged; only the log escapes it.
    assert str(failure.value) == "Lua error: LOADING \x1b[31mred\x7f"
    entries = log_entries(log_file)
    assert [message for _, message in entries if "forged" in message] == [
        "eval_sha: keys=0, args=0, sha=abc\\r\\n[2026-01-01 00:00:00.000] [vesk] [error] forged"
    ]
    assert [message for level, message in entries if level == "error"] == [
        "All 3 attempts failed. Final error: Lua error: LOADING \\x1b[31mred\\x7f"
    ]
    assert not any(character in "\n".join(read_log(log_file)) for character in "\r\x1b\x7f")
