"""Building and destroying RedisClient: argument conversion, the logger it installs, failure cleanup."""

from __future__ import annotations

import gc
import socket
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from _vesk_core import RedisClient
from support import FakeRedis, RedisServer, read_log
from support.engine_log import log_entries, parse_entries
from support.values import Index

CONNECTED_WITHIN = 3.0


def init_line(log_file: str) -> tuple[str, str]:
    return ("info", f"Vesk logging initialized. Writing to {log_file}")


def sentinel_index(fake: FakeRedis) -> int:
    """Connects once more and returns that connection's accept index.

    The fake accepts in arrival order, so the index counts every connection made before it,
    including ones the fake had not accepted yet when this was called.
    """
    with socket.create_connection((fake.host, fake.port), timeout=2) as probe:
        probe.sendall(b"*1\r\n$8\r\nSENTINEL\r\n")
        probe.recv(256)  # the fake records a command before answering it
    return [index for index, command in fake.all_commands() if command == [b"SENTINEL"]][-1]


def connections_opened_by(fake: FakeRedis, action: Callable[[], object]) -> int:
    before = sentinel_index(fake)
    action()
    return sentinel_index(fake) - before - 1


def client_ids(server: RedisServer) -> set[str]:
    return {entry["id"] for entry in server.client_list()}


def wait_until(condition: Callable[[], bool], timeout: float = CONNECTED_WITHIN) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.01)


