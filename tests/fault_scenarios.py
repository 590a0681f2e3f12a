"""Fault scenarios for the engine and vesk.Client, shared by tests/test_faults.py and
tools/fault_figures.py.

Each scenario drives one client (a support.clients.ClientDriver of either kind) through one
kind of fault and back, timing every call and checking every answer against what that very
call asked for, and returns the CallLog. The scenarios assert nothing: the tests decide what
must hold for each kind of client, the figures script prints the same runs. Every call
answers with something only it could have asked for (a tag), so a reply read by the wrong
call shows up as a wrong result, never as a lucky success.
"""

from __future__ import annotations

import hashlib
import itertools
import random
import statistics
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from support import CLOSE, SILENT, Delay, FakeConnection, FakeRedis, Partial, RedisServer, resp
from support.clients import (
    CONNECTION_FAILED,
    LOAD,
    NO_REPLY_MESSAGES,
    PING,
    ClientDriver,
    ClientFailure,
    hashed_key,
)
from support.clients import open_client as open_driver

TIMEOUT_MS = 150
# Both clients sleep 50 ms, then 100 ms, between their three attempts.
RETRY_SLEEPS_MS = 150
# Generous "did not hang" bound for one failing call: three full reply waits, the retry
# sleeps, and a second of slack for a loaded two-core machine.
HANG_BOUND_S = (3 * TIMEOUT_MS + RETRY_SLEEPS_MS + 1000) / 1000
SETTLE_S = 5.0
# A fault that outlasts a call's three attempts with their sleeps.
OUTAGE_S = 8 * TIMEOUT_MS / 1000
# Callers in the concurrent scenarios pause this long between calls: enough calls to meet
# every fault, without starving the servers on a two-core machine.
CALL_PACING_S = 0.002
# Calls each caller of a concurrent scenario makes once the faults are over.
CALLS_AFTER_RECOVERY = 5

# Returns the caller's tag next to a per-key counter: the tag proves the reply belongs to
# this call, the counter proves the script ran once per successful call.
TAGGED_COUNTER_SCRIPT = "return {tonumber(ARGV[1]), redis.call('INCR', KEYS[1])}"
TAGGED_COUNTER_SHA = hashlib.sha1(TAGGED_COUNTER_SCRIPT.encode()).hexdigest()

NOAUTH = "NOAUTH Authentication required."
# The password a scenario's server starts to require.
PASSWORD = "secret"

STEADY, FAULT, RECOVERED = "steady", "fault", "recovered"


def is_transient(call: Call) -> bool:
    """What a call may fail with while the server is being stopped, paused or cut off: no
    reply (with one of the texts both clients use for that), or the engine's NOSCRIPT when
    the server lost the script again between eval_script's reload and its run."""
    if call.error is None:
        return False
    if call.error == "NOSCRIPT":
        return True
    return bool(call.no_reply) and (call.error in NO_REPLY_MESSAGES or call.error.startswith(CONNECTION_FAILED))


def open_client(kind: str, port: int, log_file: str, pool_size: int, timeout_ms: int = TIMEOUT_MS) -> ClientDriver:
    return open_driver(kind, port, pool_size, timeout_ms, log_file)


# -- recording --------------------------------------------------------------------------


@dataclass(frozen=True)
class Call:
    label: str
    phase: str
    seconds: float
    error: str | None
    wrong: str | None  # why the returned value is not this call's answer
    error_type: str | None = None  # the class name of the exception the client raised
    no_reply: bool | None = None  # for a failure: true when no answer came from the server


Check = Callable[[object], str | None]


