"""Self-tests of the test infrastructure: real redis-server control, the fake server, RESP
encoders, the event loop runner."""

from __future__ import annotations

import asyncio
import hashlib
import socket
import threading
from collections.abc import Callable, Iterator
from contextlib import ExitStack

import pytest
import redis

from support import CLOSE, SILENT, Delay, FakeRedis, Partial, RedisServer, read_log, resp
from support.fake_redis import FakeRedisError
from support.front_ends import LOOP_FACTORIES
from support.loops import LoopRunner

PING = b"*1\r\n$4\r\nPING\r\n"
PONG = b"+PONG\r\n"
# Long enough to prove "no answer", short enough to keep the file fast.
NO_ANSWER_WINDOW = 0.3
LEFT_OVER_SCRIPT = "return 'left over'"
LEFT_OVER_SCRIPT_SHA = hashlib.sha1(LEFT_OVER_SCRIPT.encode()).hexdigest()


@pytest.fixture
def connect() -> Iterator[Callable[[int], socket.socket]]:
    """Opens raw loopback sockets (2 s timeout) that are closed at teardown."""
    with ExitStack() as sockets:

        def open_socket(port: int) -> socket.socket:
            return sockets.enter_context(socket.create_connection(("127.0.0.1", port), timeout=2))

        yield open_socket


