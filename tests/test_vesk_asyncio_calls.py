"""vesk.asyncio.Client.run's result: a coroutine and an asyncio future at once, completed natively.

The tasks waiting on calls resume in the loop step that read the replies; these tests hold
the promises that come with that: every way asyncio awaits a coroutine or a future works, a
call dropped unawaited is never sent, callbacks run in their contexts and their failures
reach the loop's exception handler, and a task that closes the client or raises Ctrl-C from
inside that step leaves every other call answered.
"""

from __future__ import annotations

import asyncio
import contextvars
import gc
import inspect
import warnings
import weakref
from collections.abc import Callable, Coroutine
from typing import Any

import pytest
import redis
from support import FakeRedis, RedisServer
from support.fake_redis import SILENT
from test_vesk_asyncio import COUNT, ECHO, HANG, Run, loop_factory, run  # noqa: F401 (fixtures)

import vesk
import vesk.asyncio

AWAITS: dict[str, Callable[[Coroutine[Any, Any, Any]], Any]] = {
    "await": lambda call: call,
    "create_task": asyncio.create_task,
    "ensure_future": asyncio.ensure_future,
    "gather": lambda call: asyncio.gather(call),
    "wait_for": lambda call: asyncio.wait_for(call, HANG),
    "shield": asyncio.shield,
}


@pytest.mark.parametrize("way", AWAITS.values(), ids=AWAITS.keys())
def test_every_way_of_awaiting_gets_the_reply(run: Run, redis_server: RedisServer, way: Callable[..., Any]) -> None:
    async def scenario() -> Any:
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            call = client.run(ECHO, [], ["x"])
            assert asyncio.iscoroutine(call) and asyncio.isfuture(call) and inspect.isawaitable(call)
            outcome = await way(call)
            assert call.done() and not call.cancelled() and call.exception() is None
            return outcome

    assert run(scenario()) in (b"x", [b"x"])


# Hand-offs that take the call as an asyncio future and return it unawaited.
HANDOFFS: dict[str, Callable[[Any], Any]] = {
    "ensure_future": asyncio.ensure_future,
    "wrap_future": asyncio.wrap_future,
}


@pytest.mark.parametrize("make", ["run", "hit"])
@pytest.mark.parametrize("handoff", HANDOFFS.values(), ids=HANDOFFS.keys())
def test_a_call_handed_to_asyncio_as_a_future_goes_out_though_nobody_awaits_it(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis, handoff: Callable[[Any], Any], make: str
) -> None:
    window = vesk.FixedWindow(10, 60)

    async def scenario() -> tuple[int, int]:
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            limiter = vesk.asyncio.Limiter(client)
            await limiter.hit("warm", window)  # the loop has its engine, the policy its script: both are native calls
            call = client.run(COUNT, ["fired"]) if make == "run" else limiter.hit("fired", window)
            future = handoff(call)
            while not future.done():  # the test's HANG bound catches a call never sent
                await asyncio.sleep(0.01)
            if make == "run":
                return future.result(), await client.run(COUNT, ["fired"])
            return future.result().remaining, (await limiter.peek("fired", window)).remaining

    assert run(scenario()) == ((1, 2) if make == "run" else (9, 9))


def test_a_failed_call_raises_wherever_it_is_awaited(run: Run, redis_server: RedisServer) -> None:
    async def scenario() -> None:
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            call = client.run(ECHO, [], ["boom"])
            with pytest.raises(vesk.ResponseError, match="boom requested") as raised:
                await call
            assert raised.value is call.exception()
            call = client.run(ECHO, [], ["boom"])
            (outcome,) = await asyncio.gather(call, return_exceptions=True)
            assert isinstance(outcome, vesk.ResponseError) and call.exception() is outcome
            with pytest.raises(vesk.ResponseError):
                call.result()

    run(scenario())


def test_a_call_made_outside_a_loop_runs_in_the_loop_that_awaits_it(redis_server: RedisServer) -> None:
    client = vesk.asyncio.Client(port=redis_server.port)
    try:
        assert asyncio.run(client.run(ECHO, [], ["outside"])) == b"outside"
    finally:
        asyncio.run(client.aclose())


