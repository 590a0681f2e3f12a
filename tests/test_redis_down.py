"""vesk.Client while Redis is down: construction never connects, and a circuit breaker per
server makes calls fail at once, without a connect, once a server is known to be unreachable.

Connection attempts are counted on a scripted server that can be taken down: while down,
it closes every connection at its set-up PING, so each connect fails and is counted.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import json
import logging
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import uvloop
from prometheus_client import CollectorRegistry
from support import CLOSE, SILENT, FakeConnection, FakeRedis, RedisServer, resp
from support.cluster import key_slot
from support.fake_redis import Action
from support.front_ends import ASYNCIO, SYNC, AnyClient, AnyLimiter, make_limiter, open_client

import vesk
import vesk.asyncio
from vesk.metrics import PrometheusMetrics

ROOT = Path(__file__).resolve().parent.parent
COOLDOWN = 0.05
ONE = vesk.Script("return 1")


class Server:
    """A scripted server that can be taken down: while down, it closes the connection at any command."""

    def __init__(self, slots: list[tuple[int, int, int]] | None = None) -> None:
        self.down = False
        self.slots = slots  # (first, last, port) of a fake cluster, answered to CLUSTER SLOTS
        self.fake = FakeRedis(self._handle).start()

    @property
    def port(self) -> int:
        assert self.fake.port is not None
        return self.fake.port

    @property
    def attempts(self) -> int:
        """Connections accepted so far: each connect the client tried."""
        return len(self.fake.connections)

    def _handle(self, command: list[bytes], conn: FakeConnection) -> Action | None:
        if self.down:
            return CLOSE
        name = command[0].upper()
        if name == b"EVALSHA":
            return resp.integer(1)
        if name == b"CLUSTER" and self.slots is not None:
            return resp.array([
                resp.array([resp.integer(first), resp.integer(last),
                            resp.array([resp.bulk("127.0.0.1"), resp.integer(port), resp.bulk(f"id{port}")])])
                for first, last, port in self.slots
            ])  # fmt: skip
        return None


@pytest.fixture
def server() -> Iterator[Server]:
    scripted = Server()
    yield scripted
    scripted.fake.close()


@pytest.fixture
def refused_port() -> Iterator[int]:
    """A loopback port that is bound but not listening: every connect is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


def client_of(server: Server, **options: Any) -> vesk.Client:
    options = {"retry_attempts": 2, "retry_backoff_ms": 0, "breaker_failures": 3, "breaker_cooldown": 60,
               "max_connections": 1, "socket_timeout": 5, **options}  # fmt: skip
    return vesk.Client(port=server.port, **options)


def failed_calls(client: vesk.Client, count: int) -> list[type[BaseException]]:
    """The exception types of `count` pings, each of which must fail."""
    kinds = []
    for _ in range(count):
        with pytest.raises(vesk.ConnectionError) as raised:
            client.ping()
        kinds.append(type(raised.value))
    return kinds


def open_breaker(client: vesk.Client, failures: int = 3) -> None:
    assert vesk.CircuitOpenError not in failed_calls(client, failures)
    assert client.stats().breaker_state == "open"


def after_cooldown() -> None:
    # Waiting out the cooldown; nothing here measures how long anything took.
    time.sleep(COOLDOWN * 2)


# -- lazy connection -----------------------------------------------------------------------


def test_a_client_made_while_redis_is_down_works_once_redis_is_up(private_redis: RedisServer) -> None:
    private_redis.stop()
    with vesk.Client(port=private_redis.port, retry_attempts=1) as client:
        with pytest.raises(vesk.ConnectionError, match="^Redis Connection Failed: "):
            client.ping()
        private_redis.start()

        assert client.ping() == "PONG"
        assert client.run(ONE) == 1


