"""The client lets other Python threads run while it waits: on the network, in retry pauses, for a pooled connection.

The evidence is never a duration. A thread that keeps the interpreter lock
while it waits stops every other Python thread, so the main thread here does
pure-Python work and notes the time after each small step ("ticks"); the fake
server notes when each command arrived. Ticks that fall inside a wait prove the
lock was free during it. For concurrency, the fake server holds every reply
until both commands have arrived, which cannot happen if calls were serialised.

Each test runs against the engine and against vesk.Client. vesk confirms every connection
it opens with a PING before lending it; the handlers below answer the commands a client
sends while it is constructed normally and start their script only once armed, so that
both clients meet the same fault with their first operation.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

import vesk
from support import SILENT, FakeConnection, FakeRedis, resp
from support.clients import (
    ANSWERED,
    CLIENT_KINDS,
    ENGINE,
    NO_REPLY_TO_EVALSHA,
    VESK,
    ClientDriver,
    ClientFailure,
    open_client,
)

SCRIPT = "return {1, 2}"
SHA = "0123456789abcdef0123456789abcdef01234567"
VESK_SCRIPT = vesk.Script(SCRIPT)
# A bound on the whole scenario, well past every wait below: "did not hang".
HANG_LIMIT_S = 10.0


def normal_reply(command: list[bytes]) -> bytes:
    name = command[0].upper()
    if name == b"PING":
        return resp.simple("PONG")
    if name == b"SCRIPT":
        return resp.bulk(SHA)
    return resp.array([resp.integer(1), resp.integer(2)])


def batch_outcome(outcomes: list[object]) -> list[object]:
    """A run_many result with each failed item as (exception class name, message)."""
    return [(type(item).__name__, str(item)) if isinstance(item, BaseException) else item for item in outcomes]


Operation = tuple[Callable[[Any], object], object]

# Per kind of client: each operation on the raw client, and the value it returns once its
# first command went unanswered (a retry gets the normal reply).
OPERATIONS: dict[str, dict[str, Operation]] = {
    ENGINE: {
        "ping": (lambda client: client.ping(), "PONG"),
        "eval_sha": (lambda client: client.eval_sha(SHA, ["k"], [1, 2]), [1, 2]),
        "load_script": (lambda client: client.load_script(SCRIPT), SHA),
        "eval_script": (lambda client: client.eval_script(SHA, SCRIPT, ["k"], [1, 2], key_prefix="p:"), [1, 2]),
    },
    VESK: {
        "ping": (lambda client: client.ping(), "PONG"),
        # The digest the server reports; the fake's answer is always SHA.
        "load": (lambda client: client.load(VESK_SCRIPT), SHA),
        "run": (lambda client: client.run(VESK_SCRIPT, ["k"], [1, 2]), [1, 2]),
        # A batch is sent once: the item whose reply never came fails alone, not retried.
        "run_many": (
            lambda client: batch_outcome(client.run_many(VESK_SCRIPT, [(["k"], [1, 2])])),
            [("TimeoutError", NO_REPLY_TO_EVALSHA)],
        ),
    },
}
# For the test where two calls wait together: a ping and a run by digest.
CONCURRENT_OPERATIONS = {ENGINE: ("ping", "eval_sha"), VESK: ("ping", "run")}


@dataclass
class ArrivalLog:
    """A fake-server handler that, once armed, notes when each command arrives, then does what
    `respond` says; before that it answers normally and notes nothing."""

    respond: Callable[[int, list[bytes]], object]
    times: list[float] = field(default_factory=list)
    armed: bool = False
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def arm(self) -> None:
        with self._lock:
            self.armed = True

    def __call__(self, command: list[bytes], conn: FakeConnection) -> object:
        with self._lock:
            if not self.armed:
                return normal_reply(command)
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


def make_client(kind: str, fake: FakeRedis, handler, log_file: str, pool_size: int, timeout_ms: int) -> ClientDriver:
    """A client of `kind` on the fake server, with `handler` armed once it is constructed."""
    client = open_client(kind, fake.port, pool_size, timeout_ms, log_file)
    handler.arm()
    return client


def failure(outcome: Outcome) -> tuple[str, str] | None:
    """(exception class name, message) of a failed call's exception, None for a success."""
    return None if outcome.error is None else (type(outcome.error).__name__, str(outcome.error))


@pytest.fixture(params=CLIENT_KINDS)
def client_kind(request) -> str:
    return request.param


@pytest.mark.parametrize(
    ("client_kind", "operation"),
    [(kind, operation) for kind in CLIENT_KINDS for operation in OPERATIONS[kind]],
    indirect=["client_kind"],
)
def test_other_threads_run_while_a_call_waits_for_a_reply(fake_redis_factory, log_file, client_kind, operation):
    # The first command is never answered: its attempt waits the full second,
    # then the retry on a reopened connection gets the normal reply.
    arrivals = ArrivalLog(lambda index, command: SILENT if index == 0 else normal_reply(command))
    fake = fake_redis_factory(arrivals)
    client = make_client(client_kind, fake, arrivals, log_file, pool_size=1, timeout_ms=1000)
    call, expected = OPERATIONS[client_kind][operation]

    thread, outcome = start_call(lambda: call(client.raw))
    ticks = tick_until_done(thread)

    assert failure(outcome) is None and outcome.value == expected
    first = arrivals.times[0]
    assert ticks_within(ticks, first + 0.2, first + 0.8) > 0, "no Python thread ran while the reply was awaited"