@dataclass
class CallLog:
    """Timed outcomes of one scenario's calls. Thread-safe."""

    name: str
    phase: str = STEADY
    facts: dict[str, object] = field(default_factory=dict)
    _calls: list[Call] = field(default_factory=list)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def run(self, label: str, call: Callable[[], object], check: Check) -> Call:
        """Times call(); a ClientFailure is recorded as a failure, anything else propagates."""
        phase = self.phase
        started = time.perf_counter()
        try:
            value = call()
        except ClientFailure as exc:
            outcome = Call(label, phase, time.perf_counter() - started, exc.message, None, exc.type, exc.no_reply)
        else:
            outcome = Call(label, phase, time.perf_counter() - started, None, check(value))
        with self._lock:
            self._calls.append(outcome)
        return outcome

    @property
    def calls(self) -> list[Call]:
        with self._lock:
            return list(self._calls)

    def outcomes(self, phase: str | None = None) -> list[tuple[str, str | None, str | None]]:
        """(label, error_type, error) of each call, or of each call in `phase`."""
        calls = self.calls if phase is None else self.in_phase(phase)
        return [(call.label, call.error_type, call.error) for call in calls]

    def in_phase(self, phase: str) -> list[Call]:
        return [call for call in self.calls if call.phase == phase]

    @property
    def failures(self) -> list[Call]:
        return [call for call in self.calls if call.error is not None]

    @property
    def wrong(self) -> list[Call]:
        return [call for call in self.calls if call.wrong is not None]

    def figures(self) -> dict[str, object]:
        failed = self.failures
        failed_ms = [call.seconds * 1000 for call in failed]
        ok_ms = [call.seconds * 1000 for call in self.calls if call.error is None]
        return {
            "scenario": self.name,
            "calls": len(self.calls),
            "failed before recovery": sum(call.phase != RECOVERED for call in failed),
            "failed after recovery": sum(call.phase == RECOVERED for call in failed),
            "failing ms median": statistics.median(failed_ms) if failed_ms else None,
            "failing ms worst": max(failed_ms) if failed_ms else None,
            "slowest ok ms": max(ok_ms) if ok_ms else None,
            "wrong results": len(self.wrong),
        }


def equals(expected: object) -> Check:
    return lambda value: None if value == expected else f"expected {expected!r}, got {value!r}"


def echoes(tag: int) -> Check:
    """The fake server's EVALSHA answer: a one-element list holding the call's tag."""
    return equals([tag])


class TaggedCounter:
    """Checks [tag, count] answers of TAGGED_COUNTER_SCRIPT for one key. Thread-confined.

    The tag must always be the call's own. counts="exact": each count is the previous one
    plus one. "growing": counts only grow, as after a timed-out reply the server may still
    run that command once it gets to it. "any": the server may also lose its data meanwhile.
    """

    def __init__(self, counts: str = "exact") -> None:
        assert counts in ("exact", "growing", "any")
        self.counts = counts
        self.last = 0

    def server_lost_data(self) -> None:
        self.last = 0

    def expect(self, tag: int) -> Check:
        def check(value: object) -> str | None:
            if not (isinstance(value, list) and len(value) == 2 and value[0] == tag):
                return f"expected [{tag}, count], got {value!r}"
            count = value[1]
            if self.counts == "exact" and count != self.last + 1:
                return f"count {count} after {self.last}"
            if self.counts == "growing" and count <= self.last:
                return f"count {count} after {self.last}"
            self.last = count
            return None

        return check


class Operations:
    """The client's operations on the tagged counter script, each with its check.

    `expect(tag)` checks the script's answer: TaggedCounter.expect on a real server,
    echoes on the fake one.
    """

    def __init__(self, client: ClientDriver, key: str, expect: Callable[[int], Check]) -> None:
        self.client = client
        self.key = key
        self.expect = expect
        self._tags = itertools.count(1)

    def run(self, log: CallLog, name: str) -> Call:
        call, check = self.prepare(name)
        return log.run(name, call, check)

    def prepare(self, name: str) -> tuple[Callable[[], object], Check]:
        client, tag, keys = self.client, next(self._tags), [self.key]
        does = client.operation(name).does
        if does == PING:
            return client.ping, equals("PONG")
        if does == LOAD:
            return lambda: client.load(TAGGED_COUNTER_SCRIPT), equals(TAGGED_COUNTER_SHA)
        return lambda: client.run(name, TAGGED_COUNTER_SCRIPT, keys, [tag]), self.expect(tag)


# -- waiting ------------------------------------------------------------------------------


