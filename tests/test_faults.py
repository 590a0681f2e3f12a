"""Fault tolerance, for the engine and for vesk.Client alike: broken connections are
reopened before use, every reply wait is bounded, a late or broken reply never answers a
later call, and the pool neither grows nor leaks.

The scenarios themselves live in fault_scenarios.py (tools/fault_figures.py prints their
figures); these tests state what each run must show, for each kind of client. Where the
two clients differ by design, each one's own behaviour is asserted: the engine sends
nothing to set a connection up, vesk confirms every opened or reopened connection (a PING
here) before lending it; the engine retries NOSCRIPT before eval_script reloads, vesk's run
reloads at once on the same connection; the engine raises RuntimeError and writes a log
file, vesk raises vesk.VeskError subclasses and logs to the Python logger "vesk".
"""

from __future__ import annotations

import faulthandler
import gc
import os
import sys
from collections.abc import Callable

import pytest

from fault_scenarios import (
    BROKEN_REPLIES,
    FAULT,
    HANG_BOUND_S,
    LATE_MODES,
    NOAUTH,
    NOT_RESP_REASON,
    RECOVERED,
    STEADY,
    TIMEOUT_MS,
    CallLog,
    EchoHandler,
    TaggedCounter,
    broken_replies,
    client_connection_count,
    is_transient,
    late_replies,
    load_with_broken_replies,
    load_with_server_faults,
    open_client,
    password_required,
    script_flush_race,
    server_down,
    server_paused,
    server_restart,
    settle,
    silent_server,
)
from support import FakeRedis, RedisServer
from support.clients import CLIENT_KINDS, ENGINE, LOST, REFUSED, TIMED_OUT, UNREADABLE, VESK, ClientFailure

POOL_SIZE = 2
# With more callers than connections, each attempt may also wait for a connection that
# another caller's attempt holds for up to a timeout (plus a reopen): a looser
# "did not hang" bound for the concurrent scenarios.
CONCURRENT_HANG_BOUND_S = 2 * HANG_BOUND_S
# Far above any scenario's run time, even under AddressSanitizer on a busy machine.
WATCHDOG_S = 120


def open_fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))


def server_connections_settle_at(server: RedisServer, expected: int) -> int:
    return settle(lambda: client_connection_count(server), expected)


def fake_connections_settle_at(fake: FakeRedis, expected: int) -> int:
    return settle(fake.open_connection_count, expected)


def assert_nothing_wrong_and_recovered(log: CallLog) -> None:
    assert log.wrong == [], "a call returned an answer that was not its own"
    assert [call for call in log.in_phase(RECOVERED) if call.error] == []
    assert log.in_phase(RECOVERED), "no call was made after the fault"


def assert_failed_within_bound(calls, bound_s: float = HANG_BOUND_S) -> None:
    slow = [(call.label, round(call.seconds, 3)) for call in calls if call.seconds >= bound_s]
    assert slow == [], f"failing calls took {bound_s} s or more"


def failure_of(call: Callable[[], object]) -> tuple[str, str]:
    """(exception class name, message) of the ClientFailure that call() raises. Nothing of
    the failure is kept, so its traceback cannot keep a client alive."""
    try:
        call()
    except ClientFailure as failure:
        return failure.type, failure.message
    pytest.fail("the call did not fail")


@pytest.fixture(params=CLIENT_KINDS)
def client_kind(request) -> str:
    return request.param


@pytest.fixture(autouse=True)
def hang_watchdog():
    """A call that never returns must end the run with a traceback, not hang it."""
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def echo_fake(fake_redis_factory) -> tuple[FakeRedis, EchoHandler]:
    handler = EchoHandler()
    return fake_redis_factory(handler), handler


