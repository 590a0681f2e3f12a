"""vesk.Client: argument checks, replies and arguments, run_many, key names, counters, close and logging."""

from __future__ import annotations

import hashlib
import logging
import re
import socket
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
import redis.crc
from support import CLOSE, SILENT, FakeConnection, FakeRedis, RedisServer, TestPki, resp
from support.fake_redis import Action
from support.front_ends import ASYNCIO, SYNC, AnyClient, AnyLimiter, make_limiter, open_client

import vesk
from vesk.client import BreakerStats

SECRET = "s3cret-Passw0rd"

# Stores i under KEYS[i] and returns ARGV, so the server shows which name each key became.
STORE = vesk.Script("for i, key in ipairs(KEYS) do redis.call('SET', key, i) end return ARGV")
# Doubles ARGV[1]; fails with a script error when ARGV[1] is "boom".
DOUBLE = vesk.Script(
    "if ARGV[1] == 'boom' then return redis.error_reply('ERR boom requested') end return 2 * tonumber(ARGV[1])"
)


def digest(data: str | bytes) -> str:
    return hashlib.sha256(data.encode() if isinstance(data, str) else data).hexdigest()


@pytest.fixture
def refused_port() -> Iterator[int]:
    """A loopback port that is bound but not listening: every connect is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


@pytest.fixture
def client(redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[vesk.Client]:
    with vesk.Client(port=redis_server.port, max_connections=2, socket_timeout=5) as client:
        yield client


def fake_client(fake: FakeRedis, **options: Any) -> vesk.Client:
    options = {"max_connections": 1, "socket_timeout": 5, "retry_backoff_ms": 0, **options}
    return vesk.Client(port=fake.port, **options)


def sent(fake: FakeRedis) -> list[list[bytes]]:
    return [command for _, command in fake.all_commands()]


# -- arguments -----------------------------------------------------------------------

INVALID = [
    ({"host": ""}, ValueError, "host"),
    ({"port": 0}, ValueError, "port"),
    ({"port": 65536}, ValueError, "port"),
    ({"port": "6379"}, TypeError, "port"),
    ({"db": -1}, ValueError, "db"),
    ({"socket_timeout": 0}, ValueError, "socket_timeout"),
    ({"socket_timeout": -1.5}, ValueError, "socket_timeout"),
    ({"socket_timeout": float("nan")}, ValueError, "socket_timeout"),
    ({"socket_connect_timeout": -0.5}, ValueError, "socket_connect_timeout"),
    ({"max_connections": 0}, ValueError, "max_connections"),
    ({"max_connections": True}, TypeError, "max_connections"),
    ({"retry_attempts": 0}, ValueError, "retry_attempts"),
    ({"retry_backoff_ms": -1}, ValueError, "retry_backoff_ms"),
    ({"username": "alice", "password": None}, ValueError, "username"),
    ({"password": SECRET.encode()}, TypeError, "password"),
    ({"client_name": "has space"}, ValueError, "client_name"),
    ({"key_prefix": 5}, TypeError, "key_prefix"),
    ({"ssl_ca_certs": "/ca.pem"}, ValueError, "ssl_ca_certs"),
    ({"ssl_cert_reqs": "none"}, ValueError, "ssl_cert_reqs"),
    ({"ssl_server_name": "localhost"}, ValueError, "ssl_server_name"),
    ({"ssl": True, "ssl_cert_reqs": "optional"}, ValueError, "ssl_cert_reqs"),
    ({"ssl": True, "ssl_certfile": "/client.pem"}, ValueError, "ssl_keyfile"),
    ({"ssl": True, "unix_socket_path": "/redis.sock"}, ValueError, "Unix socket"),
    # Text that reaches the C library whole or not at all: a NUL would cut it short.
    ({"host": "127.0.0.1\x00elsewhere"}, ValueError, "host"),
    ({"unix_socket_path": "/tmp/redis.sock\x00"}, ValueError, "unix_socket_path"),
    ({"ssl": True, "ssl_server_name": "cache\x00.example"}, ValueError, "ssl_server_name"),
    ({"cluster": True, "cluster_seeds": [("h\x00", 7000)]}, ValueError, "cluster_seeds"),
    ({"debug_log_file": "/"}, OSError, "debug_log_file"),
    ({"debug_log_file": "/etc/hostname/vesk.log"}, OSError, "debug_log_file"),  # a file as its folder
]


@pytest.mark.parametrize(("options", "error", "names"), INVALID, ids=[repr(case[0]) for case in INVALID])
def test_invalid_arguments_are_refused_before_connecting(
    refused_port: int, options: dict[str, Any], error: type[Exception], names: str
) -> None:
    # Nothing listens on refused_port: an argument that got through would fail with ConnectionError.
    with pytest.raises(error) as raised:
        vesk.Client(**{"port": refused_port, "password": SECRET, **options})

    assert names in str(raised.value)
    assert SECRET not in str(raised.value)


# Every build has TLS: its files are loaded, and checked, before anything connects.
UNUSABLE_TLS_FILES = [
    ("missing-ca-file", lambda pki, tmp: {"ssl_ca_certs": tmp / "missing.pem"}, "missing.pem): No such file"),
    ("key-of-another-certificate", lambda pki, tmp: {"ssl_certfile": pki.client_cert, "ssl_keyfile": pki.server_key},
     "does not match the certificate"),
    ("certificate-as-key", lambda pki, tmp: {"ssl_certfile": pki.client_cert, "ssl_keyfile": pki.client_cert},
     "client key "),
]  # fmt: skip


@pytest.mark.parametrize(
    ("files", "reason"), [case[1:] for case in UNUSABLE_TLS_FILES], ids=[case[0] for case in UNUSABLE_TLS_FILES]
)
def test_unusable_tls_files_are_refused_before_connecting(
    refused_port: int, tls_pki: TestPki, tmp_path: Path, files: Callable[[TestPki, Path], dict[str, Path]], reason: str
) -> None:
    with pytest.raises(vesk.ConnectionError) as raised:
        vesk.Client(port=refused_port, ssl=True, **files(tls_pki, tmp_path))

    assert str(raised.value).startswith("TLS settings cannot be used: ")
    assert reason in str(raised.value)
    assert "PRIVATE KEY" not in str(raised.value)


def test_refused_connect_is_a_connection_error_of_the_first_call(refused_port: int) -> None:
    client = vesk.Client(port=refused_port, retry_attempts=1)  # never connects by itself
    with pytest.raises(vesk.ConnectionError) as raised:
        client.ping()

    assert not isinstance(raised.value, (vesk.TimeoutError, vesk.AuthenticationError))


# -- replies and arguments -------------------------------------------------------------

REPLIES = [
    ("max-int", resp.integer(2**63 - 1), 2**63 - 1),
    ("min-int", resp.integer(-(2**63)), -(2**63)),
    ("binary-bulk", resp.bulk(b"\x00\xff\r\n$"), b"\x00\xff\r\n$"),
    ("empty-bulk", resp.bulk(b""), b""),
    ("nil-bulk", resp.nil(), None),
    ("nil-array", resp.array(None), None),
    ("empty-array", resp.array([]), []),
    (
        "nested",
        resp.array([resp.integer(1), resp.bulk("two"), resp.array([resp.integer(3), resp.array([])]), resp.nil()]),
        [1, b"two", [3, []], None],
    ),
    ("status", resp.simple("OK"), b"OK"),
    ("error", resp.error("ERR custom failure"), vesk.ResponseError("ERR custom failure")),
    ("typed-error", resp.error("WRONGTYPE Wrong kind of value"), vesk.ResponseError("WRONGTYPE Wrong kind of value")),
]


@pytest.mark.parametrize(("reply", "expected"), [case[1:] for case in REPLIES], ids=[case[0] for case in REPLIES])
def test_run_converts_each_reply_faithfully(fake_redis: FakeRedis, reply: bytes, expected: object) -> None:
    client = fake_client(fake_redis)
    fake_redis.queue(resp.simple("PONG"), reply)  # the connection's set-up, then the call

    if isinstance(expected, Exception):
        with pytest.raises(vesk.ResponseError) as raised:
            client.run(DOUBLE, ["k"], [1])
        assert type(raised.value) is type(expected)
        assert str(raised.value) == str(expected)
    else:
        result = client.run(DOUBLE, ["k"], [1])
        assert result == expected
        assert repr(result) == repr(expected)  # True is not 1, b"" is not "", [] is not None
    # An answered command is never sent again, whatever the answer.
    assert [command[0] for command in sent(fake_redis)] == [b"PING", b"EVALSHA"]


def test_arguments_reach_the_server_as_given(client: vesk.Client) -> None:
    args: list[int | str | bytes] = [0, -1, 2**63 - 1, -(2**63), "ключ", b"\x00\xff", ""]

    assert client.run(STORE, [], args) == [b"0", b"-1", b"9223372036854775807", b"-9223372036854775808",
                                          "ключ".encode(), b"\x00\xff", b""]  # fmt: skip


@pytest.mark.parametrize(
    ("keys", "args"),
    [([1], []), ([bytearray(b"k")], []), ([], [1.5]), ([], [None]), ("key", []), ([], b"12")],
    ids=["int-key", "bytearray-key", "float-arg", "none-arg", "str-as-keys", "bytes-as-args"],
)
def test_run_refuses_keys_and_args_of_other_types(client: vesk.Client, keys: Any, args: Any) -> None:
    with pytest.raises(TypeError):
        client.run(STORE, keys, args)
    with pytest.raises(TypeError):
        client.run_many(STORE, [(keys, args)])


def test_load_returns_the_digest_and_run_then_needs_no_reload(
    client: vesk.Client, redis_server: RedisServer
) -> None:
    assert client.load(STORE) == STORE.sha
    assert client.run(STORE, [], ["x"]) == [b"x"]

    assert redis_server.script_load_count() == 1
    assert client.stats().reloads == 0


# -- run_many --------------------------------------------------------------------------

BATCHES = [
    ("none", []),
    ("all-good", [1, 2, 3]),
    ("middle-fails", [1, 2, "boom", 4]),
    ("first-fails", ["boom", 5]),
    ("last-fails", [6, "boom"]),
]


@pytest.mark.parametrize("loaded", [True, False], ids=["loaded", "not-loaded"])
@pytest.mark.parametrize("values", [batch for _, batch in BATCHES], ids=[name for name, _ in BATCHES])
def test_run_many_fails_only_the_failing_items(
    client: vesk.Client, redis_server: RedisServer, values: list[int | str], loaded: bool
) -> None:
    if loaded:
        client.load(DOUBLE)

    results = client.run_many(DOUBLE, [([f"key{i}"], [value]) for i, value in enumerate(values)])

    assert len(results) == len(values)
    for value, result in zip(values, results, strict=True):
        if value == "boom":
            assert type(result) is vesk.ResponseError
            assert str(result) == "ERR boom requested"
        else:
            assert type(result) is int
            assert result == 2 * int(value)
    # The whole batch needs the script loaded at most once.
    assert redis_server.script_load_count() == (1 if values or loaded else 0)


def test_run_many_cut_by_the_server_fails_the_unanswered_items_and_the_client_recovers(
    fake_redis: FakeRedis,
) -> None:
    answered = 2

    def answer_then_close(command: list[bytes], conn: FakeConnection) -> Action | None:
        if command[0] != b"EVALSHA":
            return None
        if sum(seen[0] == b"EVALSHA" for seen in conn.commands) > answered:
            return CLOSE
        return resp.integer(10 * int(command[3 + int(command[2])]))  # ARGV[1] * 10

    fake_redis.set_handler(answer_then_close)
    client = fake_client(fake_redis)

    results = client.run_many(DOUBLE, [(["k"], [n]) for n in range(1, 6)])

    assert results[:answered] == [10, 20]
    assert all(type(result) is vesk.ConnectionError for result in results[answered:]), results
    assert client.run(DOUBLE, ["k"], [7]) == 70
    assert len(fake_redis.connections) == 2
    assert client.stats().reopens == 1


# -- key names -------------------------------------------------------------------------

KEYS = ["user:42", b"user:42", b"\x00\xff", "", "ключ", digest("x")]


@pytest.mark.parametrize("prefix", ["", "rl:", b"rl\xff:", "прф {x}:"], ids=["none", "ascii", "bytes", "utf8-brace"])
def test_keys_reach_the_server_as_prefix_plus_sha256_hex(
    redis_server: RedisServer, redis_db: redis.Redis, prefix: str | bytes
) -> None:
    raw_prefix = prefix.encode() if isinstance(prefix, str) else prefix
    expected = [raw_prefix + digest(key).encode() for key in KEYS]

    with vesk.Client(port=redis_server.port, key_prefix=prefix) as client:
        assert client.hashed_keys(KEYS) == expected
        client.run(STORE, KEYS)

    # KEYS[i] held i when stored: a str and its UTF-8 bytes name one key, so position 2 overwrote 1.
    assert redis_db.mget(expected) == [b"2", b"2", b"3", b"4", b"5", b"6"]
    assert redis_db.dbsize() == len(KEYS) - 1


def hash_tag(name: bytes) -> bytes:
    match = re.fullmatch(rb"rl:\{([0-9a-f]+)\}[0-9a-f]{64}", name)
    assert match, name
    return match[1]


@pytest.mark.parametrize("identity", ["user:42", b"\x00tenant", None], ids=["str", "bytes", "none"])
def test_cluster_keys_share_one_hash_tag_of_the_hashed_identity(
    redis_server: RedisServer, redis_db: redis.Redis, identity: str | bytes | None
) -> None:
    keys = ["minute", "hour", b"day"]
    with vesk.Client(port=redis_server.port, key_prefix="rl:", cluster_keys=True) as client:
        names = client.hashed_keys(keys, identity)
        client.run(STORE, keys, identity=identity)
        other = client.hashed_keys(keys, "someone else")

    # hash_tag only accepts hex around the braces: no raw key or identity text.
    assert len({hash_tag(name) for name in names}) == 1
    assert len({redis.crc.key_slot(name) for name in names}) == 1
    assert [name.rsplit(b"}", 1)[1] for name in names] == [digest(key).encode() for key in keys]
    if identity is not None:
        assert hash_tag(names[0]).decode() in digest(identity)
    assert hash_tag(other[0]) != hash_tag(names[0])
    assert redis_db.mget(names) == [b"1", b"2", b"3"]  # run uses the names hashed_keys reports


# -- counters, close, repr ---------------------------------------------------------------


def test_stats_count_calls_failures_and_reloads(redis_server: RedisServer, client: vesk.Client) -> None:
    closed = (BreakerStats(f"127.0.0.1:{redis_server.port}", "closed", 0, 0),)
    assert client.stats() == vesk.ClientStats(calls=0, failures=0, retries=0, reopens=0, reloads=0, breakers=closed)

    client.ping()
    client.run(DOUBLE, [], [1])
    with pytest.raises(vesk.ResponseError):
        client.run(DOUBLE, [], ["boom"])

    assert client.stats() == vesk.ClientStats(calls=3, failures=1, retries=0, reopens=0, reloads=1, breakers=closed)


BATCHES_OF_TWO: dict[str, Callable[[AnyClient, AnyLimiter], object]] = {
    "run_many": lambda client, limiter: client.run_many(DOUBLE, [(["a"], [1]), (["b"], [2])]),
    "hit_many": lambda client, limiter: limiter.hit_many([("a", 1), ("b", 1)], vesk.FixedWindow(5, 60)),
}


@pytest.mark.parametrize("front_end", [SYNC, ASYNCIO])
@pytest.mark.parametrize("batch", list(BATCHES_OF_TWO))
def test_a_batch_counts_as_one_call_whatever_its_retries(fake_redis: FakeRedis, front_end: str, batch: str) -> None:
    def cluster_down(command: list[bytes], conn: FakeConnection) -> Action | None:
        if command[0] == b"SCRIPT":
            return resp.bulk(hashlib.sha1(command[2]).hexdigest())
        return resp.error("CLUSTERDOWN The cluster is down") if command[0] == b"EVALSHA" else None

    fake_redis.set_handler(cluster_down)
    with open_client(front_end, port=fake_redis.port, retry_attempts=3, retry_backoff_ms=0) as client:
        limiter = make_limiter(client, on_error="allow")
        BATCHES_OF_TWO[batch](client, limiter)  # the limiter loads its script first
        before = client.stats()
        BATCHES_OF_TWO[batch](client, limiter)
        after = client.stats()

    assert (after.calls - before.calls, after.failures - before.failures) == (1, 0)
    assert after.retries - before.retries == 2 * 2  # each item went twice more


@pytest.mark.parametrize("attempts", [1, 3])
def test_retry_attempts_bound_the_attempts_of_a_not_now_answer(fake_redis: FakeRedis, attempts: int) -> None:
    client = fake_client(fake_redis, retry_attempts=attempts)
    client.ping()  # the connection is set up before the server starts loading
    fake_redis.set_handler(lambda command, conn: resp.error("LOADING Redis is loading the dataset in memory"))

    with pytest.raises(vesk.ResponseError, match="^LOADING"):
        client.run(DOUBLE, ["k"], [1])

    assert [command[0] for command in sent(fake_redis)] == [b"PING", b"PING"] + [b"EVALSHA"] * attempts
    assert client.stats().retries == attempts - 1


@pytest.mark.parametrize("silent_at", ["setup", "command"])
def test_a_reply_that_never_comes_is_a_timeout(fake_redis: FakeRedis, silent_at: str) -> None:
    if silent_at == "setup":
        fake_redis.queue(SILENT)
        with pytest.raises(vesk.TimeoutError):
            fake_client(fake_redis, socket_timeout=0.1, retry_attempts=1).ping()
        return
    client = fake_client(fake_redis, socket_timeout=0.1, retry_attempts=1)
    client.ping()
    fake_redis.queue(SILENT)
    with pytest.raises(vesk.TimeoutError):
        client.ping()
    assert client.ping() == "PONG"  # on a reopened connection: the late reply is never read


def test_close_ends_every_connection_and_later_calls_fail(fake_redis: FakeRedis) -> None:
    with fake_client(fake_redis, max_connections=3) as client:
        assert client.ping() == "PONG"
        assert not client.closed

    assert client.closed and "closed" in repr(client)
    fake_redis.wait_for(lambda: fake_redis.open_connection_count() == 0)
    with pytest.raises(vesk.ConnectionError):
        client.run(DOUBLE, ["k"], [1])
    with pytest.raises(vesk.ConnectionError):
        client.run_many(DOUBLE, [(["k"], [1])])
    client.close()  # idempotent
    assert len(fake_redis.connections) == 1  # a connection is opened when a call needs it


def test_repr_shows_where_and_never_the_password(fake_redis: FakeRedis) -> None:
    fake_redis.set_handler(lambda command, conn: resp.simple("OK") if command[0] == b"AUTH" else None)
    with fake_client(fake_redis, username="alice", password=SECRET, ssl=False) as client:
        client.ping()
        text = repr(client)

    assert text == f"Client(host='127.0.0.1', port={fake_redis.port}, db=0, ssl=False)"
    assert [b"AUTH", b"alice", SECRET.encode()] in sent(fake_redis)


# -- logging -----------------------------------------------------------------------------


@pytest.mark.parametrize("debug_log", [False, True], ids=["default", "debug_log_file"])
def test_warnings_reach_the_vesk_logger_and_a_file_only_when_asked(
    fake_redis: FakeRedis,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    debug_log: bool,
) -> None:
    workdir, log_dir = tmp_path / "cwd", tmp_path / "logs"
    workdir.mkdir()
    log_dir.mkdir()
    monkeypatch.chdir(workdir)
    caplog.set_level(logging.DEBUG, logger="vesk")
    log_file = log_dir / "vesk-debug.log"
    client = fake_client(fake_redis, debug_log_file=log_file if debug_log else None)

    fake_redis.queue(CLOSE)  # the first command after set-up loses its connection
    assert client.ping() == "PONG"
    assert client.stats().retries == 1
    client.close()

    warnings = [r for r in caplog.records if r.name.split(".")[0] == "vesk" and r.levelno == logging.WARNING]
    assert warnings, caplog.text
    assert list(workdir.iterdir()) == []
    if debug_log:
        text = log_file.read_text()
        assert all(record.getMessage() in text for record in warnings), text
    else:
        assert list(log_dir.iterdir()) == []