@pytest.mark.parametrize(
    "topology",
    [{"cluster": True}, {"sentinels": "refused", "service_name": "mymaster"}],
    ids=["cluster", "sentinel"],
)
def test_cluster_and_sentinel_clients_ask_for_their_servers_on_first_use(
    refused_port: int, topology: dict[str, Any]
) -> None:
    if topology.get("sentinels") == "refused":
        topology = {**topology, "sentinels": [("127.0.0.1", refused_port)]}
    client = vesk.Client(port=refused_port, retry_attempts=1, **topology)  # asks nobody yet

    with pytest.raises(vesk.ConnectionError, match="^Redis Connection Failed: Connection refused"):
        client.ping()


# -- the breaker ---------------------------------------------------------------------------


@pytest.mark.parametrize("failures", [1, 3])
def test_the_breaker_opens_after_its_failures_and_then_never_connects(server: Server, failures: int) -> None:
    server.down = True
    client = client_of(server, breaker_failures=failures)

    assert vesk.CircuitOpenError not in failed_calls(client, failures)
    assert server.attempts == failures * 2  # every call made its two attempts

    assert set(failed_calls(client, 20)) == {vesk.CircuitOpenError}
    assert server.attempts == failures * 2
    with pytest.raises(vesk.CircuitOpenError, match=rf"^Redis at 127\.0\.0\.1:{server.port} unreachable"):
        client.run(ONE)
    assert client.stats().breakers == (vesk.client.BreakerStats(f"127.0.0.1:{server.port}", "open", 1, 0),)


def test_breaker_failures_0_turns_the_breaker_off(server: Server) -> None:
    server.down = True
    client = client_of(server, breaker_failures=0)

    assert vesk.CircuitOpenError not in failed_calls(client, 10)
    assert server.attempts == 20
    assert client.stats().breaker_state == "closed"


def test_an_answer_of_the_server_counts_as_reachable(server: Server) -> None:
    server.down = True
    client = client_of(server)
    failed_calls(client, 2)
    server.down = False
    with pytest.raises(vesk.ResponseError, match="unknown command"):
        client.load(ONE)  # an error answer: the server is there
    server.down = True

    # Two failures before the answer, two after: the count started over.
    assert vesk.CircuitOpenError not in failed_calls(client, 2)
    assert client.stats().breaker_state == "closed"


@pytest.mark.parametrize("back", [True, False], ids=["server-back", "server-still-down"])
def test_after_the_cooldown_one_probe_call_decides(server: Server, back: bool) -> None:
    server.down = True
    client = client_of(server, breaker_cooldown=COOLDOWN, retry_attempts=3)
    open_breaker(client)
    before = server.attempts
    server.down = not back

    after_cooldown()
    if back:
        assert client.ping() == "PONG"
        assert client.stats().breakers[0].state == "closed"
        assert client.ping() == "PONG"
    else:
        # The probe makes one attempt, whatever retry_attempts says; the breaker opens again.
        assert failed_calls(client, 1) == [vesk.ConnectionError]
        assert server.attempts == before + 1
        assert set(failed_calls(client, 5)) == {vesk.CircuitOpenError}
        assert server.attempts == before + 1
        assert client.stats().breakers[0].state == "open"
    assert (client.stats().breakers[0].opened, client.stats().breakers[0].closed) == (1, int(back))


def test_while_the_probe_is_out_every_other_call_fails_at_once(server: Server) -> None:
    server.down = True
    client = client_of(server, breaker_cooldown=COOLDOWN, max_connections=2)
    open_breaker(client)
    before = server.attempts
    probe_may_end = threading.Event()

    def slow_close(command: list[bytes], conn: FakeConnection) -> Action | None:
        probe_may_end.wait(10)
        return CLOSE

    server.fake.set_handler(slow_close)
    after_cooldown()
    probe = threading.Thread(target=lambda: failed_calls(client, 1))
    probe.start()
    try:
        server.fake.wait_for(lambda: server.attempts == before + 1)
        assert client.stats().breakers[0].state == "half-open"
        assert set(failed_calls(client, 5)) == {vesk.CircuitOpenError}
    finally:
        probe_may_end.set()
        probe.join(10)
    assert server.attempts == before + 1
    assert client.stats().breakers[0].state == "open"