# -- real server --------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("crash", [False, True], ids=["stop", "kill"])
def test_restarted_server_is_used_again_and_first_call_reloads_the_script(
    private_redis, log_file, client_kind, crash
):
    client = open_client(client_kind, private_redis.port, log_file, POOL_SIZE)

    log = server_restart(private_redis, client, POOL_SIZE, crash=crash)

    assert log.failures == []
    assert_nothing_wrong_and_recovered(log)
    # Counts restarted at 1 on the empty server, and one reload served every connection.
    assert log.facts["script loads after restart"] == 1
    # The engine's eval_sha meets NOSCRIPT on each of its three attempts before eval_script
    # reloads; vesk's run reloads on the first NOSCRIPT, on the same connection.
    noscript_answers = 3 if client_kind == ENGINE else 1
    assert log.facts["evalsha after restart"] == len(log.in_phase(RECOVERED)) + noscript_answers
    # The dead connections were replaced before being lent: no attempt went over one.
    lines = client.log_lines()
    assert [line for line in lines if "Network error" in line or "Connection Failed" in line] == []
    # Two reloads in all: the first call of the run found the fresh server without the script too.
    if client_kind == ENGINE:
        assert sum("NOSCRIPT received, re-loading script..." in line for line in lines) == 2
    else:
        # vesk also reports each reopen, and counts reopens and reloads.
        assert sum(line == "Reopened a broken connection to the server" for line in lines) == POOL_SIZE
        assert sum(line.startswith("The server did not hold script") for line in lines) == 2
        stats = client.raw.stats()
        assert (stats.failures, stats.retries, stats.reopens, stats.reloads) == (0, 0, POOL_SIZE, 2)
    assert server_connections_settle_at(private_redis, POOL_SIZE) == POOL_SIZE
    del client
    gc.collect()
    assert server_connections_settle_at(private_redis, 0) == 0


@pytest.mark.slow
def test_down_server_fails_each_operation_fast_then_same_client_recovers(private_redis, log_file, client_kind):
    client = open_client(client_kind, private_redis.port, log_file, POOL_SIZE)
    fds_with_client = open_fd_count()

    log = server_down(private_redis, client)

    down = log.in_phase(FAULT)
    assert log.outcomes(FAULT) == [(name, *client.expected_failure(name, REFUSED)) for name in client.operation_names]
    assert all(call.no_reply for call in down)
    assert_failed_within_bound(down)
    assert_nothing_wrong_and_recovered(log)
    assert server_connections_settle_at(private_redis, POOL_SIZE) == POOL_SIZE
    # Many failed reopens later, the client still holds exactly its pool's sockets.
    assert settle(open_fd_count, fds_with_client) == fds_with_client
    del client
    gc.collect()
    assert server_connections_settle_at(private_redis, 0) == 0
    assert settle(open_fd_count, fds_with_client - POOL_SIZE) == fds_with_client - POOL_SIZE


def test_client_destroyed_while_server_is_down_closes_its_sockets(private_redis, log_file, client_kind):
    client = open_client(client_kind, private_redis.port, log_file, POOL_SIZE)
    fds_with_client = open_fd_count()
    private_redis.stop()
    assert failure_of(client.ping) == client.expected_failure("ping", REFUSED)

    del client
    gc.collect()

    assert settle(open_fd_count, fds_with_client - POOL_SIZE) == fds_with_client - POOL_SIZE


@pytest.mark.slow
def test_paused_server_fails_calls_within_bound_and_late_commands_never_answer_later_calls(
    private_redis, log_file, client_kind
):
    client = open_client(client_kind, private_redis.port, log_file, POOL_SIZE)

    log = server_paused(private_redis, client, POOL_SIZE)

    paused = log.in_phase(FAULT)
    # Each operation's last attempt goes over a reopened connection: the engine's own
    # command is what goes unanswered, for vesk the PING that confirms the connection.
    in_set_up = client.confirms_connections
    assert log.outcomes(FAULT) == [
        (name, *client.expected_failure(name, TIMED_OUT, in_set_up=in_set_up)) for name in client.operation_names
    ]
    assert_failed_within_bound(paused)
    assert_nothing_wrong_and_recovered(log)
    assert server_connections_settle_at(private_redis, POOL_SIZE) == POOL_SIZE
    del client
    gc.collect()
    assert server_connections_settle_at(private_redis, 0) == 0


