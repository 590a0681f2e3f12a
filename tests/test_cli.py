"""The `vesk` command line, run as a program against a real server: decisions and exit
codes of check, peek and reset, JSON output, bench figures and its progress bar, and one-line
errors with their exit codes that never show a password."""

from __future__ import annotations

import importlib.metadata
import json
import math
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import pytest
import redis
from hypothesis import given, settings
from hypothesis import strategies as st

import vesk as vesk_package
from support import RedisServer
from support.redis_server import free_loopback_port
from vesk.cli.arguments import ALGORITHMS
from vesk.cli.latency import LatencyHistogram, LatencySummary

PASSWORD = "hunter2-secret"
# A day's window: a fixed window's boundary falls at midnight UTC, so a test's few calls share one.
RATE = "3/day"
RUN_TIMEOUT_S = 60


def vesk(
    *args: str, env: dict[str, str] | None = None, script: Sequence[str] | None = None
) -> subprocess.CompletedProcess[str]:
    """Runs the command line (`python -m vesk`, or `script`) with VESK_URL unset unless `env` sets it."""
    environment = {name: value for name, value in os.environ.items() if name != "VESK_URL"}
    environment.update(env or {})
    command = [*(script or [sys.executable, "-m", "vesk"]), *args]
    return subprocess.run(
        command, capture_output=True, text=True, env=environment, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT_S
    )


def as_json(result: subprocess.CompletedProcess[str]) -> dict[str, Any]:
    assert result.stderr == ""
    document: dict[str, Any] = json.loads(result.stdout)
    return document


@pytest.fixture
def url(redis_server: RedisServer, redis_db: redis.Redis) -> str:
    return f"redis://{redis_server.host}:{redis_server.port}/0"


@pytest.fixture
def closed_port() -> int:
    """A loopback port nothing listens on."""
    return free_loopback_port()


# -- check, peek, reset ---------------------------------------------------------------


@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
def test_check_admits_the_quota_then_denies_with_exit_code_1(url: str, algorithm: str) -> None:
    runs = [vesk("check", "--url", url, "--rate", RATE, "--algorithm", algorithm, "--json", "user:7") for _ in range(4)]

    assert [run.returncode for run in runs] == [0, 0, 0, 1]
    documents = [as_json(run) for run in runs]
    assert [document["allowed"] for document in documents] == [True, True, True, False]
    assert [document["remaining"] for document in documents] == [2, 1, 0, 0]
    assert {document["limit"] for document in documents} == {3}
    denied = documents[-1]
    assert denied["denied_by"] == RATE
    assert denied["retry_after"] > 0
    assert denied["headers"]["Retry-After"] == str(math.ceil(denied["retry_after"]))
    assert denied["headers"]["RateLimit"].startswith(f'"{RATE}";r=0;t=')
    assert [state["name"] for state in denied["limits"]] == [RATE]


def test_peek_charges_nothing_and_reset_restores_the_quota(url: str) -> None:
    common = ("--url", url, "--rate", RATE, "--json")
    assert as_json(vesk("peek", *common, "user:1"))["remaining"] == 3
    for _ in range(3):
        vesk("check", *common, "user:1")

    peeks = [vesk("peek", *common, "user:1") for _ in range(2)]
    assert [peek.returncode for peek in peeks] == [1, 1]
    assert [as_json(peek)["remaining"] for peek in peeks] == [0, 0]

    reset = vesk("reset", *common, "user:1")
    assert reset.returncode == 0
    assert (as_json(reset)["allowed"], as_json(reset)["remaining"]) == (True, 3)
    assert as_json(vesk("check", *common, "user:1"))["remaining"] == 2
    # Another identity's budget was never touched.
    assert as_json(vesk("peek", *common, "user:2"))["remaining"] == 3


def test_a_denied_cost_charges_nothing(url: str) -> None:
    common = ("--url", url, "--rate", RATE, "--json", "--cost", "2")
    first = vesk("check", *common, "user:1")
    second = vesk("check", *common, "user:1")

    assert (first.returncode, as_json(first)["remaining"]) == (0, 1)
    assert (second.returncode, as_json(second)["allowed"], as_json(second)["remaining"]) == (1, False, 1)