def settle(read: Callable[[], object], want: object, timeout: float = SETTLE_S) -> object:
    """Polls read() until it returns want or timeout passes; returns the last value read."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if value == want or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def client_connection_count(server: RedisServer) -> int:
    """Connections the server holds, apart from the inspector asking.

    The scenarios close their own redis-py clients before this is read, so every
    connection left is the client's.
    """
    return len(server.client_list())


# -- scripted fake server -----------------------------------------------------------------


Fault = Callable[[bytes, int, list[bytes], FakeConnection], object]


class EchoHandler:
    """Fake server logic: PING answers PONG, SCRIPT LOAD the script's digest, EVALSHA the list
    [its last argument]. While `fault` is set, each command is offered to it first with a
    running number (per command name, counted from when the fault was set, so commands a
    client sent to set its connections up before do not count) and its connection; a
    non-None action replaces the normal answer. Faults run on the fake server's connection
    threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._numbers: dict[bytes, int] = {}
        self._fault: Fault | None = None

    @property
    def fault(self) -> Fault | None:
        return self._fault

    @fault.setter
    def fault(self, fault: Fault | None) -> None:
        with self._lock:
            self._numbers.clear()
            self._fault = fault

    def __call__(self, command: list[bytes], conn: FakeConnection) -> object:
        name = b" ".join(command[:2]).upper() if command[0].upper() == b"SCRIPT" else command[0].upper()
        with self._lock:
            number = self._numbers.get(name, 0)
            self._numbers[name] = number + 1
            fault = self._fault
        action = fault(name, number, command, conn) if fault is not None else None
        return action if action is not None else self.answer(name, command)

    @staticmethod
    def answer(name: bytes, command: list[bytes]) -> bytes:
        if name == b"PING":
            return resp.simple("PONG")
        if name == b"SCRIPT LOAD":
            return resp.bulk(hashlib.sha1(command[2]).hexdigest())
        if name == b"EVALSHA":
            return resp.array([resp.integer(int(command[-1]))])
        return resp.error("ERR unknown command")


def fake_run_by_digest(client: ClientDriver, tag: int) -> Callable[[], object]:
    """The client's run by digest, with no keys: the fake server echoes the tag."""
    return lambda: client.run(client.by_digest, TAGGED_COUNTER_SCRIPT, [], [tag])


# -- scenarios: real server ---------------------------------------------------------------


def server_restart(server: RedisServer, client: ClientDriver, pool_size: int, crash: bool) -> CallLog:
    """Stops (or kills) the server and starts it again on the same port with no scripts and
    no data; the first reloading run afterwards must reload the script and every call succeed."""
    log = CallLog("server killed, restarted" if crash else "server stopped, restarted")
    counter = TaggedCounter()
    operations = Operations(client, "restart-counter", counter.expect)
    for _ in range(pool_size):
        operations.run(log, client.reloading)
    log.phase = FAULT
    if crash:
        server.kill()
    else:
        server.stop()
    server.start()
    counter.server_lost_data()
    log.phase = RECOVERED
    for _ in range(3 * pool_size):
        operations.run(log, client.reloading)
    log.facts["script loads after restart"] = server.script_load_count()
    # Every EVALSHA the restarted server ran, those it answered NOSCRIPT included.
    log.facts["evalsha after restart"] = server.command_calls("evalsha")
    return log


def server_down(server: RedisServer, client: ClientDriver) -> CallLog:
    """Every operation against a stopped server fails fast with the reopen failure; once the
    server is back (scripts lost) the same client serves every operation again."""
    log = CallLog("server down, then back")
    counter = TaggedCounter()
    operations = Operations(client, "down-counter", counter.expect)
    operations.run(log, "ping")
    server.stop()
    log.phase = FAULT
    for name in client.operation_names:
        operations.run(log, name)
    server.start()
    counter.server_lost_data()
    log.phase = RECOVERED
    for name in (*client.operation_names, *client.operation_names):
        operations.run(log, name)
    return log