def test_each_change_of_state_is_logged_once(server: Server, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="vesk")
    server.down = True
    client = client_of(server, breaker_cooldown=COOLDOWN)
    open_breaker(client)
    failed_calls(client, 20)
    after_cooldown()
    failed_calls(client, 1)  # a failed probe: open again, not a new outage
    after_cooldown()
    server.down = False
    for _ in range(5):
        client.ping()

    where = f"127.0.0.1:{server.port}"
    breaker_lines = [(record.levelname, record.getMessage()) for record in caplog.records
                     if record.getMessage().startswith("Redis at ")]  # fmt: skip
    assert breaker_lines == [
        ("WARNING", f"Redis at {where} unreachable: failing fast for 0.05 s"),
        ("INFO", f"Redis at {where} is back"),
    ]


def test_the_breaker_is_per_node_on_a_cluster() -> None:
    low = Server()
    high = Server()
    slots = [(0, 8191, low.port), (8192, 16383, high.port)]
    low.slots = high.slots = slots
    try:
        client = vesk.Client(port=high.port, cluster=True, key_prefix="c:", retry_attempts=1, retry_backoff_ms=0,
                             breaker_failures=2, breaker_cooldown=60, socket_timeout=5)  # fmt: skip
        keys = [f"user:{index}" for index in range(40)]
        on_low = [key for key in keys if key_slot(client.hashed_keys([key])[0]) <= 8191][:1]
        on_high = [key for key in keys if key_slot(client.hashed_keys([key])[0]) > 8191][:1]
        assert client.run(ONE, on_low) == 1 and client.run(ONE, on_high) == 1
        low.down = True

        for _ in range(2):
            with pytest.raises(vesk.ConnectionError) as raised:
                client.run(ONE, on_low)
            assert not isinstance(raised.value, vesk.CircuitOpenError)
        attempts = low.attempts
        for _ in range(5):
            with pytest.raises(vesk.CircuitOpenError, match=f"127.0.0.1:{low.port}"):
                client.run(ONE, on_low)
            assert client.run(ONE, on_high) == 1

        assert low.attempts == attempts
        states = {breaker.address: breaker.state for breaker in client.stats().breakers}
        assert states == {
            f"127.0.0.1:{low.port}": "open",
            f"127.0.0.1:{high.port}": "closed",
            f"127.0.0.1:{high.port} (cluster seed)": "closed",  # the slot map's discovery
        }
        client.close()
    finally:
        low.fake.close()
        high.fake.close()


# What a server that cannot serve gives each script call: all three are failures for want of
# it, whatever call or batch meets them.
WANT_OF_SERVER: dict[str, Action] = {
    "clusterdown": resp.error("CLUSTERDOWN The cluster is down"),
    "timeout": SILENT,
    "cut": CLOSE,
}
SOME_LIMIT = vesk.FixedWindow(5, 60)
CALLS: dict[str, Callable[[AnyClient, AnyLimiter], object]] = {
    "run": lambda client, limiter: client.run(ONE, ["a"]),
    "run_many": lambda client, limiter: client.run_many(ONE, [(["a"], []), (["b"], [])]),
    "hit_many": lambda client, limiter: limiter.hit_many([("a", 1), ("b", 1)], SOME_LIMIT),
}


def caller(call: str, client: AnyClient) -> Callable[[], None]:
    """Makes one call through `call` each time, swallowing what it raises (the breaker's state
    is what the tests look at); the limiter of hit_many loads its script on its first call."""
    limiter = make_limiter(client, on_error="allow")

    def one() -> None:
        try:
            CALLS[call](client, limiter)
        except vesk.VeskError:
            pass

    return one


def unserved(outcome: Action) -> Callable[[list[bytes], FakeConnection], Action | None]:
    """A server that loads scripts and meets every script run with `outcome`."""

    def handle(command: list[bytes], conn: FakeConnection) -> Action | None:
        name = command[0].upper()
        if name == b"SCRIPT":
            return resp.bulk(hashlib.sha1(command[2]).hexdigest())
        return outcome if name in (b"EVALSHA", b"EVAL") else None

    return handle


