"""The client lets other Python threads run while it waits: on the network, in retry pauses, for a pooled connection.

The evidence is never a duration. A thread that keeps the interpreter lock
while it waits stops every other Python thread, so the main thread here does
pure-Python work and notes the time after each small step ("ticks"); the fake
server notes when each command arrived. Ticks that fall inside a wait prove the
lock was free during it. For concurrency, the fake server holds every reply
until both commands have arrived, which cannot happen if calls were serialised.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import pytest

import _vesk_core
from support import SILENT, FakeConnection, FakeRedis, resp

SCRIPT = "return {1, 2}"
SHA = "0123456789abcdef0123456789abcdef01234567"
# A bound on the whole scenario, well past every wait below: "did not hang".
HANG_LIMIT_S = 10.0


def normal_reply(command: list[bytes]) -> bytes:
    name = command[0].upper()
    if name == b"PING":
        return resp.simple("PONG")
    if name == b"SCRIPT":
        return resp.bulk(SHA)
    return resp.array([resp.integer(1), resp.integer(2)])


OPERATIONS: dict[str, tuple[Callable[[_vesk_core.RedisClient], object], object]] = {
    "ping": (lambda client: client.ping(), "PONG"),
    "eval_sha": (lambda client: client.eval_sha(SHA, ["k"], [1, 2]), [1, 2]),
    "load_script": (lambda client: client.load_script(SCRIPT), SHA),
    "eval_script": (lambda client: client.eval_script(SHA, SCRIPT, ["k"], [1, 2], key_prefix="p:"), [1, 2]),
}


@dataclass
class ArrivalLog:
    """A fake-server handler that notes when each command arrives, then does what `respond` says."""

    respond: Callable[[int, list[bytes]], object]
    times: list[float] = field(default_factory=list)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def __call__(self, command: list[bytes], conn: FakeConnection) -> object:
        with self._lock:
            self.times.append(time.monotonic())
            index = len(self.times) - 1
        return self.respond(index, command)


@dataclass
class Outcome:
    value: object = None
    error: BaseException | None = None


def start_call(call: Callable[[], object]) -> tuple[threading.Thread, Outcome]:
    outcome = Outcome()

    def run() -> None:
        try:
            outcome.value = call()
        except BaseException as error:  # noqa: BLE001 - inspected by the test
            outcome.error = error

    thread = threading.Thread(target=run, name="client-call")
    thread.start()
    return thread, outcome


def tick_until_done(*threads: threading.Thread) -> list[float]:
    """Pure-Python work on this thread, noting the time after each step, until the threads end."""
    ticks: list[float] = []
    give_up = time.monotonic() + HANG_LIMIT_S
    while any(thread.is_alive() for thread in threads) and time.monotonic() < give_up:
        ticks.append(time.monotonic())
        total = 0
        for number in range(200):
            total += number
    for thread in threads:
        thread.join(timeout=1.0)
        assert not thread.is_alive(), "the client call did not return"
    return ticks


def ticks_within(ticks: list[float], start: float, end: float) -> int:
    return sum(start < tick < end for tick in ticks)


def make_client(fake: FakeRedis, log_file: str, pool_size: int, timeout_ms: int) -> _vesk_core.RedisClient:
    return _vesk_core.RedisClient(
        host=fake.host, port=fake.port, pool_size=pool_size, timeout_ms=timeout_ms, log_file=log_file
    )


@pytest.mark.parametrize("operation", OPERATIONS)
def test_other_threads_run_while_a_call_waits_for_a_reply(fake_redis_factory, log_file, operation):
    # The first command is never answered: its attempt waits the full second,
    # then the retry on a reopened connection gets the normal reply.
    arrivals = ArrivalLog(lambda index, command: SILENT if index == 0 else normal_reply(command))
    fake = fake_redis_factory(arrivals)
    client = make_client(fake, log_file, pool_size=1, timeout_ms=1000)
    call, expected = OPERATIONS[operation]

    thread, outcome = start_call(lambda: call(client))
    ticks = tick_until_done(thread)

    assert outcome.error is None and outcome.value == expected
    first = arrivals.times[0]
    assert ticks_within(ticks, first + 0.2, first + 0.8) > 0, "no Python thread ran while the reply was awaited"


def test_other_threads_run_during_the_pauses_between_attempts(fake_redis_factory, log_file):
    # Every attempt is refused at once, before running, so the call spends its
    # time in the 50 ms and 100 ms pauses between the three attempts.
    arrivals = ArrivalLog(lambda index, command: resp.error("LOADING refused"))
    fake = fake_redis_factory(arrivals)
    client = make_client(fake, log_file, pool_size=1, timeout_ms=1000)

    thread, outcome = start_call(lambda: client.eval_sha(SHA, ["k"], [1]))
    ticks = tick_until_done(thread)

    assert isinstance(outcome.error, RuntimeError) and str(outcome.error) == "Lua error: LOADING refused"
    first, second, third = arrivals.times
    assert ticks_within(ticks, first + 0.01, second - 0.01) > 0, "no Python thread ran during the 50 ms pause"
    assert ticks_within(ticks, second + 0.02, third - 0.01) > 0, "no Python thread ran during the 100 ms pause"


def test_other_threads_run_while_a_call_waits_for_a_pooled_connection(fake_redis_factory, log_file):
    arrivals = ArrivalLog(lambda index, command: SILENT if index == 0 else normal_reply(command))
    fake = fake_redis_factory(arrivals)
    client = make_client(fake, log_file, pool_size=1, timeout_ms=1000)

    holder, holder_outcome = start_call(client.ping)
    fake.wait_for(lambda: arrivals.times)
    # The only connection is lent to `holder` for the next second.
    waiter, waiter_outcome = start_call(client.ping)
    waiter_started = time.monotonic()
    ticks = tick_until_done(holder, waiter)

    assert (holder_outcome.error, waiter_outcome.error) == (None, None)
    assert (holder_outcome.value, waiter_outcome.value) == ("PONG", "PONG")
    # The waiter's command reached the server only after the holder gave the connection back.
    assert arrivals.times[1] > arrivals.times[0] + 0.9
    assert ticks_within(ticks, waiter_started + 0.1, arrivals.times[0] + 0.8) > 0, (
        "no Python thread ran while a call waited for the pool"
    )


class Rendezvous:
    """A handler that answers no command before `parties` commands have arrived (or `wait_s` passed).

    `arrived_when_answered` notes, per reply, how many commands had arrived by then.
    """

    def __init__(self, parties: int, wait_s: float) -> None:
        self.parties = parties
        self.wait_s = wait_s
        self.arrived = 0
        self.arrived_when_answered: list[int] = []
        self._condition = threading.Condition()

    def __call__(self, command: list[bytes], conn: FakeConnection) -> bytes:
        with self._condition:
            self.arrived += 1
            self._condition.notify_all()
            self._condition.wait_for(lambda: self.arrived >= self.parties, timeout=self.wait_s)
            self.arrived_when_answered.append(self.arrived)
        return normal_reply(command)


@pytest.mark.parametrize("operation", ["ping", "eval_sha"])
def test_two_threads_have_their_commands_in_flight_at_once(fake_redis_factory, log_file, operation):
    rendezvous = Rendezvous(parties=2, wait_s=2.0)
    fake = fake_redis_factory(rendezvous)
    # The reply timeout outlasts the rendezvous, so serialised calls would
    # succeed too, only with the first reply sent after a single arrival.
    client = make_client(fake, log_file, pool_size=2, timeout_ms=5000)
    call, expected = OPERATIONS[operation]

    calls = [start_call(lambda: call(client)) for _ in range(2)]
    tick_until_done(*(thread for thread, _ in calls))

    assert [(outcome.error, outcome.value) for _, outcome in calls] == [(None, expected)] * 2
    assert rendezvous.arrived_when_answered == [2, 2], "the second command was sent only after the first reply"
    assert sorted(len(conn.commands) for conn in fake.connections) == [1, 1]