def test_text_output_shows_the_decision_every_limit_and_the_headers(url: str) -> None:
    common = ("--url", url, "--rate", "1/day; 5/day", "--algorithm", "sliding-log")
    allowed = vesk("check", *common, "user:7")
    denied = vesk("check", *common, "user:7")

    assert allowed.returncode == 0 and allowed.stderr == ""
    lines = allowed.stdout.splitlines()
    assert lines[0] == "allowed: user:7"
    assert "  limit        1" in lines
    assert "  remaining    0" in lines
    assert "  policy       1/day; 5/day (sliding-log)" in lines
    assert re.search(r"^    1/day  allowed  0 of 1 left, reset after \d+\.\d{3} s$", allowed.stdout, re.MULTILINE)
    assert re.search(r"^    5/day  allowed  4 of 5 left, reset after \d+\.\d{3} s$", allowed.stdout, re.MULTILINE)
    assert '    RateLimit-Policy: "1/day";q=1;w=86400, "5/day";q=5;w=86400' in lines
    assert "Retry-After" not in allowed.stdout

    assert denied.returncode == 1
    assert denied.stdout.splitlines()[0] == "denied: user:7"
    assert "  denied by    1/day" in denied.stdout.splitlines()
    assert re.search(r"^    Retry-After: \d+$", denied.stdout, re.MULTILINE)


def test_prefix_names_the_keys(url: str, redis_db: redis.Redis) -> None:
    assert vesk("check", "--url", url, "--rate", RATE, "--prefix", "cli-test:", "user:1").returncode == 0

    keys = redis_db.keys("*")
    assert keys and all(key.startswith(b"cli-test:") for key in keys)


@pytest.mark.parametrize("where", ["environment", "argument wins"])
def test_the_url_comes_from_vesk_url_unless_given(url: str, closed_port: int, where: str) -> None:
    if where == "environment":
        run = vesk("check", "--rate", RATE, "--json", "user:1", env={"VESK_URL": url})
    else:
        closed = f"redis://127.0.0.1:{closed_port}/0"
        run = vesk("check", "--url", url, "--rate", RATE, "--json", "user:1", env={"VESK_URL": closed})

    assert run.returncode == 0
    assert as_json(run)["remaining"] == 2


def test_the_installed_script_runs(url: str) -> None:
    script = Path(sys.executable).with_name("vesk")
    run = vesk("check", "--url", url, "--rate", RATE, "--json", "user:1", script=[str(script)])

    assert run.returncode == 0
    assert as_json(run)["remaining"] == 2


def test_help_names_every_algorithm_and_exit_code() -> None:
    run = vesk("check", "--help")

    assert run.returncode == 0
    for name in ALGORITHMS:
        assert re.search(rf"^  {name} ", run.stdout, re.MULTILINE), name
    for code, meaning in [(0, "allowed"), (1, "denied"), (2, "bad arguments"), (3, "Redis unreachable")]:
        assert re.search(rf"^  {code} +.*{meaning}", run.stdout, re.MULTILINE), code


def test_vesk_alone_prints_the_usage_and_the_commands() -> None:
    run = vesk()

    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("usage: vesk [-h] [--version] COMMAND ...")
    for command in ("check", "peek", "reset", "bench"):
        assert re.search(rf"^    {command} +\S", run.stderr, re.MULTILINE), command


# -- bench ----------------------------------------------------------------------------


@pytest.mark.parametrize("workers", [("--threads", "3"), ("--tasks", "8")])
def test_bench_counts_every_call_and_its_verdict(url: str, workers: tuple[str, str]) -> None:
    # One identity with a quota of 5: exactly 5 calls of the run are admitted.
    run = vesk("bench", "--url", url, "--duration", "0.3", *workers, "--rate", "5/day", "--identities", "1", "--json")

    assert run.returncode == 0
    result = as_json(run)
    assert (result["mode"], result["workers"]) == (workers[0][2:], int(workers[1]))
    assert result["calls"] > 5
    assert (result["allowed"], result["denied"]) == (5, result["calls"] - 5)
    assert result["calls_per_second"] > 0
    latency = result["latency_ms"]
    assert 0 < latency["p50"] <= latency["p90"] <= latency["p99"] <= latency["max"]


def test_bench_prints_figures_and_no_progress_bar_into_a_pipe(url: str) -> None:
    run = vesk("bench", "--url", url, "--duration", "0.2", "--threads", "2")

    assert run.returncode == 0
    assert run.stderr == ""
    assert run.stdout.splitlines()[0] == "bench: 2 threads, 1000/second (fixed-window), 100 identities"
    assert re.search(r"^  calls +\d+ \(\d+\.\d calls/s\)$", run.stdout, re.MULTILINE)
    figures = r"  ".join(rf"{name} \d+\.\d{{3}} ms" for name in ("p50", "p90", "p99", "max"))
    assert re.search(rf"^  latency +{figures}$", run.stdout, re.MULTILINE)