def unserved_client(
    fake: FakeRedis, front_end: str, outcome: Action, *, breaker_failures: int, cooldown: float
) -> contextlib.AbstractContextManager[AnyClient]:
    """A client of `fake`, which meets every script run with `outcome`: one attempt a call,
    and a breaker opening after `breaker_failures` of them for `cooldown` seconds."""
    fake.set_handler(unserved(outcome))
    options = {"port": fake.port, "retry_attempts": 1, "breaker_failures": breaker_failures,
               "breaker_cooldown": cooldown, "socket_timeout": 0.1}  # fmt: skip
    return open_client(front_end, **options)


@pytest.mark.parametrize("front_end", [SYNC, ASYNCIO])
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("outcome", list(WANT_OF_SERVER))
def test_calls_and_batches_failed_for_want_of_the_server_open_the_breaker(
    fake_redis: FakeRedis, front_end: str, call: str, outcome: str
) -> None:
    with unserved_client(fake_redis, front_end, WANT_OF_SERVER[outcome], breaker_failures=2, cooldown=60) as client:
        again = caller(call, client)
        again()
        assert client.stats().breaker_state == "closed"
        again()
        assert client.stats().breaker_state == "open"


@pytest.mark.parametrize("front_end", [SYNC, ASYNCIO])
@pytest.mark.parametrize("call", list(CALLS))
def test_a_probe_whose_every_item_timed_out_opens_the_breaker_again(
    fake_redis: FakeRedis, front_end: str, call: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.INFO, logger="vesk")
    with unserved_client(fake_redis, front_end, SILENT, breaker_failures=1, cooldown=COOLDOWN) as client:
        again = caller(call, client)
        again()
        assert client.stats().breaker_state == "open"
        after_cooldown()
        again()  # the probe

        assert client.stats().breaker_state == "open"
        assert (client.stats().breakers[0].opened, client.stats().breakers[0].closed) == (1, 0)
    assert not [record for record in caplog.records if record.getMessage().endswith(" is back")]


