"""A waiting call gives way to the main thread's signal handlers, and a client survives fork().

Interrupts: a call on the main thread that waits (for a reply, or for the pooled connection
another thread holds) ends soon after a signal handler raises, with that handler's
exception; the same client then answers later calls correctly, never with the reply the
interrupted command got late, and a call on another thread is left to finish. Each scenario
runs in a child process of its own (support/interrupted_call.py) against a paused server.

fork(): the child's calls on an inherited client, and the parent's calls running meanwhile
on other threads, each get their own answer; the child leaves the parent's connections
alone. Every reply echoes an argument no other call used, so a reply read by the wrong
call or process shows up as a wrong value. Against the fake server the calls name a long
digest, so the parent's threads spend most of their time writing log lines: a child must
not inherit the logger in the middle of one.
"""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass

import pytest

import _vesk_core
from support import FakeConnection, RedisServer, resp
from support.interrupted_call import (
    AFTER_VALUE,
    ECHO_SCRIPT,
    ECHO_SHA,
    HOLDER_VALUE,
    OPERATIONS,
    USR1_MESSAGE,
    InterruptedCall,
    interrupt_call,
)

# Generous "did not hang" bound from the signal to the end of the call; without the
# interrupt the call would wait for the server (timeout_ms 0) or for three 2 s attempts.
INTERRUPT_BOUND_S = 1.0
TIMEOUTS_MS = (0, 2000)


def assert_ended_with(result: InterruptedCall, exception: str, message: str = "") -> None:
    assert result.ended is not None, f"the call did not end within {INTERRUPT_BOUND_S} s of the signal\n{result.stderr}"
    assert (result.ended.get("raised"), result.ended.get("message")) == (exception, message), (
        f"{result.ended}\n{result.stderr}"
    )
    assert result.seconds is not None and result.seconds < INTERRUPT_BOUND_S


def assert_same_client_answers_correctly(result: InterruptedCall) -> None:
    assert result.after is not None, result.stderr
    assert result.after.get("returned") == [AFTER_VALUE], result.after


