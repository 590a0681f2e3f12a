"""vesk clients (sync, asyncio on both loops, run_many) when an answer cannot be used as it is:
a reply the reader cannot parse ends its call without a resend, the "cannot serve now" answers
that outlast the retries are ClusterDownError, and Ctrl-C raised while a warning is handed to
the "vesk" logger reaches the caller."""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator
from typing import Any

import pytest
import redis
from support import CLOSE, FakeConnection, FakeRedis, RedisServer, resp
from support.fake_redis import Action
from support.front_ends import FRONT_ENDS, LOOP_FACTORIES, AnyClient, open_client

import vesk
import vesk.asyncio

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

    options = {"port": fake_redis.port, "max_connections": 1, "retry_backoff_ms": 0}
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

    options = {"port": redis_server.port, "max_connections": 1, "retry_backoff_ms": 0}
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


# -- answers that say the deployment cannot serve now -------------------------------------

NOT_NOW = {
    "cluster-down": ("CLUSTERDOWN The cluster is down", vesk.ClusterDownError),
    "slot-not-served": ("CLUSTERDOWN Hash slot not served", vesk.ClusterDownError),
    "try-again": ("TRYAGAIN Multiple keys request during rehashing of slot", vesk.ClusterDownError),
    "master-down": ("MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.",
                    vesk.ClusterDownError),
    # One server's own state, not the deployment's: still the server's error answer.
    "loading": ("LOADING Redis is loading the dataset in memory", vesk.ResponseError),
    "busy": ("BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.",
             vesk.ResponseError),
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(("answer", "expected"), NOT_NOW.values(), ids=NOT_NOW.keys())
def test_a_not_now_answer_that_outlasts_the_retries_raises_its_class_with_the_server_text(
    fake_redis: FakeRedis, answer: str, expected: type[vesk.VeskError], front_end: str, way: str
) -> None:
    fake_redis.set_handler(lambda command, conn: resp.error(answer) if command[0] == b"EVALSHA" else None)

    options = {"port": fake_redis.port, "retry_attempts": 3, "retry_backoff_ms": 0}
    with open_client(front_end, **options) as client:
        (failure,) = outcomes(client, way, ["1"])

    assert type(failure) is expected
    assert isinstance(failure, vesk.ConnectionError) == (expected is vesk.ClusterDownError)
    assert str(failure) == answer
    # Nothing ran: a call, and an item of a batch, is sent again under the retry policy.
    assert len(evalshas(fake_redis)) == 3


def test_load_refused_by_a_cluster_that_is_down_is_a_cluster_down_error(fake_redis: FakeRedis) -> None:
    answer = resp.error("CLUSTERDOWN The cluster is down")
    fake_redis.set_handler(lambda command, conn: answer if command[0] == b"SCRIPT" else None)

    with vesk.Client(port=fake_redis.port, retry_backoff_ms=0) as client, pytest.raises(vesk.ClusterDownError) as raised:
        client.load(NESTED)

    assert str(raised.value) == "SCRIPT LOAD error: CLUSTERDOWN The cluster is down"
    assert sum(command[0] == b"SCRIPT" for _, command in fake_redis.all_commands()) == 3  # after its retries


# -- Ctrl-C while a warning is handed to logging ------------------------------------------


class InterruptOnWarning(logging.Handler):
    """Raises KeyboardInterrupt, as Ctrl-C would in the middle of logging, on the first
    warning that holds `text`; records every message it gets."""

    def __init__(self, text: str) -> None:
        super().__init__(logging.WARNING)
        self.text = text
        self.armed = True
        self.seen: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.seen.append(record.getMessage())
        if self.armed and self.text in record.getMessage():
            self.armed = False
            raise KeyboardInterrupt


@pytest.fixture
def interrupt_on_warning() -> Iterator[Callable[[str], InterruptOnWarning]]:
    """Installs an InterruptOnWarning on the "vesk" logger for the test."""
    logger = logging.getLogger("vesk")
    added: list[InterruptOnWarning] = []

    def install(text: str) -> InterruptOnWarning:
        added.append(InterruptOnWarning(text))
        logger.addHandler(added[-1])
        return added[-1]

    yield install
    for handler in added:
        logger.removeHandler(handler)


class LoadsOnce:
    """A fake server's handler: EVALSHA meets NOSCRIPT until the script is loaded, then
    answers as ten_times_or_unreadable does."""

    def __init__(self, loaded: bool) -> None:
        self.loaded = loaded

    def __call__(self, command: list[bytes], conn: FakeConnection) -> Action | None:
        if command[:2] == [b"SCRIPT", b"LOAD"]:
            self.loaded = True
            return resp.bulk(NESTED.sha)
        if command[0] == b"EVALSHA" and not self.loaded:
            return resp.error("NOSCRIPT No matching script. Please use EVAL.")
        return ten_times_or_unreadable(command, conn)


CALLS: dict[str, Callable[[vesk.Client], Any]] = {
    "ping": lambda client: client.ping(),
    "run": lambda client: client.run(NESTED, [RUNS_KEY], [2]),
    "run_many": lambda client: client.run_many(NESTED, [([RUNS_KEY], [2])]),
}
# The operation, the warning it logs (a retry after the server dropped the first attempt, or
# the reload of a script the server did not hold), and the warning logged after it, if any.
RETRIED = "Attempt 1/3 failed"
REOPENED = "Reopened a broken connection"
RELOADED = "loaded it again"
WARNED = {
    "ping-retried": ("ping", RETRIED, REOPENED),
    "run-retried": ("run", RETRIED, REOPENED),
    "run-reloaded": ("run", RELOADED, None),
    "run_many-reloaded": ("run_many", RELOADED, None),
}


@pytest.mark.parametrize(("operation", "warning", "later"), WARNED.values(), ids=WARNED.keys())
def test_ctrl_c_while_a_warning_is_logged_reaches_the_caller_and_the_client_still_works(
    fake_redis: FakeRedis, interrupt_on_warning: Callable[[str], InterruptOnWarning],
    operation: str, warning: str, later: str | None,
) -> None:  # fmt: skip
    fake_redis.set_handler(LoadsOnce(loaded=warning != RELOADED))
    with vesk.Client(port=fake_redis.port, max_connections=1, retry_backoff_ms=0) as client:
        client.ping()  # the connection is open before the fault
        if warning == RETRIED:
            fake_redis.queue(CLOSE)  # the call's first attempt loses its connection
        handler = interrupt_on_warning(warning)

        with pytest.raises(KeyboardInterrupt):
            CALLS[operation](client)

        assert client.ping() == "PONG"
        assert client.run(NESTED, [RUNS_KEY], [3]) == 30
    assert not handler.armed
    if later is not None:
        # Kept when the interrupt came, and handed over after the next call.
        assert later in handler.seen[-1], handler.seen


@pytest.mark.parametrize("loop_name", LOOP_FACTORIES)
def test_ctrl_c_while_a_warning_of_an_asyncio_call_is_logged_reaches_the_loop_and_the_call_completes(
    fake_redis: FakeRedis, interrupt_on_warning: Callable[[str], InterruptOnWarning], loop_name: str
) -> None:
    fake_redis.set_handler(LoadsOnce(loaded=False))
    loop = LOOP_FACTORIES[loop_name]()
    try:
        client = loop.run_until_complete(vesk.asyncio.Client.create(port=fake_redis.port))
        interrupt_on_warning(RELOADED)
        task = loop.create_task(client.run(NESTED, [RUNS_KEY], [5]))

        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(task)

        # The call's outcome was not lost with the interrupt.
        assert loop.run_until_complete(task) == 50
        assert loop.run_until_complete(client.run(NESTED, [RUNS_KEY], [6])) == 60
        loop.run_until_complete(client.aclose())
        loop.run_until_complete(loop.shutdown_default_executor())
    finally:
        loop.close()
