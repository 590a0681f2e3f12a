"""vesk.asyncio: every reply reaches its own caller, under load and under cancellation; calls
fail within bounds while the server restarts, pauses or dies, and the client recovers; aclose
fails what is pending and leaves nothing behind, and so does dropping a client unclosed (with a
ResourceWarning), in a forked child too; a client serves one loop only; and the
Limiter's asyncio-only parts (leases, many tasks on one limit). Every test runs on the
standard event loop and on uvloop. The limiter's shared behaviour and its model tests run
through this API as well, in tests/test_limiter*.py (see support/front_ends.py)."""

from __future__ import annotations

import asyncio
import gc
import os
import random
import re
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Coroutine, Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TypeAlias

import pytest
import redis
from support import FakeConnection, FakeRedis, RedisServer, resp
from support.front_ends import LOOP_FACTORIES
from support.loops import LoopRunner
from test_vesk_client import REPLIES

import vesk
import vesk.asyncio

# A bound on "did not hang" only: far beyond every timeout a test sets.
HANG = 30.0

# Echoes ARGV[1]; fails with a script error when it is "boom".
ECHO = vesk.Script("if ARGV[1] == 'boom' then return redis.error_reply('ERR boom requested') end return ARGV[1]")
# Another script, so that batches mix scripts: the key's server-side name and ARGV[1].
TAGGED = vesk.Script("return {KEYS[1], ARGV[1]}")
COUNT = vesk.Script("return redis.call('INCR', KEYS[1])")

Run: TypeAlias = Callable[[Coroutine[Any, Any, Any]], Any]


@pytest.fixture(params=LOOP_FACTORIES.values(), ids=LOOP_FACTORIES.keys())
def loop_factory(request: pytest.FixtureRequest) -> Callable[[], asyncio.AbstractEventLoop]:
    return request.param


@pytest.fixture
def run(loop_factory: Callable[[], asyncio.AbstractEventLoop]) -> Iterator[Run]:
    """Runs a coroutine to its end on this test's loop; one that takes longer than HANG fails."""
    with LoopRunner(loop_factory) as runner:

        def run(coroutine: Coroutine[Any, Any, Any]) -> Any:
            return runner.run(asyncio.wait_for(coroutine, HANG))

        yield run


async def echoes(client: vesk.asyncio.Client, tag: str, count: int = 1) -> None:
    """`count` calls in a row, each answered with its own value."""
    for n in range(count):
        value = f"{tag}:{n}"
        assert await client.run(ECHO, [], [value]) == value.encode()


async def echoes_of_tasks(client: vesk.asyncio.Client, tag: str, tasks: int, count: int) -> None:
    """`tasks` tasks at once, each making `count` calls in a row answered with its own values."""
    await asyncio.gather(*(echoes(client, f"{tag}{task}", count) for task in range(tasks)))


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def held() -> tuple[int, int]:
    """Open descriptors and threads (native ones too) of this process."""
    return open_fds(), len(os.listdir("/proc/self/task"))


async def wait_until(predicate: Callable[[], object]) -> None:
    """Polls until `predicate()` holds; the caller's HANG bound catches one that never does."""
    while not predicate():
        await asyncio.sleep(0.01)


# -- replies reach their callers --------------------------------------------------------

TASKS, CALLS = 64, 100