def recv_exactly(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_until_eof(sock: socket.socket) -> bytes:
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data


def request(sock: socket.socket, command: bytes, expected: bytes) -> None:
    sock.sendall(command)
    assert recv_exactly(sock, len(expected)) == expected


def encode_command(*args: bytes) -> bytes:
    return resp.array([resp.bulk(arg) for arg in args])


# -- RedisServer ------------------------------------------------------------


def test_server_runs_in_private_directory_and_persists_nothing() -> None:
    with RedisServer() as server:
        directory = server.directory
        assert server.host == "127.0.0.1"
        with server.client() as client:
            assert int(client.info("server")["process_id"]) == server.pid
            client.set(b"k", b"v")
        server.stop()
        assert [path.name for path in directory.iterdir()] == ["redis.log"]
    assert not directory.exists()


def test_restart_keeps_port_and_starts_empty(private_redis: RedisServer) -> None:
    port, pid = private_redis.port, private_redis.pid
    with private_redis.client() as client:
        client.set(b"k", b"v")
    private_redis.restart()
    assert (private_redis.port, private_redis.pid != pid) == (port, True)
    with private_redis.client() as client:
        assert client.get(b"k") is None


@pytest.mark.parametrize("how", ["stop", "kill"])
def test_stopped_server_refuses_connections(private_redis: RedisServer, how: str) -> None:
    getattr(private_redis, how)()
    assert private_redis.pid is None
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((private_redis.host, private_redis.port), timeout=2).close()


def test_paused_server_accepts_but_answers_only_after_resume(private_redis: RedisServer, connect) -> None:
    private_redis.pause()
    sock = connect(private_redis.port)
    sock.sendall(PING)
    sock.settimeout(NO_ANSWER_WINDOW)
    with pytest.raises(TimeoutError):
        sock.recv(64)
    private_redis.resume()
    sock.settimeout(2)
    assert recv_exactly(sock, len(PONG)) == PONG


def test_stop_shuts_a_paused_server_down_gracefully(private_redis: RedisServer) -> None:
    private_redis.pause()
    private_redis.stop()
    assert not private_redis.running
    assert "ready to exit" in private_redis.log_tail()  # SIGTERM was handled, no SIGKILL fallback


def test_password_server_is_up_and_client_authenticates(redis_server_factory, connect) -> None:
    server = redis_server_factory(["--requirepass", "secret"])
    sock = connect(server.port)
    sock.sendall(PING)
    assert sock.recv(64).startswith(b"-NOAUTH")
    with server.client() as client:
        assert client.ping() is True


def test_client_list_shows_other_connections_only(private_redis: RedisServer, connect) -> None:
    sockets = [connect(private_redis.port) for _ in range(2)]
    for sock in sockets:
        request(sock, PING, PONG)
    expected = {f"127.0.0.1:{sock.getsockname()[1]}" for sock in sockets}
    assert {entry["addr"] for entry in private_redis.client_list()} == expected


def test_command_calls_count_script_load_and_evalsha(
    redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    sha = redis_db.script_load("return 1")
    redis_db.evalsha(sha, 0)
    with pytest.raises(redis.exceptions.NoScriptError):
        redis_db.evalsha("0" * 40, 0)
    assert redis_server.script_load_count() == 1
    assert redis_server.command_calls("SCRIPT LOAD") == 1
    assert redis_server.command_calls("evalsha") == 2  # a NOSCRIPT failure is a call too
    redis_server.reset_stats()
    assert (redis_server.command_calls("script|load"), redis_server.command_calls("evalsha")) == (0, 0)


@pytest.mark.parametrize("run", ["first", "second"])  # the second run sees what the first left behind
def test_redis_db_starts_without_keys_scripts_or_stats(
    redis_server: RedisServer, redis_db: redis.Redis, run: str
) -> None:
    assert redis_db.dbsize() == 0
    assert redis_db.script_exists(LEFT_OVER_SCRIPT_SHA) == [False]
    assert redis_server.script_load_count() == 0
    redis_db.set(b"left-over", b"1")
    redis_db.script_load(LEFT_OVER_SCRIPT)


def test_read_log_returns_lines_or_nothing(log_file: str) -> None:
    assert read_log(log_file) == []
    with open(log_file, "w", encoding="utf-8") as log:
        log.write("first\nsecond\n")
    assert read_log(log_file) == ["first", "second"]


# -- RESP encoders ----------------------------------------------------------


@pytest.mark.parametrize(
    ("encoded", "expected"),
    [
        (resp.simple("OK"), b"+OK\r\n"),
        (resp.error("NOSCRIPT No matching script"), b"-NOSCRIPT No matching script\r\n"),
        (resp.integer(-3), b":-3\r\n"),
        (resp.bulk(b"a\r\n\x00"), b"$4\r\na\r\n\x00\r\n"),
        (resp.bulk("é"), b"$2\r\n\xc3\xa9\r\n"),
        (resp.bulk(None), b"$-1\r\n"),
        (resp.nil(), b"$-1\r\n"),
        (resp.array([resp.integer(1), resp.nil()]), b"*2\r\n:1\r\n$-1\r\n"),
        (resp.array([]), b"*0\r\n"),
        (resp.array(None), b"*-1\r\n"),
    ],
)
def test_resp_encoding(encoded: bytes, expected: bytes) -> None:
    assert encoded == expected


# -- FakeRedis --------------------------------------------------------------


def test_fake_records_exact_bytes_of_pipelined_split_commands(fake_redis: FakeRedis, connect) -> None:
    awkward = [b"SET", b" key with spaces\t", b"\x00nul\r\nand crlf\x00", b""]
    stream = encode_command(*awkward) + b"PING  inline\r\n" + PING
    sock = connect(fake_redis.port)
    for offset in range(0, len(stream), 5):
        sock.sendall(stream[offset : offset + 5])
    expected_replies = resp.error("ERR unknown command 'SET'") + PONG + PONG
    assert recv_exactly(sock, len(expected_replies)) == expected_replies
    commands = [awkward, [b"PING", b"inline"], [b"PING"]]
    assert fake_redis.connections[0].commands == commands
    assert fake_redis.all_commands() == [(0, command) for command in commands]


@pytest.mark.parametrize(
    ("action", "client_receives", "connection_closed"),
    [
        (resp.bulk(b"x"), b"$1\r\nx\r\n", False),
        (b"garbage without crlf", b"garbage without crlf", False),
        (CLOSE, b"", True),
        (Partial(b"$5\r\nhel"), b"$5\r\nhel", True),
        (Delay(0.05, resp.simple("late")), b"+late\r\n", False),
        (Delay(0.05, CLOSE), b"", True),
    ],
)
def test_fake_actions(
    fake_redis: FakeRedis, connect, action, client_receives: bytes, connection_closed: bool
) -> None:
    fake_redis.set_handler(lambda command, conn: action)
    sock = connect(fake_redis.port)
    sock.sendall(PING)
    if connection_closed:
        assert recv_until_eof(sock) == client_receives
        fake_redis.wait_for(lambda: fake_redis.connections[0].closed)
    else:
        assert recv_exactly(sock, len(client_receives)) == client_receives
        assert fake_redis.open_connection_count() == 1


def test_fake_silent_leaves_connection_open_and_unanswered(fake_redis: FakeRedis, connect) -> None:
    fake_redis.queue(SILENT)
    sock = connect(fake_redis.port)
    sock.sendall(PING)
    sock.settimeout(NO_ANSWER_WINDOW)
    with pytest.raises(TimeoutError):
        sock.recv(64)
    assert fake_redis.open_connection_count() == 1
    sock.settimeout(2)
    request(sock, PING, PONG)


def test_fake_queue_is_fifo_across_connections_before_handler(fake_redis: FakeRedis, connect) -> None:
    fake_redis.set_handler(lambda command, conn: resp.integer(conn.index) if command[0] == b"WHO" else None)
    fake_redis.queue(resp.error("LOADING busy"), resp.simple("second"))
    first, second = connect(fake_redis.port), connect(fake_redis.port)
    request(first, encode_command(b"WHO"), b"-LOADING busy\r\n")
    request(second, encode_command(b"WHO"), b"+second\r\n")
    request(second, encode_command(b"WHO"), b":1\r\n")
    request(first, encode_command(b"WHO"), b":0\r\n")
    request(first, PING, PONG)  # handler returned None: default answer
    fake_redis.set_handler(None)
    request(first, encode_command(b"WHO"), b"-ERR unknown command 'WHO'\r\n")


def test_fake_refuses_connections_beyond_limit(fake_redis_factory, connect) -> None:
    fake = fake_redis_factory(max_connections=2)
    for _ in range(2):
        request(connect(fake.port), PING, PONG)
    with pytest.raises(ConnectionRefusedError):
        connect(fake.port)


def test_fake_tracks_connections_closed_by_peer(fake_redis: FakeRedis, connect) -> None:
    leaving = connect(fake_redis.port)
    connect(fake_redis.port)  # stays open
    fake_redis.wait_for(lambda: fake_redis.open_connection_count() == 2)
    leaving.close()
    fake_redis.wait_for(lambda: fake_redis.open_connection_count() == 1)
    first, second = fake_redis.connections
    assert (first.closed, first.closed_by_peer, second.closed) == (True, True, False)
    with pytest.raises(TimeoutError):
        fake_redis.wait_for(lambda: fake_redis.open_connection_count() == 0, timeout=0.05)


def test_fake_close_ends_client_connections(fake_redis_factory, connect) -> None:
    fake = fake_redis_factory()
    sock = connect(fake.port)
    fake.queue(SILENT)
    sock.sendall(PING)
    fake.wait_for(lambda: fake.all_commands())
    fake.close()
    assert recv_until_eof(sock) == b""
    with pytest.raises(ConnectionRefusedError):
        connect(fake.port)


def test_fake_close_reports_handler_errors(fake_redis_factory, connect) -> None:
    def broken_handler(command, conn):
        raise ValueError("handler bug")

    fake = fake_redis_factory(broken_handler)
    sock = connect(fake.port)
    sock.sendall(PING)
    assert recv_until_eof(sock) == b""
    with pytest.raises(FakeRedisError, match="handler bug"):
        fake.close()


# -- LoopRunner -------------------------------------------------------------


@pytest.mark.parametrize("loop_factory", LOOP_FACTORIES.values(), ids=LOOP_FACTORIES.keys())
def test_loop_runner_keeps_one_loop_and_closing_leaves_nothing_running(loop_factory) -> None:
    threads_before = threading.active_count()
    runner = LoopRunner(loop_factory)

    async def loop_and_executor_thread() -> tuple[asyncio.AbstractEventLoop, int]:
        loop = asyncio.get_running_loop()
        return loop, await loop.run_in_executor(None, threading.get_ident)

    first_loop, _ = runner.run(loop_and_executor_thread())
    second_loop, _ = runner.run(loop_and_executor_thread())
    forgotten = runner.run(asyncio.sleep(0, result=first_loop.create_task(asyncio.sleep(3600))))
    assert first_loop is second_loop is runner.get_loop()

    runner.close()
    runner.close()

    assert forgotten.cancelled()
    assert runner.get_loop().is_closed()
    assert threading.active_count() == threads_before