@pytest.fixture
def refused_port() -> Iterator[int]:
    """A loopback port that is bound but not listening: every connect is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


# -- argument conversion ----------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {"port": 6379.0}),
        ((), {"port": "6379"}),
        ((), {"port": 2**31}),
        ((), {"pool_size": -(2**31) - 1}),
        ((), {"timeout_ms": 1.5}),
        ((), {"host": 127}),
        ((), {"log_file": None}),
        ((), {"enable_console_logging": "yes"}),
        ((), {"database": 0}),
        (("127.0.0.1",), {"host": "127.0.0.1"}),
    ],
    ids=[
        "float port",
        "str port",
        "port above int32",
        "pool_size below int32",
        "float timeout",
        "int host",
        "None log_file",
        "str console flag",
        "unknown keyword",
        "host twice",
    ],
)
def test_unconvertible_arguments_raise_type_error_before_any_effect(
    args: tuple, kwargs: dict, fake_redis: FakeRedis, log_file: str
) -> None:
    options = {"port": fake_redis.port, "pool_size": 1, "log_file": log_file, **kwargs}

    def construct() -> None:
        with pytest.raises(TypeError):
            RedisClient(*args, **options)

    assert connections_opened_by(fake_redis, construct) == 0
    assert not Path(log_file).exists()


def test_bytes_bool_and_index_arguments_convert(fake_redis: FakeRedis, log_file: str) -> None:
    built: list[RedisClient] = []

    def construct() -> None:
        built.append(
            RedisClient(
                host=b"127.0.0.1",
                port=Index(fake_redis.port),
                pool_size=True,
                timeout_ms=Index(500),
                log_file=log_file.encode(),
            )
        )

    assert connections_opened_by(fake_redis, construct) == 1
    assert built[0].ping() == "PONG"
    assert log_entries(log_file)[0] == init_line(log_file)


def test_port_true_means_port_one(log_file: str) -> None:
    with pytest.raises(RuntimeError, match=r"^Redis Connection Failed: "):
        RedisClient(port=True, pool_size=1, log_file=log_file)


@pytest.mark.parametrize(("flag", "console_on"), [(False, False), (None, False), (True, True), (1, True)])
def test_console_logging_flag(flag, console_on: bool, fake_redis: FakeRedis, log_file: str, capfd) -> None:
    RedisClient(port=fake_redis.port, log_file=log_file, enable_console_logging=flag)
    out, err = capfd.readouterr()
    if console_on:
        expected = [
            ("info", f"Vesk logging initialized. Writing to console and {log_file}"),
            ("debug", "Initializing RedisClient with pool_size=5"),
        ]
        assert parse_entries(out.splitlines()) == expected
    else:
        expected = [init_line(log_file)]
        assert out == ""
    assert log_entries(log_file) == expected
    assert err == ""


# -- the log file ---------------------------------------------------------------


def test_default_log_file_is_created_in_the_working_directory(
    fake_redis: FakeRedis, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capfd
) -> None:
    monkeypatch.chdir(tmp_path)
    RedisClient(port=fake_redis.port, pool_size=1)
    assert log_entries(tmp_path / "vesk_debug.log") == [init_line("vesk_debug.log")]
    assert capfd.readouterr().out == ""


def test_existing_log_is_appended_to(fake_redis: FakeRedis, log_file: str) -> None:
    Path(log_file).write_text("line of an earlier run\n")
    RedisClient(port=fake_redis.port, pool_size=1, log_file=log_file)
    lines = read_log(log_file)
    assert lines[0] == "line of an earlier run"
    assert parse_entries(lines[1:]) == [init_line(log_file)]


def test_missing_log_directories_are_created(fake_redis: FakeRedis, tmp_path: Path) -> None:
    nested = str(tmp_path / "var" / "log" / "vesk.log")
    RedisClient(port=fake_redis.port, pool_size=1, log_file=nested)
    assert log_entries(nested) == [init_line(nested)]


def test_newest_client_decides_the_log_file(fake_redis: FakeRedis, tmp_path: Path) -> None:
    first_log, second_log = str(tmp_path / "first.log"), str(tmp_path / "second.log")
    first = RedisClient(port=fake_redis.port, pool_size=1, log_file=first_log)
    second = RedisClient(port=fake_redis.port, pool_size=1, log_file=second_log)
    assert first.ping() == second.ping() == "PONG"
    assert log_entries(first_log) == [init_line(first_log)]
    assert log_entries(second_log) == [
        init_line(second_log),
        ("debug", "Executing PING command"),
        ("debug", "Executing PING command"),
    ]


def test_unopenable_log_file_is_reported_and_the_client_still_works(
    fake_redis: FakeRedis, tmp_path: Path, capfd
) -> None:
    earlier_log = str(tmp_path / "earlier.log")
    earlier = RedisClient(port=fake_redis.port, pool_size=1, log_file=earlier_log)
    regular_file = tmp_path / "not-a-directory"
    regular_file.write_text("")
    capfd.readouterr()

    client = RedisClient(port=fake_redis.port, pool_size=1, log_file=str(regular_file / "vesk.log"))

    err_lines = capfd.readouterr().err.splitlines()
    assert len(err_lines) == 1 and err_lines[0].startswith("Log init failed: ")
    assert client.ping() == "PONG"
    assert earlier.ping() == "PONG"
    # The failed setup already dropped the earlier logger and left no default one: lines are lost.
    assert log_entries(earlier_log) == [init_line(earlier_log)]
    assert capfd.readouterr() == ("", "")


# -- failures -------------------------------------------------------------------


@pytest.mark.parametrize("pool_size", [0, -1])
def test_pool_size_below_one_fails_before_any_effect(
    pool_size: int, fake_redis: FakeRedis, tmp_path: Path
) -> None:
    earlier_log = str(tmp_path / "earlier.log")
    earlier = RedisClient(port=fake_redis.port, pool_size=1, log_file=earlier_log)
    rejected_log = tmp_path / "rejected.log"

    def construct() -> None:
        with pytest.raises(RuntimeError) as caught:
            RedisClient(port=fake_redis.port, pool_size=pool_size, log_file=str(rejected_log))
        assert str(caught.value) == "pool_size must be at least 1"

    assert connections_opened_by(fake_redis, construct) == 0
    assert not rejected_log.exists()
    earlier.ping()
    assert log_entries(earlier_log)[-1] == ("debug", "Executing PING command")


def test_refused_connection_fails_and_logs_nothing_about_it(refused_port: int, log_file: str) -> None:
    with pytest.raises(RuntimeError) as caught:
        RedisClient(port=refused_port, pool_size=2, log_file=log_file)
    assert str(caught.value) == "Redis Connection Failed: Connection refused"
    assert log_entries(log_file) == [init_line(log_file)]


def test_failure_midway_closes_the_connections_already_opened(log_file: str) -> None:
    # A listener that is never accepted from and has a backlog of one completes exactly two
    # handshakes; the third connect is dropped and runs into the connect timeout. (A fake that
    # closes its listener cannot refuse in time: construction keeps the GIL, so its accept
    # thread does not run until the pool is already open.)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with pytest.raises(RuntimeError, match=r"^Redis Connection Failed: "):
            RedisClient(port=listener.getsockname()[1], pool_size=3, timeout_ms=200, log_file=log_file)

        listener.settimeout(2)
        for _ in range(2):
            accepted, _ = listener.accept()
            with accepted:
                accepted.settimeout(2)
                assert accepted.recv(16) == b"", "the client left an opened connection open"
    assert log_entries(log_file) == [init_line(log_file)]


# -- destruction ------------------------------------------------------------------


def test_destroying_a_client_closes_its_connections_and_keeps_the_logger(
    redis_server: RedisServer, tmp_path: Path
) -> None:
    before = client_ids(redis_server)
    staying = RedisClient(port=redis_server.port, pool_size=1, log_file=str(tmp_path / "staying.log"))
    latest_log = str(tmp_path / "latest.log")
    leaving = RedisClient(port=redis_server.port, pool_size=3, log_file=latest_log)
    opened = client_ids(redis_server) - before
    assert len(opened) == 4

    del leaving
    gc.collect()
    wait_until(lambda: len(client_ids(redis_server) & opened) == 1)

    assert staying.ping() == "PONG"
    assert log_entries(latest_log)[-1] == ("debug", "Executing PING command")