@pytest.mark.parametrize("timeout_ms", TIMEOUTS_MS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_ctrl_c_ends_a_call_waiting_for_a_reply_and_the_late_reply_is_never_used(
    private_redis, log_file, operation, timeout_ms
):
    result = interrupt_call(private_redis, operation, timeout_ms, wait_s=INTERRUPT_BOUND_S, log_file=log_file)

    assert_ended_with(result, "KeyboardInterrupt")
    assert_same_client_answers_correctly(result)


@pytest.mark.parametrize("timeout_ms", TIMEOUTS_MS)
def test_ctrl_c_ends_a_call_waiting_for_a_pooled_connection_but_not_the_other_threads_call(
    private_redis, log_file, timeout_ms
):
    result = interrupt_call(
        private_redis, "eval_script", timeout_ms, hold_pool=True, wait_s=INTERRUPT_BOUND_S, log_file=log_file
    )

    assert_ended_with(result, "KeyboardInterrupt")
    assert result.ended["holder_busy"], "the other thread's call ended with the main thread's"
    assert_same_client_answers_correctly(result)
    assert result.after["holder"] == {"returned": [HOLDER_VALUE]}


def test_exception_from_any_signal_handler_ends_the_call_with_that_exception(private_redis, log_file):
    result = interrupt_call(
        private_redis, "eval_script", 0, signum=signal.SIGUSR1, wait_s=INTERRUPT_BOUND_S, log_file=log_file
    )

    assert_ended_with(result, "ValueError", USR1_MESSAGE)
    assert_same_client_answers_correctly(result)


# -- fork() -----------------------------------------------------------------------------------

POOL_SIZE = 4
THREADS = 4
FORKS = 8
CHILD_CALLS = 100
CHILD_EXIT_TIMEOUT_S = 5.0
SETTLE_S = 5.0
CHILD_STATUS_NAMES = ("all right", "wrong reply", "call failed", "crashed", "hung")
ALL_RIGHT, WRONG_REPLY, CALL_FAILED, CRASHED, HUNG = range(len(CHILD_STATUS_NAMES))
# Long enough that a call spends most of its time writing its log line.
LONG_DIGEST = "f" * 100_000


def settle(read: Callable[[], object], want: object) -> object:
    """Polls read() until it returns want or SETTLE_S pass; the last value read."""
    deadline = time.monotonic() + SETTLE_S
    while (value := read()) != want and time.monotonic() < deadline:
        time.sleep(0.01)
    return value


@dataclass
class EchoServer:
    port: int
    digest: str  # the digest the calls name
    connection_ids: Callable[[], set[object]]  # the clients' connections the server holds open


def echo_any_digest(command: list[bytes], conn: FakeConnection) -> bytes | None:
    """Fake server: EVALSHA, whatever the digest, answers [its last argument]."""
    return resp.array([resp.integer(int(command[-1]))]) if command[0].upper() == b"EVALSHA" else None


@pytest.fixture(params=["redis-server", "fake server, long log lines"])
def echo_server(request) -> EchoServer:
    if request.param == "redis-server":
        server: RedisServer = request.getfixturevalue("private_redis")
        with server.client() as admin:
            admin.script_load(ECHO_SCRIPT)
        return EchoServer(server.port, ECHO_SHA, lambda: {entry["id"] for entry in server.client_list()})
    fake = request.getfixturevalue("fake_redis_factory")(echo_any_digest)
    return EchoServer(fake.port, LONG_DIGEST, lambda: {conn.index for conn in fake.connections if not conn.closed})


def echo(client: _vesk_core.RedisClient, digest: str, value: int) -> list[int]:
    """Alternates between the two ways of running the echo script."""
    if value % 2:
        return client.eval_sha(digest, [], [value])
    return client.eval_script(digest, ECHO_SCRIPT, ["k"], [value], key_prefix="fork:")


class Hammer:
    """A parent thread echoing values of its own until stopped, noting every wrong answer."""

    def __init__(self, client: _vesk_core.RedisClient, digest: str, first_value: int) -> None:
        self.calls = 0
        self.problems: list[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(client, digest, first_value), daemon=True)
        self._thread.start()

    def _run(self, client: _vesk_core.RedisClient, digest: str, first_value: int) -> None:
        for value in itertools.count(first_value):
            if self._stop.is_set():
                return
            try:
                if (reply := echo(client, digest, value)) != [value]:
                    self.problems.append(f"{value} answered {reply}")
            except RuntimeError as error:
                self.problems.append(f"{value} failed: {error}")
            self.calls += 1

    def wait_for_more_calls(self, count: int) -> bool:
        target = self.calls + count
        return settle(lambda: self.calls >= target, True) is True

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=10)
        assert not self._thread.is_alive(), "a call in the parent never returned"


def child_status(client: _vesk_core.RedisClient, digest: str, first_value: int) -> int:
    for value in range(first_value, first_value + CHILD_CALLS):
        try:
            if echo(client, digest, value) != [value]:
                return WRONG_REPLY
        except RuntimeError:
            return CALL_FAILED
    return ALL_RIGHT


def wait_for_child(pid: int) -> int:
    deadline = time.monotonic() + CHILD_EXIT_TIMEOUT_S
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else CRASHED
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return HUNG


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_forked_child_and_parent_each_get_only_their_own_replies(echo_server, log_file):
    client = _vesk_core.RedisClient("127.0.0.1", echo_server.port, pool_size=POOL_SIZE, timeout_ms=1000,
                                    log_file=log_file)  # fmt: skip
    assert settle(lambda: len(echo_server.connection_ids()), POOL_SIZE) == POOL_SIZE
    parent_connections = echo_server.connection_ids()
    hammers = [Hammer(client, echo_server.digest, first_value=(number + 1) * 10**9) for number in range(THREADS)]

    statuses: list[str] = []
    try:
        # Each fork comes while the parent's threads are in the middle of calls; the
        # forking stops at the first child that did not get every answer right.
        while len(statuses) < FORKS and statuses.count("all right") == len(statuses):
            assert all(hammer.wait_for_more_calls(5) for hammer in hammers)
            pid = os.fork()
            if pid == 0:
                status = CRASHED
                try:
                    status = child_status(client, echo_server.digest, first_value=(len(statuses) + 1) * 10**12)
                finally:
                    os._exit(status)
            statuses.append(CHILD_STATUS_NAMES[wait_for_child(pid)])
        # The parent's threads carry on after the last child is gone.
        assert all(hammer.wait_for_more_calls(20) for hammer in hammers)
    finally:
        for hammer in hammers:
            hammer.stop()

    assert statuses == ["all right"] * FORKS
    assert [hammer.problems for hammer in hammers] == [[]] * THREADS
    # Each child opened connections of its own and closed them on exit; none of the
    # parent's was closed or disturbed, so none had to be replaced.
    assert settle(echo_server.connection_ids, parent_connections) == parent_connections
    assert echo(client, echo_server.digest, 7) == [7]