def server_paused(server: RedisServer, client: ClientDriver, pool_size: int) -> CallLog:
    """SIGSTOP: connections are accepted by the kernel, nothing is answered. Calls must fail
    within the bound; after SIGCONT the server runs the commands it had queued (whose
    replies nobody reads any more) and every later call gets its own answer."""
    log = CallLog("server paused (accepts, never answers)")
    counter = TaggedCounter("growing")
    operations = Operations(client, "pause-counter", counter.expect)
    operations.run(log, client.reloading)
    server.pause()
    try:
        log.phase = FAULT
        for name in client.operation_names:
            operations.run(log, name)
    finally:
        server.resume()
    log.phase = RECOVERED
    for _ in range(3 * pool_size):
        operations.run(log, client.reloading)
    operations.run(log, "ping")
    return log


def password_required(server: RedisServer, client: ClientDriver) -> CallLog:
    """The server restarts wanting a password (PASSWORD) that the client was never given.
    The engine never authenticates, so every command it sends over its reopened connections
    is refused with NOAUTH; vesk confirms each reopened connection first, and that is
    refused. Each operation reports the refusal in its own way."""
    log = CallLog("server restarted, requires a password")
    operations = Operations(client, "auth-counter", TaggedCounter().expect)
    operations.run(log, "ping")
    server.stop()
    server.extra_args = [*server.extra_args, "--requirepass", PASSWORD]
    server.start()
    log.phase = FAULT
    for name in client.operation_names:
        call, _ = operations.prepare(name)
        log.run(name, call, equals("UNKNOWN"))
    return log


def script_flush_race(server: RedisServer, client: ClientDriver, threads: int, flushes: int) -> CallLog:
    """Threads make reloading runs (INCR on a key of their own) while another connection keeps
    flushing the script cache. Each flush waits until the script is back and the reloading
    callers are through, so no flush can land between a reload and its EVALSHA: every call
    must then succeed with exactly the next count."""
    log = CallLog(f"SCRIPT FLUSH x{flushes} under {threads} threads")
    log.phase = FAULT
    done = threading.Event()
    counters = [TaggedCounter() for _ in range(threads)]

    def caller(index: int) -> int:
        operations = Operations(client, f"flush-counter-{index}", counters[index].expect)
        calls = 0
        while not done.is_set():
            operations.run(log, client.reloading)
            calls += 1
            time.sleep(CALL_PACING_S)
        return calls

    def flusher(inspector) -> None:
        try:
            for _ in range(flushes):
                time.sleep(0.05)
                inspector.script_flush()
                deadline = time.monotonic() + SETTLE_S
                while not inspector.script_exists(TAGGED_COUNTER_SHA)[0] and time.monotonic() < deadline:
                    time.sleep(0.005)
                # The other callers' reloads follow the first one within a few milliseconds.
                time.sleep(0.1)
        finally:
            done.set()

    loads_before = server.script_load_count()
    with server.client() as inspector, ThreadPoolExecutor(threads + 1) as pool:
        flushing = pool.submit(flusher, inspector)
        callers = [pool.submit(caller, index) for index in range(threads)]
        flushing.result()
        calls = [future.result() for future in callers]
        totals = [int(inspector.get(hashed_key(f"flush-counter-{index}")) or 0) for index in range(threads)]
    log.facts["calls per thread"] = calls
    log.facts["final counts"] = totals
    log.facts["script loads"] = server.script_load_count() - loads_before
    return log


def kill_client_connections(server: RedisServer) -> None:
    with server.client() as inspector:
        own_id = str(inspector.client_id())
        for entry in inspector.client_list():
            if entry["id"] != own_id:
                inspector.execute_command("CLIENT", "KILL", "ID", entry["id"])


def load_with_server_faults(server: RedisServer, client: ClientDriver, threads: int) -> CallLog:
    """Threads make reloading runs while the server has its connections killed, is paused,
    stopped and crashed, each outage outlasting a call. Calls may fail with the transient
    messages meanwhile, but none may return another call's answer, and after the faults
    every call succeeds."""
    log = CallLog(f"{threads} threads, server faults")

    def faults() -> None:
        try:
            time.sleep(0.2)
            log.phase = FAULT
            kill_client_connections(server)
            time.sleep(0.2)
            # Each outage is longer than a call's three attempts, so calls fail meanwhile.
            server.pause()
            time.sleep(OUTAGE_S)
            server.resume()
            time.sleep(0.2)
            server.stop()
            time.sleep(OUTAGE_S)
            server.start()
            time.sleep(0.2)
            server.kill()
            time.sleep(OUTAGE_S)
            server.start()
            time.sleep(0.2)
        finally:
            if server.running:
                server.resume()

    operations = [
        Operations(client, f"load-counter-{index}", TaggedCounter("any").expect) for index in range(threads)
    ]
    under_traffic(log, threads, lambda index: operations[index].run(log, client.reloading), faults)
    return log