def test_many_tasks_on_one_client_each_get_their_own_replies(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    async def scenario() -> vesk.ClientStats:
        async with await vesk.asyncio.Client.create(port=redis_server.port) as client:

            async def caller(task: int) -> None:
                for call in range(CALLS):
                    value = f"{task}:{call}"
                    match call % 4:
                        case 0:
                            assert await client.run(ECHO, [], [value]) == value.encode()
                        case 1:
                            expected = [client.hashed_keys([value])[0], value.encode()]
                            assert await client.run(TAGGED, [value], [value]) == expected
                        case 2:
                            # An error reply in the middle of a batch shifts no other reply.
                            with pytest.raises(vesk.ResponseError, match="boom requested"):
                                await client.run(ECHO, [], ["boom"])
                        case 3:
                            outcomes = await client.run_many(ECHO, [([], [value]), ([], ["boom"]), ([], [value * 2])])
                            assert outcomes[0::2] == [value.encode(), (value * 2).encode()]
                            assert type(outcomes[1]) is vesk.ResponseError

            await asyncio.gather(*(caller(task) for task in range(TASKS)))
            return client.stats()

    reads_before = redis_db.info("stats")["total_reads_processed"]
    stats = run(scenario())
    reads = redis_db.info("stats")["total_reads_processed"] - reads_before

    # Calls issued in one turn of the loop went out together: the server read far fewer
    # times than it was called.
    assert reads <= TASKS * CALLS // 8
    # Each run and run_many is one operation; the runs answered with an error failed.
    assert (stats.calls, stats.failures) == (TASKS * CALLS, TASKS * len(range(2, CALLS, 4)))
    assert stats.reloads >= 2  # neither script was loaded before: each was on its first NOSCRIPT


def counters(stats: vesk.ClientStats) -> tuple[int, int, int, int, int]:
    return stats.calls, stats.failures, stats.retries, stats.reopens, stats.reloads


OPERATIONS: dict[str, Callable[[Any], Any]] = {
    "ping": lambda client: client.ping(),
    "load": lambda client: client.load(ECHO),
    "run": lambda client: client.run(ECHO, [], ["x"]),
    "run_many": lambda client: client.run_many(ECHO, [([], ["x"]), ([], ["boom"])]),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_stats_count_a_fresh_clients_first_operation_as_the_sync_client_does(
    run: Run, private_redis: RedisServer, operation: Callable[[Any], Any]
) -> None:
    with vesk.Client(port=private_redis.port) as sync_client:
        operation(sync_client)
        expected = counters(sync_client.stats())
    private_redis.client().script_flush()

    async def scenario() -> tuple[int, ...]:
        async with vesk.asyncio.Client(port=private_redis.port) as client:
            await operation(client)
            return counters(client.stats())

    assert run(scenario()) == expected
    assert expected[:2] == (1, 0)  # a run_many whose item failed returned: not a failure


def test_stats_count_timed_out_calls_and_reopened_connections_as_the_sync_client_does(
    run: Run, private_redis: RedisServer
) -> None:
    options: dict[str, Any] = {"port": private_redis.port, "socket_timeout": 0.2, "breaker_failures": 0}

    def sync_scenario() -> tuple[int, ...]:
        # One pooled connection, as the loop keeps one per server.
        with vesk.Client(**options, max_connections=1) as client:
            client.ping()
            private_redis.pause()
            with pytest.raises(vesk.TimeoutError):
                client.ping()
            private_redis.resume()
            client.ping()
            private_redis.restart()
            client.ping()
            return counters(client.stats())

    async def scenario() -> tuple[int, ...]:
        async with vesk.asyncio.Client(**options) as client:
            await client.ping()
            private_redis.pause()
            with pytest.raises(vesk.TimeoutError):
                await client.ping()
            private_redis.resume()
            await client.ping()
            private_redis.restart()
            await client.ping()
            return counters(client.stats())

    expected = sync_scenario()
    answered = run(scenario())
    # Four operations, one failed; each connection that broke (a timed-out attempt's, the
    # restarted server's) was replaced by a reopened one. Retries may differ: the sync
    # client finds a dead connection before using it, the loop's on its first write.
    assert (answered[0], answered[1], answered[3]) == (expected[0], expected[1], expected[3])
    assert expected[:2] == (4, 1) and expected[3] >= 2


def test_cancelled_calls_never_take_or_give_replies(run: Run, redis_server: RedisServer, redis_db: redis.Redis) -> None:
    rng = random.Random(20251208)
    count = 3000

    async def scenario() -> None:
        async with await vesk.asyncio.Client.create(port=redis_server.port, max_batch=64) as client:
            loop = asyncio.get_running_loop()
            tasks = [asyncio.create_task(client.run(ECHO, [], [str(n)])) for n in range(count)]
            # Cancelled before it starts ("now"), after it queued its call but before the hand-over
            # ("soon"), or at a random moment up to 50 ms on, mostly while its batch is under way;
            # a quarter is left alone.
            kept = set(rng.sample(range(count), count // 4))
            for n, task in enumerate(tasks):
                if n not in kept:
                    when = rng.choice(["now", "soon", "later"])
                    if when == "now":
                        task.cancel()
                    elif when == "soon":
                        loop.call_soon(task.cancel)
                    else:
                        loop.call_later(rng.uniform(0, 0.05), task.cancel)
            results = await asyncio.gather(*tasks, return_exceptions=True)
            for n, result in enumerate(results):
                if isinstance(result, asyncio.CancelledError):
                    assert n not in kept
                else:
                    assert result == str(n).encode(), (n, result)
            # No connection is left out of step: every later call gets its own reply.
            await echoes_of_tasks(client, "after", TASKS, 10)

    run(scenario())


def test_a_call_cancelled_before_it_is_handed_over_never_reaches_the_server(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    async def scenario() -> int:
        async with await vesk.asyncio.Client.create(port=redis_server.port) as client:
            tasks = [asyncio.create_task(client.run(COUNT, ["n"])) for _ in range(50)]
            # Each task queues its call in this turn; the hand-over is scheduled after us.
            await asyncio.sleep(0)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return await client.run(COUNT, ["n"])

    assert run(scenario()) == 1


def test_a_call_sends_its_arguments_as_they_were_when_it_was_made(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    async def scenario() -> None:
        async with await vesk.asyncio.Client.create(port=redis_server.port) as client:
            keys, args = ["before"], ["before"]
            call = asyncio.create_task(client.run(TAGGED, keys, args))
            await asyncio.sleep(0)  # the call is made; it is handed over later in this turn
            keys[0] = args[0] = "after"
            assert await call == [client.hashed_keys(["before"])[0], b"before"]

    run(scenario())


@pytest.mark.parametrize(
    ("keys", "args"),
    [([1], []), ([bytearray(b"k")], []), ([], [1.5]), ([], [None]), ("key", []), ([], b"12")],
    ids=["int-key", "bytearray-key", "float-arg", "none-arg", "str-as-keys", "bytes-as-args"],
)
def test_wrong_types_are_refused_at_the_call_and_run_many_then_runs_nothing(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis, keys: Any, args: Any
) -> None:
    async def scenario() -> None:
        async with await vesk.asyncio.Client.create(port=redis_server.port) as client:
            with pytest.raises(TypeError):
                await client.run(COUNT, keys, args)
            with pytest.raises(TypeError):
                await client.run_many(COUNT, [(["n"], []), (keys, args), (["n"], [])])
            assert await client.run(COUNT, ["n"]) == 1

    run(scenario())


@pytest.mark.parametrize(("reply", "expected"), [case[1:] for case in REPLIES], ids=[case[0] for case in REPLIES])
def test_replies_convert_as_the_sync_clients_do(
    run: Run, fake_redis: FakeRedis, reply: bytes, expected: object
) -> None:
    async def scenario() -> object:
        options = {"socket_timeout": 5, "retry_backoff_ms": 0}
        async with await vesk.asyncio.Client.create(port=fake_redis.port, **options) as client:
            # The connection opens with the first call: its set-up PING comes first.
            fake_redis.queue(resp.simple("PONG"), reply)
            try:
                return await client.run(ECHO, ["k"], [1])
            except vesk.VeskError as failure:
                return failure

    result = run(scenario())

    if isinstance(expected, Exception):
        assert type(result) is type(expected) and str(result) == str(expected)
    else:
        assert result == expected and repr(result) == repr(expected)
    assert [command[0] for _, command in fake_redis.all_commands()] == [b"PING", b"EVALSHA"]


# -- when the server fails ----------------------------------------------------------------

FAULTS: dict[str, tuple[Callable[[RedisServer], object], Callable[[RedisServer], object]]] = {
    "restart": (RedisServer.stop, RedisServer.start),
    "kill": (RedisServer.kill, RedisServer.start),
    "pause": (RedisServer.pause, RedisServer.resume),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_calls_under_load_fail_within_bounds_while_the_server_is_away_then_recover(
    run: Run, private_redis: RedisServer, fault: str
) -> None:
    down, up = FAULTS[fault]
    callers = 16

    async def scenario() -> list[vesk.VeskError]:
        options = {"socket_timeout": 0.3, "retry_attempts": 2, "retry_backoff_ms": 10}
        async with await vesk.asyncio.Client.create(port=private_redis.port, **options) as client:
            failures: list[vesk.VeskError] = []
            failed: set[int] = set()  # callers that saw a failure since the fault
            recovered: set[int] = set()  # callers answered again after the server came back
            server_back = asyncio.Event()
            stop = asyncio.Event()

            async def caller(task: int) -> None:
                n = 0
                while not stop.is_set():
                    value = f"{task}:{n}"
                    n += 1
                    try:
                        reply = await client.run(ECHO, [], [value])
                    except vesk.ConnectionError as failure:  # TimeoutError is one
                        failures.append(failure)
                        failed.add(task)
                        continue
                    assert reply == value.encode()
                    if server_back.is_set():
                        recovered.add(task)
                    await asyncio.sleep(0)

            tasks = [asyncio.create_task(caller(task)) for task in range(callers)]
            await asyncio.sleep(0.05)
            assert not failures
            await asyncio.to_thread(down, private_redis)
            await wait_until(lambda: len(failed) == callers)  # every caller was told, none hangs
            await asyncio.to_thread(up, private_redis)
            server_back.set()
            await wait_until(lambda: len(recovered) == callers)
            stop.set()
            await asyncio.gather(*tasks)
            await echoes_of_tasks(client, "after", callers, 5)
            return failures

    failures = run(scenario())

    if fault == "pause":
        assert any(isinstance(failure, vesk.TimeoutError) for failure in failures)


def test_a_paused_server_times_out_and_its_late_replies_reach_no_one(run: Run, private_redis: RedisServer) -> None:
    async def scenario() -> None:
        # Without the breaker: five timeouts would open it, and this is about the timeouts alone.
        options = {"socket_timeout": 0.2, "retry_attempts": 1, "breaker_failures": 0}
        async with await vesk.asyncio.Client.create(port=private_redis.port, **options) as client:
            await echoes(client, "before")
            private_redis.pause()
            try:
                late = await asyncio.gather(*(echoes(client, f"late{n}") for n in range(5)), return_exceptions=True)
                with pytest.raises(vesk.TimeoutError):
                    await client.ping()
            finally:
                private_redis.resume()
            assert all(isinstance(result, vesk.TimeoutError) for result in late), late
            await echoes_of_tasks(client, "fresh", 5, 3)
            assert await client.ping() == "PONG"

    run(scenario())


# Every operation that talks to the server.
USES: dict[str, Callable[[vesk.asyncio.Client], Coroutine[Any, Any, Any]]] = {
    "run": lambda client: client.run(ECHO, [], ["x"]),
    "run_many": lambda client: client.run_many(ECHO, [([], ["x"])]),
    "ping": lambda client: client.ping(),
    "load": lambda client: client.load(ECHO),
}


# -- closing ------------------------------------------------------------------------------


@pytest.mark.parametrize("paused", [False, True], ids=["serving", "paused"])
def test_aclose_fails_pending_calls_and_leaves_nothing_behind(
    run: Run, private_redis: RedisServer, paused: bool
) -> None:
    name = "vesk-closing"

    def ours() -> list[dict[str, str]]:
        return [entry for entry in private_redis.client_list() if entry["name"] == name]

    def is_closed_error(outcome: object) -> bool:
        return type(outcome) is vesk.ConnectionError and str(outcome) == "Client is closed"

    async def scenario() -> None:
        fds = open_fds()
        options = {"socket_timeout": 0.5, "retry_attempts": 1, "max_batch": 1, "client_name": name}
        client = await vesk.asyncio.Client.create(port=private_redis.port, **options)
        await echoes(client, "warm")
        assert len(ours()) == 1
        if paused:
            private_redis.pause()
        # Calls handed over: one batch at a time goes out, the rest wait in the engine...
        handed_over = [asyncio.create_task(client.run(ECHO, [], [str(n)])) for n in range(20)]
        for _ in range(3):
            await asyncio.sleep(0)
        # ...and calls made in the very turn of aclose, never handed over.
        unsent = [asyncio.create_task(client.run(ECHO, [], [str(n)])) for n in range(20)]
        await asyncio.sleep(0)
        await client.aclose()
        if paused:
            private_redis.resume()

        # Every call ends: a future left behind would make these time out.
        unsent_outcomes = await asyncio.wait_for(asyncio.gather(*unsent, return_exceptions=True), 5)
        assert all(is_closed_error(outcome) for outcome in unsent_outcomes)
        outcomes = await asyncio.wait_for(asyncio.gather(*handed_over, return_exceptions=True), 5)
        answered = [n for n, outcome in enumerate(outcomes) if not is_closed_error(outcome)]
        if paused:
            # Only the one call already sent may end otherwise: timed out while the server slept.
            assert len(answered) <= 1 and all(isinstance(outcomes[n], vesk.TimeoutError) for n in answered), outcomes
        else:
            # A call already sent ends with its own reply.
            assert all(outcomes[n] == str(n).encode() for n in answered), outcomes
        assert client.closed
        for use in USES.values():
            with pytest.raises(vesk.ConnectionError, match="^Client is closed$"):
                await use(client)
        await client.aclose()  # idempotent
        await wait_until(lambda: not ours())
        assert open_fds() == fds  # its descriptor and sockets are closed

    run(scenario())


def test_run_many_cancelled_part_way_gives_up_the_rest_quietly(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis, caplog: pytest.LogCaptureFixture
) -> None:
    async def scenario() -> None:
        async with await vesk.asyncio.Client.create(port=redis_server.port) as client:
            task = asyncio.create_task(client.run_many(ECHO, [([], ["boom"])] * 20))
            for _ in range(3):
                await asyncio.sleep(0)  # handed over
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await echoes(client, "after")  # one connection: the abandoned batch has completed by now
        del task
        gc.collect()

    run(scenario())

    assert "never retrieved" not in caplog.text


# -- dropped without closing ---------------------------------------------------------------

UNCLOSED = "^unclosed vesk.asyncio.Client "
DROPPED = 50


@pytest.mark.parametrize("ending", ["closed", "dropped", "dropped-in-a-cycle"])
def test_dropped_clients_release_everything_while_the_loop_runs_and_unclosed_ones_warn(
    run: Run, redis_server: RedisServer, ending: str
) -> None:
    async def scenario() -> list[warnings.WarningMessage]:
        loop = asyncio.get_running_loop()
        # ping's executor thread, started now, is not counted as the clients'.
        loop.set_default_executor(ThreadPoolExecutor(1))
        await loop.run_in_executor(None, lambda: None)
        before = held()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for n in range(DROPPED):
                client = vesk.asyncio.Client(port=redis_server.port)
                await (client.run(ECHO, [], ["x"]) if n % 2 else client.ping())
                if ending == "closed":
                    await client.aclose()
                elif ending == "dropped-in-a-cycle":
                    client.cycle = [client]  # type: ignore[attr-defined]
                del client
            gc.collect()
        assert held() == before  # connections all gone, no thread left
        return [warning for warning in caught if issubclass(warning.category, ResourceWarning)]

    warned = run(scenario())

    assert len(warned) == (0 if ending == "closed" else DROPPED)
    assert all(type(warning.source) is vesk.asyncio.Client for warning in warned)
    assert all(re.match(UNCLOSED, str(warning.message)) for warning in warned)


def test_a_client_dropped_with_a_call_pending_answers_it_then_goes(run: Run, redis_server: RedisServer) -> None:
    async def scenario() -> None:
        before = held()
        client = vesk.asyncio.Client(port=redis_server.port)
        call = asyncio.create_task(client.run(ECHO, [], ["kept"]))
        del client
        gc.collect()  # the call's coroutine still holds its client
        with pytest.warns(ResourceWarning, match=UNCLOSED):
            assert await call == b"kept"
        assert held() == before

    run(scenario())


def test_dropping_a_client_never_waits_for_a_batch_still_being_sent(
    run: Run, fake_redis_factory: Callable[..., FakeRedis]
) -> None:
    arrived, answer = threading.Event(), threading.Event()

    def held_back(command: list[bytes], conn: FakeConnection) -> bytes | None:
        if command[0] != b"EVALSHA":
            return None
        arrived.set()
        answer.wait(2 * HANG)
        return resp.bulk("late")

    fake = fake_redis_factory(held_back)

    async def scenario() -> None:
        before = held()
        client = vesk.asyncio.Client(port=fake.port, socket_timeout=2 * HANG)
        call = asyncio.create_task(client.run(ECHO, [], ["x"]))
        await wait_until(arrived.is_set)
        call.cancel()
        await asyncio.wait([call])
        assert call.cancelled()
        # Only a finalizer that waited for the batch would see this reply: it comes after HANG.
        late = threading.Timer(HANG, answer.set)
        late.start()
        try:
            with pytest.warns(ResourceWarning, match=UNCLOSED):
                del call, client
                gc.collect()
            assert not answer.is_set()
        finally:
            late.cancel()
            answer.set()
        await wait_until(lambda: held() == before)  # once the batch ends, its engine goes

    run(scenario())


def wait_for_child(pid: int) -> int | None:
    """The child's exit code, or None when it hung (then it is killed)."""
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


async def refused_in_the_child(client: vesk.asyncio.Client) -> None:
    """A call raises a clear error; closing returns at once."""
    with pytest.raises(vesk.ConnectionError, match="made before fork"):
        await client.run(ECHO, [], ["child"])
    await client.aclose()


# What the child does with its copy of the client: drops it, or calls and closes it on a loop of its own.
IN_CHILD: dict[str, Callable[[vesk.asyncio.Client], None]] = {
    "drop": lambda client: None,
    "call-and-aclose": lambda client: asyncio.run(refused_in_the_child(client)),
}


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
@pytest.mark.parametrize("in_child", IN_CHILD)
@pytest.mark.parametrize("bound", [False, True], ids=["never-used", "bound"])
def test_a_forked_child_drops_its_copy_without_hanging_or_touching_the_parents(
    loop_factory: Callable[[], asyncio.AbstractEventLoop], redis_server: RedisServer, bound: bool, in_child: str
) -> None:
    with LoopRunner(loop_factory) as runner:
        client = vesk.asyncio.Client(port=redis_server.port)
        if bound:
            runner.run(echoes(client, "before"))
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                warnings.simplefilter("ignore", ResourceWarning)
                IN_CHILD[in_child](client)
                del client
                gc.collect()
                status = 0
            finally:
                os._exit(status)
        assert wait_for_child(pid) == 0
        # The parent's connections and loop readers are untouched.
        runner.run(asyncio.wait_for(echoes_of_tasks(client, "after", 4, 5), HANG))
        runner.run(client.aclose())


# What a closed or forked client's calls fail with, and the uses retried (a fail-open limiter's hit too).
UNUSABLE = {"closed": "^Client is closed$", "forked": "made before fork"}
RETRIED: dict[str, Callable[[vesk.asyncio.Client, vesk.asyncio.Limiter], Any]] = {
    **{name: lambda client, limiter, use=use: use(client) for name, use in USES.items()},
    "hit": lambda client, limiter: limiter.hit("u", vesk.FixedWindow(3, 10)),
}


async def retried_without_holding_the_loop(client: vesk.asyncio.Client, use: str, message: str) -> None:
    """A task retrying `use` in a tight loop: each failure comes through the loop, so another task
    runs in between, and a call made with wrong arguments is still refused at once."""
    limiter = vesk.asyncio.Limiter(client, on_error="allow")
    turns = 0

    async def other() -> None:
        nonlocal turns
        while True:
            await asyncio.sleep(0)
            turns += 1

    task = asyncio.create_task(other())
    await asyncio.sleep(0)
    first = turns
    for _ in range(100):
        call = RETRIED[use](client, limiter)  # made: nothing is raised until it is awaited
        try:
            outcome = await call
        except vesk.ConnectionError as failure:
            outcome = failure
        error = outcome.error if isinstance(outcome, vesk.Decision) else outcome
        assert type(error) is vesk.ConnectionError and re.search(message, str(error)), outcome
    assert turns - first >= 100
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    with pytest.raises(TypeError):
        client.run(ECHO, [object()])


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
@pytest.mark.parametrize("use", RETRIED)
@pytest.mark.parametrize("unusable", UNUSABLE)
def test_a_closed_or_forked_clients_calls_fail_through_the_loop(
    loop_factory: Callable[[], asyncio.AbstractEventLoop], redis_server: RedisServer, unusable: str, use: str
) -> None:
    with LoopRunner(loop_factory) as runner:
        client = vesk.asyncio.Client(port=redis_server.port)
        runner.run(echoes(client, "before"))
        if unusable == "closed":
            runner.run(client.aclose())
            runner.run(asyncio.wait_for(retried_without_holding_the_loop(client, use, UNUSABLE[unusable]), HANG))
            return
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                warnings.simplefilter("ignore", ResourceWarning)
                with LoopRunner(loop_factory) as child:
                    child.run(retried_without_holding_the_loop(client, use, UNUSABLE[unusable]))
                status = 0
            finally:
                os._exit(status)
        assert wait_for_child(pid) == 0
        runner.run(client.aclose())


# -- one client, any loop ---------------------------------------------------------------------


def test_one_client_serves_successive_loops_and_other_threads_and_each_loop_s_connection_goes_with_it(
    loop_factory: Callable[[], asyncio.AbstractEventLoop], redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    name = "vesk-any-loop"
    client = vesk.asyncio.Client(port=redis_server.port, client_name=name)  # as at import time: no loop yet

    def ours() -> int:
        return sum(entry["name"] == name for entry in redis_server.client_list())

    # Three loops one after another, as three asyncio.run calls make them.
    for round_ in range(3):
        with LoopRunner(loop_factory) as runner:
            runner.run(echoes_of_tasks(client, f"loop{round_}-", 8, 5))
            assert runner.run(client.ping()) == "PONG"
        # The closed loop's connection goes when the client is next used elsewhere.
        assert ours() <= 1

    outcomes: list[object] = []

    def in_another_thread() -> None:
        with LoopRunner(loop_factory) as runner:
            outcomes.append(runner.run(client.run(ECHO, [], ["thread"])))

    thread = threading.Thread(target=in_another_thread)
    thread.start()
    thread.join(HANG)
    assert outcomes == [b"thread"]
    with LoopRunner(loop_factory) as runner:
        runner.run(client.aclose())
        assert client.closed
        with pytest.raises(vesk.ConnectionError, match="^Client is closed$"):
            runner.run(client.run(ECHO, [], ["x"]))
    assert ours() == 0


def test_a_client_made_while_the_server_is_down_fails_its_calls_then_works_once_the_server_is_up(
    run: Run, private_redis: RedisServer
) -> None:
    private_redis.stop()
    client = vesk.asyncio.Client(port=private_redis.port, retry_attempts=1)  # neither blocks nor fails

    async def scenario() -> None:
        with pytest.raises(vesk.ConnectionError, match="^Redis Connection Failed: Connection refused$"):
            await client.run(ECHO, [], ["early"])
        await asyncio.to_thread(private_redis.start)
        assert await client.run(ECHO, [], ["late"]) == b"late"
        await client.aclose()

    run(scenario())


@pytest.mark.parametrize("size", [1, 8 * 1024 * 1024], ids=["small", "beyond-the-socket-buffers"])
def test_commands_and_replies_larger_than_the_socket_buffers_go_whole_among_small_ones(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis, size: int
) -> None:
    big = "x" * size

    async def scenario() -> None:
        async with vesk.asyncio.Client(port=redis_server.port, socket_timeout=10) as client:
            small = [client.run(ECHO, [], [str(n)]) for n in range(50)]
            replies = await asyncio.gather(client.run(ECHO, [], [big]), *small, client.run(ECHO, [], [big]))
            assert replies[0] == replies[-1] == big.encode()
            assert replies[1:-1] == [str(n).encode() for n in range(50)]

    run(scenario())


def test_a_loop_closed_with_calls_in_flight_leaves_no_warning_and_the_client_works_on(
    loop_factory: Callable[[], asyncio.AbstractEventLoop], private_redis: RedisServer
) -> None:
    client = vesk.asyncio.Client(port=private_redis.port, socket_timeout=5)
    fds = open_fds()
    loop = loop_factory()
    unraisable: list[Any] = []
    hook, sys_hook = sys.unraisablehook, unraisable.append
    sys.unraisablehook = sys_hook
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            loop.run_until_complete(echoes(client, "before"))
            private_redis.pause()
            calls = [loop.create_task(client.run(ECHO, [], [str(n)])) for n in range(100)]
            loop.run_until_complete(asyncio.sleep(0.05))  # sent, unanswered
            assert not any(call.done() for call in calls)
            loop.close()  # the calls still in flight
            private_redis.resume()
            with LoopRunner(loop_factory) as runner:
                runner.run(echoes_of_tasks(client, "after", 8, 5))
                runner.run(client.aclose())
            del calls, loop
            gc.collect()
    finally:
        sys.unraisablehook = hook
    assert [warning for warning in caught if "vesk" in str(warning.message)] == []
    assert unraisable == []
    assert open_fds() <= fds  # the closed loop's connection is gone too (the loop's own descriptors as well)


@pytest.mark.parametrize("options", [{"max_batch": 0}, {"max_batch": True}, {"max_batch": 1.5}], ids=repr)
def test_invalid_engine_options_are_refused(redis_server: RedisServer, options: dict[str, Any]) -> None:
    with pytest.raises((ValueError, TypeError), match=next(iter(options))):
        vesk.asyncio.Client(port=redis_server.port, **options)


def test_from_url_reaches_the_server_and_database(run: Run, redis_server: RedisServer, redis_db: redis.Redis) -> None:
    async def scenario() -> None:
        client = vesk.asyncio.Client.from_url(f"redis://127.0.0.1:{redis_server.port}/3")
        async with client:
            assert await client.run(COUNT, ["n"]) == 1

    run(scenario())
    with redis_server.client(db=3) as db3:
        assert db3.dbsize() == 1
    assert redis_db.dbsize() == 0


# -- the limiter -----------------------------------------------------------------------------

Scenario: TypeAlias = Callable[[vesk.asyncio.Limiter], Coroutine[Any, Any, None]]


def with_limiter(run: Run, port: int, scenario: Scenario, **options: Any) -> None:
    async def main() -> None:
        async with await vesk.asyncio.Client.create(port=port) as client:
            await scenario(vesk.asyncio.Limiter(client, prefix="test:", **options))

    run(main())


class Boom(Exception):
    pass


def test_lease_holds_slots_for_the_block_and_releases_them_however_it_ends(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    slots = vesk.Concurrency(2, 600)
    roomy = vesk.FixedWindow(100, 600)

    async def free(limiter: vesk.asyncio.Limiter) -> int:
        return (await limiter.peek("u", slots, roomy)).states[0].remaining

    async def scenario(limiter: vesk.asyncio.Limiter) -> None:
        async with limiter.lease("u", slots, roomy) as first:
            assert first.allowed and first.lease is not None
            assert await free(limiter) == 1
            with pytest.raises(Boom):
                async with limiter.lease("u", slots, roomy, cost=1) as second:
                    assert second.allowed and await free(limiter) == 0
                    async with limiter.lease("u", slots, roomy) as third:
                        assert not third.allowed and third.lease is None
                    assert await free(limiter) == 0  # a denied lease gives nothing back
                    raise Boom
            assert await free(limiter) == 1
        assert await free(limiter) == 2

        with pytest.raises(ValueError, match="Concurrency"):
            async with limiter.lease("u", roomy):
                pass

    with_limiter(run, redis_server.port, scenario)


@pytest.mark.parametrize("cancels", [1, 2], ids=["in-the-block", "again-while-releasing"])
def test_a_lease_cancelled_in_its_block_comes_back(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis, cancels: int
) -> None:
    slots = vesk.Concurrency(2, 600)

    async def scenario(limiter: vesk.asyncio.Limiter) -> None:
        entered = asyncio.Event()

        async def holder() -> None:
            async with limiter.lease("u", slots):
                entered.set()
                await asyncio.Event().wait()

        task = asyncio.create_task(holder())
        await entered.wait()
        assert (await limiter.peek("u", slots)).remaining == 1
        for _ in range(cancels):
            task.cancel()
            await asyncio.sleep(0)  # the first cancel leaves the block and starts the release
        with pytest.raises(asyncio.CancelledError):
            await task
        while (await limiter.peek("u", slots)).remaining != 2:
            await asyncio.sleep(0.01)

    with_limiter(run, redis_server.port, scenario)


def test_leases_cancelled_at_any_point_all_come_back(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    rng = random.Random(7)
    slots = vesk.Concurrency(5, 600)  # far longer than the test: no lease comes back by expiring

    async def scenario(limiter: vesk.asyncio.Limiter) -> None:
        held = 0
        most = 0

        async def worker() -> None:
            nonlocal held, most
            async with limiter.lease("shared", slots) as decision:
                if decision.allowed:
                    held += 1
                    most = max(most, held)
                    try:
                        await asyncio.sleep(rng.choice([0, 0.001, 0.01]))
                    finally:
                        held -= 1

        loop = asyncio.get_running_loop()
        for _ in range(5):
            tasks = [asyncio.create_task(worker()) for _ in range(40)]
            for task in tasks:
                if rng.random() < 0.7:
                    loop.call_later(rng.choice([0, 0.0005, 0.002, 0.005]), task.cancel)
            await asyncio.gather(*tasks, return_exceptions=True)
        assert 0 < most <= 5
        # Every lease granted, even to a caller cancelled while asking or releasing, comes back.
        while (await limiter.peek("shared", slots)).remaining != 5:
            await asyncio.sleep(0.01)

    with_limiter(run, redis_server.port, scenario)


@pytest.mark.parametrize("on_error", ["raise", "allow", "deny"])
def test_lease_when_redis_is_down_follows_the_failure_policy(
    run: Run, private_redis: RedisServer, on_error: vesk.limiter.OnError
) -> None:
    slots = vesk.Concurrency(2, 600)

    async def scenario() -> vesk.Decision | None:
        options = {"socket_timeout": 0.2, "retry_attempts": 1}
        async with await vesk.asyncio.Client.create(port=private_redis.port, **options) as client:
            limiter = vesk.asyncio.Limiter(client, on_error=on_error)
            await asyncio.to_thread(private_redis.stop)
            if on_error == "raise":
                with pytest.raises(vesk.ConnectionError):
                    async with limiter.lease("u", slots):
                        pass
                return None
            async with limiter.lease("u", slots) as decision:
                calls = client.stats().calls
            assert client.stats().calls == calls  # leaving the block asked nothing of the server that is gone
            return decision

    decision = run(scenario())

    if on_error != "raise":
        assert decision is not None
        assert (decision.allowed, decision.fallback) == ((True, "open") if on_error == "allow" else (False, "closed"))
        assert isinstance(decision.error, vesk.ConnectionError)


def test_tasks_on_one_limit_admit_exactly_the_bound(run: Run, redis_server: RedisServer, redis_db: redis.Redis) -> None:
    bound, tasks, attempts = 100, 64, 5
    limit = vesk.FixedWindow(bound, 3600)

    async def scenario(limiter: vesk.asyncio.Limiter) -> None:
        async def attempts_of_one() -> int:
            return sum([bool(await limiter.hit("shared", limit)) for _ in range(attempts)])

        admitted = await asyncio.gather(*(attempts_of_one() for _ in range(tasks)))
        assert tasks * attempts > bound
        assert sum(admitted) == bound
        assert (await limiter.peek("shared", limit)).remaining == 0

    with_limiter(run, redis_server.port, scenario)


def test_each_limiter_takes_only_its_own_client(redis_server: RedisServer) -> None:
    with vesk.Client(port=redis_server.port) as sync_client:
        with pytest.raises(TypeError, match="vesk.asyncio.Client"):
            vesk.asyncio.Limiter(sync_client)  # type: ignore[arg-type]
    async_client = vesk.asyncio.Client(port=redis_server.port)
    with pytest.raises(TypeError, match="vesk.Client"):
        vesk.Limiter(async_client)  # type: ignore[arg-type]
    asyncio.run(async_client.aclose())