BOTH_MODULES_FORK = """
import os, sys, threading, time, warnings
warnings.simplefilter("ignore")
import vesk, _vesk_core

port, log_file = int(sys.argv[1]), sys.argv[2]
# vesk's copy of the core is the first to set up fork handling in this process.
vesk.Client(port=port).close()
engine = _vesk_core.RedisClient("127.0.0.1", port, pool_size=2, timeout_ms=1000, log_file=log_file)
stop = threading.Event()

def hammer():
    while not stop.is_set():
        engine.ping()  # each call writes a debug line to the engine's log

threads = [threading.Thread(target=hammer) for _ in range(4)]
for thread in threads:
    thread.start()
hung = 0
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        engine.ping()
        os._exit(0)
    deadline = time.monotonic() + 5
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.005)
stop.set()
for thread in threads:
    thread.join()
sys.exit(hung)
"""


def test_each_module_guards_its_own_logging_across_fork(redis_server, tmp_path):
    # The engine and vesk link the same core; each must keep its own fork handling, so
    # that whichever sets it up first does not leave the other's log lines unguarded.
    result = subprocess.run(
        [sys.executable, "-c", BOTH_MODULES_FORK, str(redis_server.port), str(tmp_path / "engine.log")],
        timeout=120,
    )

    assert result.returncode == 0, f"{result.returncode} of 20 children hung"


FORK_WHILE_DISCOVERING = """
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore")
import vesk
from support import FakeRedis, SILENT

kind, waiter = sys.argv[1], sys.argv[2]

def never_tells(command, conn):
    # PING is answered; CLUSTER SLOTS and SENTINEL get-master-addr-by-name never are.
    return None if command[0].upper() == b"PING" else SILENT

fake = FakeRedis(never_tells).start()
options = {"socket_timeout": 60, "retry_attempts": 1}
if kind == "cluster":
    client = vesk.Client(port=fake.port, cluster=True, **options)
else:
    client = vesk.Client(sentinels=[("127.0.0.1", fake.port)], service_name="svc", **options)

def wait_for_servers():
    try:
        client.ping()
    except vesk.VeskError:
        pass

def wait_for_questions(count):
    while sum(command[0].upper() in (b"CLUSTER", b"SENTINEL") for _, command in fake.all_commands()) < count:
        time.sleep(0.01)

def fork_while_asked():
    wait_for_questions(1)
    pid = os.fork()
    if pid == 0:
        wait_for_servers()  # the parent's question has no thread here: the child asks its own
        os._exit(0)
    print("forked", flush=True)
    wait_for_questions(2)
    print("the child asked", flush=True)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os._exit(0)  # the parent's question is still unanswered: nothing more to wait for

if waiter == "main":
    threading.Thread(target=fork_while_asked, daemon=True).start()
    wait_for_servers()
else:
    threading.Thread(target=wait_for_servers, daemon=True).start()
    fork_while_asked()
"""


@pytest.mark.parametrize("waiter", ["main", "thread"], ids=["main thread waits", "other thread waits"])
@pytest.mark.parametrize("kind", ["cluster", "sentinel"])
def test_fork_does_not_wait_for_a_topology_being_learnt(kind, waiter):
    # A call is waiting for the slot map or the primary, asked of a server that never
    # answers (for 60 s). fork() on another thread must not wait for that answer, and the
    # child must ask again itself rather than wait for a question it did not inherit.
    try:
        result = subprocess.run(
            [sys.executable, "-c", FORK_WHILE_DISCOVERING, kind, waiter],
            cwd=os.path.dirname(__file__), capture_output=True, text=True, timeout=20,
        )  # fmt: skip
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"hung after printing {hung.stdout!r}")
    assert (result.returncode, result.stdout) == (0, "forked\nthe child asked\n"), result.stderr