def under_traffic(log: CallLog, threads: int, call: Callable[[int], object], faults: Callable[[], None]) -> None:
    """Runs faults() while `threads` callers each repeat call(index), paced by CALL_PACING_S;
    faults() sets the FAULT phase itself. The callers leave their loops once faults() has
    returned, and the last one to leave marks the log RECOVERED, so no call still in a loop
    counts as recovered and every call after the barrier does; then each caller makes
    CALLS_AFTER_RECOVERY more calls. Re-raises what faults() or a caller raised."""
    done = threading.Event()
    loops_left = threading.Barrier(threads, action=lambda: setattr(log, "phase", RECOVERED))

    def run_faults() -> None:
        try:
            faults()
        finally:
            done.set()

    def caller(index: int) -> None:
        try:
            while not done.is_set():
                call(index)
                time.sleep(CALL_PACING_S)
        finally:
            loops_left.wait()
        for _ in range(CALLS_AFTER_RECOVERY):
            call(index)

    with ThreadPoolExecutor(threads + 1) as pool:
        fault_run = pool.submit(run_faults)
        callers = [pool.submit(caller, index) for index in range(threads)]
        fault_run.result()
        for future in callers:
            future.result()


# -- scenarios: fake server ---------------------------------------------------------------


def silent_server(fake: FakeRedis, handler: EchoHandler, client: ClientDriver) -> CallLog:
    """A server that accepts connections and reads commands but never answers: each
    operation fails within the bound, once no reply came; once it answers again every
    operation gets its own answer."""
    log = CallLog("fake server silent")
    operations = Operations(client, "k", echoes)
    operations.run(log, "ping")
    handler.fault = lambda name, number, command, conn: SILENT
    log.phase = FAULT
    for name in client.operation_names:
        operations.run(log, name)
    handler.fault = None
    log.phase = RECOVERED
    for name in (*client.operation_names, *client.operation_names):
        operations.run(log, name)
    return log


LATE_MODES = {
    "delayed": "answered after three timeouts",
    "held": "held back until the next command on its connection",
}


def late_replies(
    fake: FakeRedis, handler: EchoHandler, client: ClientDriver, late_attempts: int, mode: str
) -> CallLog:
    """The first `late_attempts` PINGs (a ping call's, or one that confirms a reopened
    connection) and EVALSHAs are answered late: a late PING says "LATE", a late EVALSHA
    carries its own call's tag. "delayed" sends the reply after three
    timeouts, whether or not anyone still listens; "held" sends it just before the answer to
    the next command on the same connection, the worst moment for a client that reuses a
    timed-out connection. Every later call must get its own answer, both while late replies
    are still due and after they were all sent."""
    log = CallLog(f"late replies, {mode} (x{late_attempts})")
    late_s = 3 * TIMEOUT_MS / 1000
    lock = threading.Lock()
    held: dict[int, bytes] = {}  # connection index -> reply still owed on it

    def fault(name: bytes, number: int, command: list[bytes], conn: FakeConnection) -> object:
        if name not in (b"PING", b"EVALSHA"):
            return None
        answer = resp.simple("LATE") if name == b"PING" else EchoHandler.answer(name, command)
        if mode == "delayed":
            return Delay(late_s, answer) if number < late_attempts else None
        with lock:
            owed = held.pop(conn.index, b"")
            if number < late_attempts:
                held[conn.index] = answer
                return owed or SILENT
        return owed + EchoHandler.answer(name, command)

    handler.fault = fault
    log.phase = FAULT
    log.run("ping", client.ping, equals("PONG"))
    log.run(client.by_digest, fake_run_by_digest(client, 1), echoes(1))
    log.phase = RECOVERED
    tags = itertools.count(2)
    deadline = time.monotonic() + 2 * late_s
    while time.monotonic() < deadline:
        log.run("ping", client.ping, equals("PONG"))
        tag = next(tags)
        log.run(client.by_digest, fake_run_by_digest(client, tag), echoes(tag))
        time.sleep(0.02)
    return log