def test_a_call_dropped_unawaited_is_never_sent_and_says_so(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    async def scenario() -> int:
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                client.run(COUNT, ["dropped"])
                gc.collect()
            assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [
                "a vesk.asyncio call was never awaited: it was not sent"
            ]
            closed = client.run(COUNT, ["dropped"])
            closed.close()  # as a coroutine closed unawaited: quietly dropped
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                del closed
                gc.collect()
            await asyncio.sleep(0.05)  # anything sent would have been answered by now
            return await client.run(COUNT, ["dropped"])

    assert run(scenario()) == 1


def test_cancel_before_and_after_sending_and_the_connection_stays_in_step(
    run: Run, redis_server: RedisServer, redis_db: redis.Redis
) -> None:
    async def scenario() -> None:
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            unsent = client.run(COUNT, ["cancelled"])
            assert unsent.cancel("given up") and not unsent.cancel()
            with pytest.raises(asyncio.CancelledError, match="given up"):
                await unsent
            sent = client.run(ECHO, [], ["late"])
            sent.add_done_callback(lambda _: None)  # starts it, as asyncio.gather does
            await asyncio.sleep(0)  # written
            assert sent.cancel() and sent.cancelled()
            with pytest.raises(asyncio.CancelledError):
                sent.result()
            assert await client.run(ECHO, [], ["next"]) == b"next"  # not the cancelled call's reply
            assert await client.run(COUNT, ["cancelled"]) == 1  # the unsent one never ran

    run(scenario())


# How a call waiting for its reply is cancelled under asyncio.gather, and what the gather gives.
GATHER_CANCELS = {
    "the call, raising": (False, lambda outer, call: call.cancel("stop")),
    "the call, returning exceptions": (True, lambda outer, call: call.cancel("stop")),
    "the gather": (False, lambda outer, call: outer.cancel("stop")),
}


@pytest.mark.parametrize(("return_exceptions", "cancel"), GATHER_CANCELS.values(), ids=GATHER_CANCELS.keys())
def test_a_call_cancelled_under_gather_ends_the_gather(
    run: Run, fake_redis_factory: Callable[..., FakeRedis], return_exceptions: bool, cancel: Callable[..., Any]
) -> None:
    fake = fake_redis_factory(lambda command, conn: SILENT if command[0] == b"EVALSHA" else None)

    async def scenario() -> None:
        async with vesk.asyncio.Client(port=fake.port, socket_timeout=HANG) as client:
            call = client.run(ECHO, [], ["x"])
            outer = asyncio.gather(call, return_exceptions=return_exceptions)
            await asyncio.sleep(0.05)  # sent, and waiting for its reply
            cancel(outer, call)
            done, _ = await asyncio.wait([outer], timeout=5)
            assert done, "the gather never ended"
            assert call.cancelled()
            if return_exceptions:
                (outcome,) = outer.result()
                assert isinstance(outcome, asyncio.CancelledError) and outcome.args == ("stop",)
            else:
                with pytest.raises(asyncio.CancelledError):
                    outer.result()

    run(scenario())


def test_callbacks_run_in_their_contexts_and_can_be_removed(run: Run, redis_server: RedisServer) -> None:
    tag: contextvars.ContextVar[str] = contextvars.ContextVar("tag", default="none")

    async def scenario() -> list[tuple[str, str, bool]]:
        seen: list[tuple[str, str, bool]] = []
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            call = client.run(ECHO, [], ["x"])
            with pytest.raises(asyncio.InvalidStateError):
                call.result()
            for name in ("first", "second", "third"):
                context = contextvars.copy_context()
                context.run(tag.set, name)
                call.add_done_callback(
                    lambda done, name=name: seen.append((name, tag.get(), done is call)), context=context)
            assert call.remove_done_callback(seen.append) == 0
            await call  # the task's own callback comes after these: they still get the call itself
            await asyncio.sleep(0)  # callbacks added after the end are scheduled with the loop
            call.add_done_callback(lambda done: seen.append(("after", tag.get(), done is call)))
            await asyncio.sleep(0)
        return seen

    assert run(scenario()) == [
        ("first", "first", True), ("second", "second", True), ("third", "third", True), ("after", "none", True)]


def test_remove_done_callback_takes_every_copy(run: Run, redis_server: RedisServer) -> None:
    async def scenario() -> tuple[int, list[str]]:
        seen: list[str] = []

        def noted(done: object) -> None:
            seen.append("noted")

        async with vesk.asyncio.Client(port=redis_server.port) as client:
            call = client.run(ECHO, [], ["x"])
            call.add_done_callback(noted)
            call.add_done_callback(lambda done: seen.append("kept"))
            call.add_done_callback(noted)
            removed = call.remove_done_callback(noted)
            await call
            await asyncio.sleep(0)
        return removed, seen

    assert run(scenario()) == (2, ["kept"])


def test_a_failing_callback_reaches_the_loops_handler_and_the_others_still_run(
    loop_factory: Callable[[], asyncio.AbstractEventLoop], redis_server: RedisServer
) -> None:
    reported: list[dict[str, Any]] = []
    seen: list[str] = []

    async def scenario() -> None:
        asyncio.get_running_loop().set_exception_handler(lambda loop, details: reported.append(details))
        async with vesk.asyncio.Client(port=redis_server.port) as client:
            call = client.run(ECHO, [], ["x"])

            def failing(done: object) -> None:
                raise ValueError("callback failed")

            call.add_done_callback(failing)
            call.add_done_callback(lambda done: seen.append("second"))
            assert await call == b"x"
            await asyncio.sleep(0)

    loop = loop_factory()
    try:
        loop.run_until_complete(asyncio.wait_for(scenario(), HANG))
    finally:
        loop.close()
    assert seen == ["second"]
    assert [type(details["exception"]) for details in reported] == [ValueError]
    assert reported[0]["message"].startswith("Exception in callback")


def test_a_task_that_closes_the_client_from_its_reply_leaves_every_other_call_answered(
    run: Run, redis_server: RedisServer
) -> None:
    async def scenario() -> list[object]:
        client = vesk.asyncio.Client(port=redis_server.port)
        await client.run(ECHO, [], ["warm"])

        async def closer() -> object:
            outcome = await client.run(ECHO, [], ["closer"])
            await client.aclose()  # in the step that completed this call
            return outcome

        others = [client.run(ECHO, [], [str(n)]) for n in range(20)]
        return await asyncio.gather(closer(), *others, return_exceptions=True)

    outcomes = run(scenario())
    assert outcomes[0] == b"closer"
    for n, outcome in enumerate(outcomes[1:]):
        # Each was answered before the close, or failed by it: none is lost.
        assert outcome == str(n).encode() or (isinstance(outcome, vesk.ConnectionError) and str(outcome) == "Client is closed")


def test_a_dropped_client_goes_once_its_last_call_is_answered(run: Run, redis_server: RedisServer) -> None:
    async def scenario() -> tuple[object, bool]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            client = vesk.asyncio.Client(port=redis_server.port)
            gone = weakref.ref(client)
            call = client.run(ECHO, [], ["kept"])
            del client
            assert gone() is not None  # the call keeps it
            outcome = await call
            del call
            await asyncio.sleep(0)
            gc.collect()
            return outcome, gone() is None

    assert run(scenario()) == (b"kept", True)


def test_ctrl_c_raised_by_a_woken_task_leaves_the_loop_and_the_other_tasks_finish(
    loop_factory: Callable[[], asyncio.AbstractEventLoop], redis_server: RedisServer
) -> None:
    loop = loop_factory()
    client = vesk.asyncio.Client(port=redis_server.port)

    async def interrupted() -> None:
        await client.run(ECHO, [], ["interrupted"])
        raise KeyboardInterrupt

    async def scenario() -> list[object]:
        return await asyncio.gather(*(client.run(ECHO, [], [str(n)]) for n in range(10)))

    try:
        others = loop.create_task(scenario())
        loop.create_task(interrupted())
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(asyncio.wait_for(asyncio.shield(others), HANG))
        assert loop.run_until_complete(asyncio.wait_for(others, HANG)) == [str(n).encode() for n in range(10)]
        loop.run_until_complete(client.aclose())
    finally:
        loop.close()


def test_a_tight_retry_loop_on_a_dead_server_leaves_the_loop_free(
    run: Run, private_redis: RedisServer
) -> None:
    private_redis.stop()

    async def scenario() -> int:
        failures = 0
        async with vesk.asyncio.Client(port=private_redis.port, retry_attempts=1, retry_backoff_ms=0, breaker_failures=0) as client:

            async def hammer() -> None:
                nonlocal failures
                while True:
                    try:
                        await client.run(ECHO, [], ["x"])
                    except vesk.ConnectionError:
                        failures += 1

            task = asyncio.create_task(hammer())
            await asyncio.sleep(0.05)  # timers still fire: the loop is not held by the failures
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        return failures

    assert run(scenario()) > 0