# Names the node in the file given, as a cluster seed (CLUSTER SLOTS: every slot) and as a
# sentinel. In a process of its own: an asyncio client asks on its loop's thread, holding the
# interpreter lock.
DIRECTORY = """
import sys
from pathlib import Path
from support import FakeRedis, resp

owner = Path(sys.argv[1])

def directory(command, conn):
    port = int(owner.read_text())
    if command[0].upper() == b"CLUSTER":
        node = resp.array([resp.bulk("127.0.0.1"), resp.integer(port), resp.bulk(f"id{port}")])
        return resp.array([resp.array([resp.integer(0), resp.integer(16383), node])])
    if command[0].upper() == b"SENTINEL":
        return resp.array([resp.bulk("127.0.0.1"), resp.bulk(str(port))])
    return None

with FakeRedis(directory) as fake:
    print(fake.port, flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("entry", ["run", "run_many", "asyncio run"])
@pytest.mark.parametrize("kind", ["cluster", "sentinel"])
def test_a_failover_replaces_the_refused_node_before_the_cooldown_ends(
    server: Server, refused_port: int, tmp_path: Path, kind: str, entry: str
) -> None:
    """While the breaker of a dead node refuses calls, the client keeps asking (at most every
    100 ms) who serves now: once the seed or sentinel names a live node, calls go there,
    long before the cooldown ends."""
    owner = tmp_path / "owner"
    owner.write_text(str(refused_port))
    server.slots = [(0, 16383, server.port)]
    directory = subprocess.Popen([sys.executable, "-c", DIRECTORY, str(owner)], cwd=ROOT / "tests",
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)  # fmt: skip
    options: dict[str, Any] = {"retry_attempts": 1, "breaker_failures": 1, "breaker_cooldown": 60, "socket_timeout": 5}
    if kind == "cluster":
        options.update(port=int(directory.stdout.readline()), cluster=True)
    else:
        options.update(sentinels=[("127.0.0.1", int(directory.stdout.readline()))], service_name="svc")

    async def calls(client: Any) -> list[object]:
        outcomes: list[object] = []
        # Generous: the promise is a question at most every 100 ms, the cooldown is 60 s.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and 1 not in outcomes:
            try:
                if entry == "asyncio run":
                    outcomes.append(await client.run(ONE, ["k"]))
                elif entry == "run":
                    outcomes.append(client.run(ONE, ["k"]))
                else:
                    outcomes.extend(client.run_many(ONE, [(["k"], [])]))
            except vesk.ConnectionError as failure:
                outcomes.append(failure)
            if len(outcomes) == 1:  # the dead node's breaker is open: now the failover
                owner.write_text(str(server.port))
            await asyncio.sleep(0.01)
        return outcomes

    async def with_asyncio_client() -> list[object]:
        async with vesk.asyncio.Client(**options) as client:
            return await calls(client)

    try:
        if entry == "asyncio run":
            outcomes = asyncio.run(with_asyncio_client())
        else:
            with vesk.Client(**options) as client:
                outcomes = asyncio.run(calls(client))
    finally:
        directory.communicate("", timeout=10)

    assert isinstance(outcomes[0], vesk.ConnectionError) and not isinstance(outcomes[0], vesk.CircuitOpenError)
    assert outcomes[-1] == 1, f"still refused after 10 s: {outcomes[-3:]}"
    assert all(isinstance(outcome, vesk.CircuitOpenError) for outcome in outcomes[1:-1])


# -- what the limiter and the metrics see ----------------------------------------------------


@pytest.mark.parametrize(("on_error", "allowed", "fallback"), [("allow", True, "open"), ("deny", False, "closed")])
def test_the_limiters_on_error_decides_without_a_connect_while_the_breaker_is_open(
    server: Server, on_error: str, allowed: bool, fallback: str
) -> None:
    server.down = True
    client = client_of(server)
    open_breaker(client)
    attempts = server.attempts
    limiter = vesk.Limiter(client, on_error=on_error)  # type: ignore[arg-type]

    decisions = [limiter.hit("user:1", vesk.FixedWindow(10, 60)) for _ in range(10)]

    assert {(decision.allowed, decision.fallback) for decision in decisions} == {(allowed, fallback)}
    assert all(isinstance(decision.error, vesk.CircuitOpenError) for decision in decisions)
    assert server.attempts == attempts


def test_metrics_export_each_breakers_state_and_changes(server: Server) -> None:
    registry = CollectorRegistry()
    metrics = PrometheusMetrics(registry)
    client = client_of(server, breaker_cooldown=COOLDOWN)
    metrics.watch(client)
    where = {"server": f"127.0.0.1:{server.port}"}

    def sample(name: str, **labels: str) -> float | None:
        return registry.get_sample_value(f"vesk_{name}", {**where, **labels})

    assert client.ping() == "PONG"
    assert (sample("breaker_state"), sample("breaker_transitions_total", to="open")) == (0, 0)
    server.down = True
    open_breaker(client)
    assert (sample("breaker_state"), sample("breaker_transitions_total", to="open")) == (2, 1)
    server.down = False
    after_cooldown()
    client.ping()
    assert (sample("breaker_state"), sample("breaker_transitions_total", to="closed")) == (0, 1)
    assert client.stats().breaker_transitions == 2

    client.close()
    assert sample("breaker_state") is None  # a closed client is no longer exported


# -- demos and the command line --------------------------------------------------------------


@pytest.mark.parametrize(
    ("command", "message"),
    [
        (["examples/rate_limit_demo.py", "--port", "{port}"],
         "rate_limit_demo: Redis at 127.0.0.1:{port} is unreachable: Redis Connection Failed: Connection refused"),
        (["examples/web_demo/app.py", "--redis-url", "redis://:secret@127.0.0.1:{port}/0"],
         "web demo: Redis at 127.0.0.1:{port} is unreachable: Redis Connection Failed: Connection refused"),
        (["examples/engine_demo.py", "--port", "{port}"],
         "engine_demo: Redis at 127.0.0.1:{port} is unreachable: Redis Connection Failed: Connection refused"),
        (["examples/web_demo/app.py", "--redis-url", "redis://:secret@127.0.0.1:{port}/0?timeout=1"],
         "web demo: argument --redis-url: unsupported query option(s) in Redis URL: timeout"),
    ],
    ids=["demo", "web-demo", "engine-demo", "web-demo-bad-url"],
)  # fmt: skip
def test_demos_report_an_unreachable_redis_or_a_bad_url_in_one_line(
    refused_port: int, command: list[str], message: str
) -> None:
    run = subprocess.run(
        [sys.executable, *(part.format(port=refused_port) for part in command)],
        cwd=ROOT, capture_output=True, text=True, timeout=60,
    )  # fmt: skip

    assert run.returncode == (2 if "argument" in message else 1)
    assert run.stderr == message.format(port=refused_port) + "\n"


@pytest.mark.parametrize("workers", [["--threads", "2"], ["--tasks", "4"]], ids=["threads", "tasks"])
def test_bench_prints_its_figures_when_redis_dies_mid_run(private_redis: RedisServer, workers: list[str]) -> None:
    bench = subprocess.Popen(
        [sys.executable, "-m", "vesk", "bench", "--url", f"redis://127.0.0.1:{private_redis.port}/0",
         "--duration", "120", "--json", *workers],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        # Killed once the bench has made calls: the server counts its scripts.
        deadline = time.monotonic() + 60
        while private_redis.command_calls("evalsha") < 100 and time.monotonic() < deadline:
            time.sleep(0.05)
        private_redis.kill()
        stdout, stderr = bench.communicate(timeout=60)
    finally:
        bench.kill()

    figures = json.loads(stdout)
    assert bench.returncode == 3
    assert figures["calls"] >= 100 and figures["latency_ms"] is not None
    assert figures["error"].startswith("Redis")
    assert stderr.startswith(f"vesk bench: error: 127.0.0.1:{private_redis.port}: ")
    assert stderr.count("\n") == 1


@pytest.mark.parametrize("loop_factory", [asyncio.new_event_loop, uvloop.new_event_loop], ids=["asyncio", "uvloop"])
def test_the_asyncio_client_has_the_breaker_too(server: Server, loop_factory: Callable[[], asyncio.AbstractEventLoop]) -> None:
    """Script calls of the asyncio client count against the server's breaker, are refused
    without a connection once it is open, and a probe after the cooldown closes it."""
    server.down = True
    options = {"retry_attempts": 2, "retry_backoff_ms": 0, "breaker_failures": 3, "breaker_cooldown": 0.2,
               "socket_timeout": 5}  # fmt: skip

    async def scenario() -> tuple[list[type[BaseException]], int, int, object, str]:
        async with vesk.asyncio.Client(port=server.port, **options) as client:
            kinds = []
            for _ in range(8):
                try:
                    await client.run(ONE)
                except vesk.ConnectionError as failure:
                    kinds.append(type(failure))
            attempts_while_open = server.attempts
            for _ in range(20):
                with pytest.raises(vesk.CircuitOpenError):
                    await client.run(ONE)
            refused_attempts = server.attempts - attempts_while_open
            server.down = False
            await asyncio.sleep(0.25)  # the cooldown passes: the next call is the probe
            answer = await client.run(ONE)
            return kinds, attempts_while_open, refused_attempts, answer, client.stats().breaker_state

    loop = loop_factory()
    try:
        kinds, attempts, refused_attempts, answer, state = loop.run_until_complete(scenario())
    finally:
        loop.close()
    assert kinds[:3] == [vesk.ConnectionError] * 3 and set(kinds[3:]) == {vesk.CircuitOpenError}
    assert attempts == 3 * 2  # the three calls that opened it made their two attempts each
    assert refused_attempts == 0
    assert (answer, state) == (1, "closed")