# A reply broken in some way; each names an action given the call's correct answer.
BROKEN_REPLIES: dict[str, Callable[[bytes], object]] = {
    "cut inside an array": lambda answer: Partial(b"*2\r\n" + answer[4:]),
    "cut inside a bulk string": lambda answer: Partial(b"$10\r\n12345"),
    "closed without a reply": lambda answer: CLOSE,
    "not RESP at all": lambda answer: b"HTTP/1.1 400 Bad Request\r\n\r\n",
    # A correct reply with an unasked-for one behind it: the extra must never reach a later call.
    "reply followed by junk": lambda answer: answer + resp.array([resp.integer(999_999)]),
}
# What the reply reader (hiredis) says of "not RESP at all".
NOT_RESP_REASON = 'Protocol error, got "H" as reply type byte'


def broken_replies(
    fake: FakeRedis, handler: EchoHandler, client: ClientDriver, kind: str, broken_attempts: int
) -> CallLog:
    """The first `broken_attempts` EVALSHAs get a broken reply of the given kind, all while
    the fault lasts; later calls must all get their own answers."""
    log = CallLog(f"{kind} (x{broken_attempts})")
    make_broken = BROKEN_REPLIES[kind]
    given = 0

    def fault(name: bytes, number: int, command: list[bytes], conn: FakeConnection) -> object:
        nonlocal given
        if name == b"EVALSHA" and number < broken_attempts:
            given += 1
            return make_broken(EchoHandler.answer(name, command))
        return None

    handler.fault = fault
    log.phase = FAULT
    # One call takes every broken reply when its client retries through them; a client that
    # takes a broken reply for an answer (a padded one, or one it cannot parse) ends the call
    # there, and the next call gets the next broken reply.
    tag = 1
    while given < broken_attempts and tag <= broken_attempts:
        log.run(client.by_digest, fake_run_by_digest(client, tag), echoes(tag))
        tag += 1
    log.phase = RECOVERED
    for tag in range(tag, tag + 6):
        log.run(client.by_digest, fake_run_by_digest(client, tag), echoes(tag))
    return log


def chaos(seed: int, late_s: float) -> Fault:
    """A fault for about 40% of EVALSHAs, drawn from a seeded generator."""
    draw = random.Random(seed)
    lock = threading.Lock()

    def fault(name: bytes, number: int, command: list[bytes], conn: FakeConnection) -> object:
        if name != b"EVALSHA":
            return None
        answer = EchoHandler.answer(name, command)
        with lock:
            roll = draw.random()
        if roll < 0.10:
            return Delay(late_s, answer)
        if roll < 0.18:
            return BROKEN_REPLIES["cut inside an array"](answer)
        if roll < 0.25:
            return CLOSE
        if roll < 0.32:
            return BROKEN_REPLIES["not RESP at all"](answer)
        if roll < 0.40:
            return BROKEN_REPLIES["reply followed by junk"](answer)
        return None

    return fault


def load_with_broken_replies(
    fake: FakeRedis, handler: EchoHandler, client: ClientDriver, threads: int, calls_per_thread: int
) -> CallLog:
    """Threads run by digest with distinct tags while the fake server answers late, cuts,
    garbles or pads about 40% of replies; then the faults stop and every call succeeds."""
    log = CallLog(f"{threads} threads, broken replies")
    late_s = 2 * TIMEOUT_MS / 1000

    def caller(index: int) -> None:
        for sequence in range(calls_per_thread):
            tag = index * 1_000_000 + sequence
            log.run(client.by_digest, fake_run_by_digest(client, tag), echoes(tag))

    def run_callers() -> None:
        with ThreadPoolExecutor(threads) as pool:
            for future in [pool.submit(caller, index) for index in range(1, threads + 1)]:
                future.result()

    handler.fault = chaos(seed=20240601, late_s=late_s)
    log.phase = FAULT
    run_callers()
    handler.fault = None
    log.phase = RECOVERED
    run_callers()
    return log