class Terminal:
    """A pseudo-terminal for a child's stderr; read() gathers what it wrote so far."""

    def __init__(self) -> None:
        self.master, self.slave = pty.openpty()
        self.output = b""

    def read(self, until: bytes | None = None, timeout_s: float = 10.0) -> None:
        """Reads until `until` came, the child closed its end (until=None), or the time is up."""
        deadline = time.monotonic() + timeout_s
        while (until is None or until not in self.output) and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.output += os.read(self.master, 4096)
                except OSError:  # the child closed its end
                    return

    def close(self) -> None:
        os.close(self.master)


@pytest.fixture
def terminal() -> Iterator[Terminal]:
    terminal = Terminal()
    yield terminal
    terminal.close()


def bench_on_terminal(terminal: Terminal, *args: str) -> subprocess.Popen[bytes]:
    process = subprocess.Popen(
        [sys.executable, "-m", "vesk", "bench", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal.slave,
    )  # fmt: skip
    os.close(terminal.slave)
    return process


def test_bench_draws_a_progress_bar_on_a_terminal_and_erases_it(url: str, terminal: Terminal) -> None:
    process = bench_on_terminal(terminal, "--url", url, "--duration", "0.5", "--threads", "2")
    stdout, _ = process.communicate(timeout=RUN_TIMEOUT_S)
    terminal.read()

    assert process.returncode == 0
    assert re.search(rb"\r\[[#.]{30}\] +\d+\.\d/0\.5 s  \d+ calls  \d+ calls/s", terminal.output)
    # The last redraw is blanks: the report starts on a clean line.
    assert re.search(rb"\r +\r$", terminal.output)
    assert stdout.startswith(b"bench: 2 threads")


@pytest.mark.parametrize("workers", [("--threads", "2"), ("--tasks", "4")])
def test_bench_stops_on_ctrl_c_with_exit_code_130(url: str, terminal: Terminal, workers: tuple[str, str]) -> None:
    process = bench_on_terminal(terminal, "--url", url, "--duration", "600", *workers)
    terminal.read(until=b" calls/s")
    assert b" calls/s" in terminal.output, "no progress bar came"
    process.send_signal(signal.SIGINT)
    stdout, _ = process.communicate(timeout=RUN_TIMEOUT_S)
    terminal.read(until=b"interrupted\r\n")

    assert process.returncode == 130
    assert stdout == b""
    assert terminal.output.endswith(b"vesk bench: interrupted\r\n")


# -- errors ---------------------------------------------------------------------------

ERRORS = [
    # (arguments, exit code, stderr; {url}: a URL with a password to a closed port, {port}: that port)
    (["check", "--url", "http://:{password}@127.0.0.1/0", "--rate", RATE, "a"], 2,
     "vesk check: error: argument --url: Redis URL must start with redis://, rediss://, unix://, redis+cluster:// or redis+sentinel://"),
    (["peek", "--url", "redis://:{password}@127.0.0.1:port/0", "--rate", RATE, "a"], 2,
     "vesk peek: error: argument --url: invalid port in Redis URL"),
    (["check", "--url", "redis://:{password}@127.0.0.1/0?colour=red", "--rate", RATE, "a"], 2,
     "vesk check: error: argument --url: unsupported query option(s) in Redis URL: colour"),
    (["check", "--url", "redis://:{password}@127.0.0.1:0/0", "--rate", RATE, "a"], 2,
     "vesk check: error: argument --url: port must be between 1 and 65535, not 0"),
    (["bench", "--url", "redis://:{password}@127.0.0.1/0?ssl_certfile=c.pem", "--tasks", "2"], 2,
     "vesk bench: error: argument --url: ssl_certfile only apply with ssl=True"),
    (["check", "--url", "{url}", "--rate", "ten/second", "a"], 2,
     "vesk check: error: argument --rate: cannot parse rate 'ten/second': "
     "expected e.g. '10/second' or '100 per minute'"),
    (["reset", "--url", "{url}", "--rate", "10/fortnight", "a"], 2,
     "vesk reset: error: argument --rate: unknown time unit 'fortnight' in rate '10/fortnight'"),
    (["check", "--url", "{url}", "--rate", RATE, "--algorithm", "leaky-bucket", "a"], 2,
     "vesk check: error: argument --algorithm: unknown algorithm 'leaky-bucket' (choose from fixed-window, "
     "sliding-window, sliding-log, token-bucket, gcra)"),
    (["check", "--url", "{url}", "--rate", RATE, "--cost", "4", "a"], 2,
     "vesk check: error: argument --cost: 4 exceeds what '3/day' can ever admit at once (3)"),
    (["check", "--url", "{url}", "--rate", "10/second; 10 per second", "a"], 2,
     "vesk check: error: argument --rate: FixedWindow(name='10/second', limit=10, window=1, spread=False) and "
     "FixedWindow(name='10 per second', limit=10, window=1, spread=False) share one stored state; "
     "a policy holds each state once"),
    (["bench", "--url", "{url}", "--rate", "10/second; 10/second", "--tasks", "2"], 2,
     "vesk bench: error: argument --rate: a policy holds each limit once"),
    (["peek", "--url", "{url}", "--rate", "; ".join(f"{n}/day" for n in range(1, 514)), "a"], 2,
     "vesk peek: error: argument --rate: a policy holds at most 512 limits, not 513"),
    (["check", "--url", "{url}", "--rate", RATE, "\udcff"], 2,
     "vesk check: error: argument IDENTITY: not valid UTF-8"),
    (["bench", "--url", "{url}", "--prefix", "\udcff:", "--threads", "2"], 2,
     "vesk bench: error: argument --prefix: not valid UTF-8"),
    (["check", "--url", "{url}", "--rate", RATE, "--cost", "0", "a"], 2,
     "vesk check: error: argument --cost: expected an integer of at least 1, not '0'"),
    (["bench", "--url", "{url}", "--duration", "0"], 2,
     "vesk bench: error: argument --duration: expected seconds above 0 and up to 86400, not '0'"),
    (["bench", "--url", "{url}", "--threads", "2", "--tasks", "2"], 2,
     "vesk bench: error: argument --tasks: not allowed with argument --threads"),
    (["check", "--url", "{url}", "a"], 2,
     "vesk check: error: the following arguments are required: --rate"),
    (["check", "--url", "rediss://127.0.0.1:{port}/0?ssl_ca_certs=/nonexistent/ca.pem", "--rate", RATE, "a"], 2,
     "vesk check: error: argument --url: TLS settings cannot be used: CA certificates (/nonexistent/ca.pem): "
     "No such file or directory"),
    (["bench", "--url", "rediss://127.0.0.1:{port}/0?ssl_ca_certs=/nonexistent/ca.pem", "--tasks", "2"], 2,
     "vesk bench: error: argument --url: TLS settings cannot be used: CA certificates (/nonexistent/ca.pem): "
     "No such file or directory"),
    (["check", "--url", "{url}", "--rate", RATE, "a"], 3,
     "vesk check: error: 127.0.0.1:{port}: Redis Connection Failed: Connection refused"),
    (["reset", "--url", "{url}", "--rate", RATE, "a"], 3,
     "vesk reset: error: 127.0.0.1:{port}: Redis Connection Failed: Connection refused"),
    (["bench", "--url", "{url}", "--tasks", "2"], 3,
     "vesk bench: error: 127.0.0.1:{port}: Redis Connection Failed: Connection refused"),
    (["peek", "--url", "unix://:{password}@/nonexistent/vesk.sock", "--rate", RATE, "a"], 3,
     "vesk peek: error: /nonexistent/vesk.sock: Redis Connection Failed: No such file or directory"),
]  # fmt: skip


@pytest.mark.parametrize(("arguments", "code", "message"), ERRORS)
def test_errors_are_one_line_with_their_exit_code(
    closed_port: int, arguments: list[str], code: int, message: str
) -> None:
    values = {"password": PASSWORD, "port": closed_port, "url": f"redis://:{PASSWORD}@127.0.0.1:{closed_port}/0"}
    run = vesk(*(argument.format(**values) for argument in arguments))

    assert (run.returncode, run.stdout, run.stderr) == (code, "", message.format(**values) + "\n")


def test_a_bad_vesk_url_is_named_and_never_echoed() -> None:
    run = vesk("check", "--rate", RATE, "a", env={"VESK_URL": f"redis://:{PASSWORD}@127.0.0.1:port/0"})

    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "vesk check: error: VESK_URL: invalid port in Redis URL\n"


def test_a_refused_password_is_a_redis_error_and_never_echoed(redis_server_factory: Any) -> None:
    server = redis_server_factory(["--requirepass", "the-right-one"])
    run = vesk("check", "--url", f"redis://:{PASSWORD}@127.0.0.1:{server.port}/0", "--rate", RATE, "a")

    assert (run.returncode, run.stdout) == (3, "")
    assert run.stderr.startswith(f"vesk check: error: 127.0.0.1:{server.port}: Redis authentication failed:")
    assert run.stderr.count("\n") == 1
    assert PASSWORD not in run.stderr


# The server named in a Redis error, for each kind of URL: the sentinels asked, or a cluster's seeds.
NAMED_SERVERS = [
    ("redis://:{password}@127.0.0.1:{port}/0", "127.0.0.1:{port}"),
    ("redis://[::1]:{port}/0", "[::1]:{port}"),
    ("redis+sentinel://127.0.0.1:{port}/mymaster", "sentinels 127.0.0.1:{port} of mymaster"),
    ("redis+sentinel://:{password}@127.0.0.1:{port},localhost:{other}/mymaster/2?sentinel_password={password}",
     "sentinels 127.0.0.1:{port},localhost:{other} of mymaster"),
    ("redis+cluster://127.0.0.1:{port}", "cluster seeds 127.0.0.1:{port}"),
    ("redis+cluster://:{password}@127.0.0.1:{port},127.0.0.1:{other},127.0.0.1:{port}",
     "cluster seeds 127.0.0.1:{port},127.0.0.1:{other}"),
]  # fmt: skip


@pytest.mark.parametrize(("url", "named"), NAMED_SERVERS)
def test_a_redis_error_names_the_servers_the_url_asks_and_no_password(closed_port: int, url: str, named: str) -> None:
    values = {"password": PASSWORD, "port": closed_port, "other": free_loopback_port()}
    run = vesk("check", "--url", url.format(**values), "--rate", RATE, "a")

    assert (run.returncode, run.stdout) == (3, "")
    assert run.stderr.startswith(f"vesk check: error: {named.format(**values)}: "), run.stderr
    assert run.stderr.count("\n") == 1
    assert PASSWORD not in run.stderr


# -- latency figures ------------------------------------------------------------------


def histogram_of(samples: list[int]) -> LatencyHistogram:
    histogram = LatencyHistogram()
    for sample in samples:
        histogram.record(sample)
    return histogram


@pytest.mark.parametrize(
    ("samples", "fraction", "expected"),
    [
        (list(range(1, 101)), 0.5, 50),
        (list(range(1, 101)), 0.9, 90),
        (list(range(1, 101)), 0.99, 99),
        (list(range(1, 101)), 1.0, 100),
        (list(range(1, 11)), 0.99, 10),
        ([7], 0.5, 7),
        ([1, 2], 0.5, 1),
        ([1000, 10**9], 0.5, 1007),  # the top of 1000's bucket, 1000 to 1007
        ([1000] * 9 + [1001], 1.0, 1001),  # never above the largest sample
    ],
)
def test_percentile_is_the_nearest_rank_exact_below_128_ns(samples: list[int], fraction: float, expected: int) -> None:
    assert histogram_of(samples).percentile(fraction) == expected


@settings(max_examples=300)
@given(
    samples=st.lists(st.integers(0, 2**47 - 1), min_size=1, max_size=300) | st.lists(st.integers(0, 5000), min_size=1),
    fraction=st.sampled_from([0.01, 0.5, 0.9, 0.99, 1.0]),
)
def test_a_histogram_percentile_is_the_nearest_rank_or_at_most_a_64th_above(samples: list[int], fraction: float) -> None:
    ordered = sorted(samples)
    exact = ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]
    halves = histogram_of(samples[: len(samples) // 2]), histogram_of(samples[len(samples) // 2 :])
    halves[0].merge(halves[1])
    for histogram in (histogram_of(samples), halves[0]):
        assert exact <= histogram.percentile(fraction) <= min(exact + exact // 64, ordered[-1])
        assert (histogram.count, histogram.max_ns) == (len(samples), ordered[-1])


def test_latency_summary_is_none_without_samples() -> None:
    assert LatencySummary.of(histogram_of([30, 10, 20, 40])) == LatencySummary(p50=20, p90=40, p99=40, max=40)
    assert LatencySummary.of(LatencyHistogram()) is None


def test_version_is_the_installed_packages() -> None:
    result = vesk("--version")
    assert result.returncode == 0
    assert result.stdout.strip() == f"vesk {importlib.metadata.version('vesk-core')}" == f"vesk {vesk_package.__version__}"