def test_password_protected_server_reports_noauth_per_operation(private_redis, log_file, client_kind):
    client = open_client(client_kind, private_redis.port, log_file, POOL_SIZE)

    log = password_required(private_redis, client)

    assert log.outcomes(STEADY) == [("ping", None, None)] and log.wrong == []
    outcomes = {call.label: (call.error_type, call.error or call.wrong) for call in log.in_phase(FAULT)}
    if client_kind == ENGINE:
        # Each command is refused; the connections themselves stay open.
        assert outcomes == {
            "ping": (None, None),  # answered "UNKNOWN", as for any reply that is not a status
            "load_script": ("RuntimeError", f"SCRIPT LOAD error: {NOAUTH}"),
            "eval_sha": ("RuntimeError", f"Lua error: {NOAUTH}"),
            "eval_script": ("RuntimeError", f"Lua error: {NOAUTH}"),
        }
        connections_left = POOL_SIZE
    else:
        # Each reopened connection is refused before it is lent, and closed again.
        assert outcomes == {
            name: ("AuthenticationError", f"Redis authentication failed: {NOAUTH}") for name in client.operation_names
        }
        connections_left = 0
    assert [call for call in log.failures if call.no_reply] == [], "the server's refusal counted as no reply"
    assert_failed_within_bound(log.failures)
    assert server_connections_settle_at(private_redis, connections_left) == connections_left
    del client
    gc.collect()
    assert server_connections_settle_at(private_redis, 0) == 0
    if client_kind == VESK:
        # A new client's constructor confirms its connections, so it is refused at once.
        assert failure_of(lambda: open_client(VESK, private_redis.port, log_file, POOL_SIZE)) == (
            "AuthenticationError",
            f"Redis authentication failed: {NOAUTH}",
        )
        assert server_connections_settle_at(private_redis, 0) == 0


@pytest.mark.slow
def test_script_flushes_during_concurrent_eval_script_never_fail_or_miscount(private_redis, log_file, client_kind):
    threads, flushes = 4, 5
    client = open_client(client_kind, private_redis.port, log_file, POOL_SIZE)

    log = script_flush_race(private_redis, client, threads=threads, flushes=flushes)

    assert log.failures == []
    assert log.wrong == []
    # Each successful call ran the script exactly once, and each flush forced a reload.
    assert log.facts["final counts"] == log.facts["calls per thread"]
    assert log.facts["script loads"] >= flushes
    assert server_connections_settle_at(private_redis, POOL_SIZE) == POOL_SIZE
    del client
    gc.collect()
    assert server_connections_settle_at(private_redis, 0) == 0


@pytest.mark.slow
def test_concurrent_callers_through_server_faults_never_get_a_wrong_answer(private_redis, log_file, client_kind):
    threads, pool_size = 4, 3
    client = open_client(client_kind, private_redis.port, log_file, pool_size)

    log = load_with_server_faults(private_redis, client, threads=threads)

    assert log.in_phase(FAULT), "no call overlapped the faults"
    assert [(call.error_type, call.error) for call in log.failures if not is_transient(call)] == []
    assert_failed_within_bound(log.failures, CONCURRENT_HANG_BOUND_S)
    assert_nothing_wrong_and_recovered(log)
    assert len(log.in_phase(RECOVERED)) == threads * 5
    assert server_connections_settle_at(private_redis, pool_size) == pool_size
    del client
    gc.collect()
    assert server_connections_settle_at(private_redis, 0) == 0


# -- fake server --------------------------------------------------------------------------


@pytest.mark.slow
def test_silent_server_fails_each_operation_after_its_timeouts_then_recovers(echo_fake, log_file, client_kind):
    fake, handler = echo_fake
    client = open_client(client_kind, fake.port, log_file, POOL_SIZE)

    log = silent_server(fake, handler, client)

    silent = log.in_phase(FAULT)
    # As on a paused server: for vesk, the last unanswered command is a reopen's PING.
    in_set_up = client.confirms_connections
    assert log.outcomes(FAULT) == [
        (name, *client.expected_failure(name, TIMED_OUT, in_set_up=in_set_up)) for name in client.operation_names
    ]
    assert_failed_within_bound(silent)
    # Three attempts, each of which really waited for a reply.
    assert min(call.seconds for call in silent) >= 0.9 * 3 * TIMEOUT_MS / 1000
    assert_nothing_wrong_and_recovered(log)
    assert fake_connections_settle_at(fake, POOL_SIZE) == POOL_SIZE
    del client
    gc.collect()
    assert fake_connections_settle_at(fake, 0) == 0