def test_other_threads_run_during_the_pauses_between_attempts(fake_redis_factory, log_file, client_kind):
    # Every attempt is refused at once, before running, so the call spends its
    # time in the 50 ms and 100 ms pauses between the three attempts.
    arrivals = ArrivalLog(lambda index, command: resp.error("LOADING refused"))
    fake = fake_redis_factory(arrivals)
    client = make_client(client_kind, fake, arrivals, log_file, pool_size=1, timeout_ms=1000)

    thread, outcome = start_call(lambda: client.run(client.by_digest, SCRIPT, ["k"], [1]))
    ticks = tick_until_done(thread)

    assert isinstance(outcome.error, ClientFailure)
    assert (outcome.error.type, outcome.error.message) == client.expected_failure(
        client.by_digest, ANSWERED, "LOADING refused"
    )
    # Refused answers leave the connection usable: three attempts, three commands, no reopen.
    assert len(fake.connections) == 1
    first, second, third = arrivals.times
    assert ticks_within(ticks, first + 0.01, second - 0.01) > 0, "no Python thread ran during the 50 ms pause"
    assert ticks_within(ticks, second + 0.02, third - 0.01) > 0, "no Python thread ran during the 100 ms pause"


def test_other_threads_run_while_a_call_waits_for_a_pooled_connection(fake_redis_factory, log_file, client_kind):
    arrivals = ArrivalLog(lambda index, command: SILENT if index == 0 else normal_reply(command))
    fake = fake_redis_factory(arrivals)
    client = make_client(client_kind, fake, arrivals, log_file, pool_size=1, timeout_ms=1000)

    holder, holder_outcome = start_call(client.ping)
    fake.wait_for(lambda: arrivals.times)
    # The only connection is lent to `holder` for the next second.
    waiter, waiter_outcome = start_call(client.ping)
    waiter_started = time.monotonic()
    ticks = tick_until_done(holder, waiter)

    assert (failure(holder_outcome), failure(waiter_outcome)) == (None, None)
    assert (holder_outcome.value, waiter_outcome.value) == ("PONG", "PONG")
    # The waiter's first command (for vesk, the PING confirming the connection it reopens)
    # reached the server only after the holder gave the connection back.
    assert arrivals.times[1] > arrivals.times[0] + 0.9
    assert ticks_within(ticks, waiter_started + 0.1, arrivals.times[0] + 0.8) > 0, (
        "no Python thread ran while a call waited for the pool"
    )


class Rendezvous:
    """A handler that, once armed, answers no command before `parties` commands have arrived
    (or `wait_s` passed); before that it answers at once.

    `arrived_when_answered` notes, per reply, how many commands had arrived by then;
    `connections` the index of the connection each armed command came on.
    """

    def __init__(self, parties: int, wait_s: float) -> None:
        self.parties = parties
        self.wait_s = wait_s
        self.armed = False
        self.arrived = 0
        self.arrived_when_answered: list[int] = []
        self.connections: list[int] = []
        self._condition = threading.Condition()

    def arm(self) -> None:
        with self._condition:
            self.armed = True

    def __call__(self, command: list[bytes], conn: FakeConnection) -> bytes:
        with self._condition:
            if not self.armed:
                return normal_reply(command)
            self.arrived += 1
            self.connections.append(conn.index)
            self._condition.notify_all()
            self._condition.wait_for(lambda: self.arrived >= self.parties, timeout=self.wait_s)
            self.arrived_when_answered.append(self.arrived)
        return normal_reply(command)


@pytest.mark.parametrize(
    ("client_kind", "operation"),
    [(kind, operation) for kind in CLIENT_KINDS for operation in CONCURRENT_OPERATIONS[kind]],
    indirect=["client_kind"],
)
def test_two_threads_have_their_commands_in_flight_at_once(fake_redis_factory, log_file, client_kind, operation):
    rendezvous = Rendezvous(parties=2, wait_s=2.0)
    fake = fake_redis_factory(rendezvous)
    # The reply timeout outlasts the rendezvous, so serialised calls would
    # succeed too, only with the first reply sent after a single arrival.
    client = make_client(client_kind, fake, rendezvous, log_file, pool_size=2, timeout_ms=5000)
    call, expected = OPERATIONS[client_kind][operation]

    calls = [start_call(lambda: call(client.raw)) for _ in range(2)]
    tick_until_done(*(thread for thread, _ in calls))

    assert [(failure(outcome), outcome.value) for _, outcome in calls] == [(None, expected)] * 2
    assert rendezvous.arrived_when_answered == [2, 2], "the second command was sent only after the first reply"
    # One command on each of the two connections.
    assert sorted(rendezvous.connections) == sorted(conn.index for conn in fake.connections)
    assert len(fake.connections) == 2