@pytest.mark.slow
@pytest.mark.parametrize("late_attempts", [1, 3], ids=["retry-succeeds", "call-fails"])
@pytest.mark.parametrize("mode", list(LATE_MODES))
def test_late_reply_is_never_read_as_a_later_calls_answer(echo_fake, log_file, client_kind, mode, late_attempts):
    fake, handler = echo_fake
    # One connection, so every call after the late one goes over the same pool slot.
    client = open_client(client_kind, fake.port, log_file, pool_size=1)

    log = late_replies(fake, handler, client, late_attempts, mode)

    if late_attempts == 1:
        expected_failures = []
    else:
        # The ping's retries go over reopened connections; vesk's PING confirming each of
        # them is one of the late ones. The run's reopens come after the late PINGs.
        in_set_up = client.confirms_connections
        expected_failures = [
            ("ping", *client.expected_failure("ping", TIMED_OUT, in_set_up=in_set_up)),
            (client.by_digest, *client.expected_failure(client.by_digest, TIMED_OUT)),
        ]
    assert [(call.label, call.error_type, call.error) for call in log.failures] == expected_failures
    assert_failed_within_bound(log.failures)
    assert_nothing_wrong_and_recovered(log)
    assert fake_connections_settle_at(fake, 1) == 1
    del client
    gc.collect()
    assert fake_connections_settle_at(fake, 0) == 0


@pytest.mark.parametrize("broken_attempts", [1, 3], ids=["retry-succeeds", "call-fails"])
@pytest.mark.parametrize("kind", list(BROKEN_REPLIES))
def test_broken_reply_costs_only_its_connection(echo_fake, log_file, client_kind, kind, broken_attempts):
    fake, handler = echo_fake
    client = open_client(client_kind, fake.port, log_file, pool_size=1)

    log = broken_replies(fake, handler, client, kind, broken_attempts)

    # The padded reply still answers its own call; only its leftover is dropped. A reply that
    # cannot be parsed is the server's answer, so the command ran: vesk ends each call that
    # gets one there, never sending it again; the engine takes it for a lost answer and retries.
    if kind == "not RESP at all" and client_kind == VESK:
        failure = client.expected_failure(client.by_digest, UNREADABLE, NOT_RESP_REASON)
        expected_failures = [(client.by_digest, *failure)] * broken_attempts
    elif broken_attempts == 3 and kind != "reply followed by junk":
        expected_failures = [(client.by_digest, *client.expected_failure(client.by_digest, LOST))]
    else:
        expected_failures = []
    assert [(call.label, call.error_type, call.error) for call in log.failures] == expected_failures
    assert_failed_within_bound(log.failures)
    assert_nothing_wrong_and_recovered(log)
    # Each broken reply cost exactly one reopen, and the pool still holds one connection.
    assert len(fake.connections) == 1 + broken_attempts
    assert fake_connections_settle_at(fake, 1) == 1
    del client
    gc.collect()
    assert fake_connections_settle_at(fake, 0) == 0


@pytest.mark.slow
def test_concurrent_callers_through_broken_replies_never_get_a_wrong_answer(echo_fake, log_file, client_kind):
    fake, handler = echo_fake
    threads, pool_size, calls = 4, 3, 15
    client = open_client(client_kind, fake.port, log_file, pool_size)

    log = load_with_broken_replies(fake, handler, client, threads=threads, calls_per_thread=calls)

    no_reply = {client.expected_failure(client.by_digest, how) for how in (TIMED_OUT, LOST)}
    unreadable = client.expected_failure(client.by_digest, UNREADABLE, NOT_RESP_REASON)
    assert {(call.error_type, call.error) for call in log.failures} <= no_reply | {unreadable}
    assert_failed_within_bound(log.failures, CONCURRENT_HANG_BOUND_S)
    assert_nothing_wrong_and_recovered(log)
    assert len(log.calls) == 2 * threads * calls
    assert fake_connections_settle_at(fake, pool_size) == pool_size
    del client
    gc.collect()
    assert fake_connections_settle_at(fake, 0) == 0


def test_call_checks_catch_an_answer_meant_for_another_call():
    """The checks the scenarios rely on must reject foreign or replayed answers."""
    counter = TaggedCounter()
    assert counter.expect(1)([1, 1]) is None
    assert counter.expect(2)([1, 2]) is not None  # another call's tag
    assert counter.expect(2)([2, 1]) is not None  # a replayed count
    assert counter.expect(2)([2, 2]) is None
    assert TaggedCounter("growing").expect(5)([5, 0]) is not None
