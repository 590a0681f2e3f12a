"""Benchmarks Vesk (_vesk_core's eval_script, vesk.Client, vesk.Limiter, vesk.asyncio) against a bare-hiredis C
floor, redis-py (sync, asyncio, RedisCluster and over TLS), the `limits` library and a pure-Python pipelining
asyncio client.

Starts its own redis-server on a free loopback port (and a delaying proxy in
front of it), a 3-primary Redis Cluster and a TLS redis-server on loopback, runs every measurement
in rounds that interleave the contenders, writes results.md and throughput.png
into --out-dir, and prints the ratios line last. Progress goes to standard error.

    .venv/bin/python bench/run_all.py            # full run
    .venv/bin/python bench/run_all.py --smoke    # a few hundred calls, checks that everything works
    .venv/bin/python bench/run_all.py --async-loop uvloop   # sections 7 and 8 on uvloop instead of asyncio's loop
    .venv/bin/python bench/limiter_bench.py      # section 6 (rate-limit checks) on its own, printed, no files written
    .venv/bin/python bench/async_bench.py        # section 7 (asyncio) on its own, printed, no files written
    .venv/bin/python bench/cluster_bench.py      # section 8 (Redis Cluster) on its own, printed, no files written
    .venv/bin/python bench/tls_bench.py          # section 9 (TLS) on its own, printed, no files written
"""

from __future__ import annotations

import argparse
import hashlib
import math
import shlex
import sys
import tempfile
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
sys.path.insert(0, str(BENCH_DIR))
sys.path.insert(0, str(REPO / "tests"))

import redis  # noqa: E402

import _vesk_core  # noqa: E402
import vesk  # noqa: E402
from async_bench import LOOPS, AsyncBench, new_loop  # noqa: E402
from cluster_bench import ClusterBench, new_cluster  # noqa: E402
from conditions import BUSY, IDLE, PINNED, condition  # noqa: E402
from contenders import (  # noqa: E402
    Call,
    Floor,
    LatencyResult,
    Workload,
    batch_loop,
    check_batch_reply,
    check_counters,
    check_reply,
    commands_sent,
    cpu_loop,
    first_call_after_flush_us,
    latency_loop,
    redis_py_call,
    redis_py_pipeline_call,
    seed_counters,
    threaded_calls_per_s,
    vesk_call,
    vesk_client_batch_call,
    vesk_client_call,
    warm_up,
)
from limiter_bench import LimiterBench  # noqa: E402
from machine import LIMITS_MACHINE_LABEL, describe, hiredis_parser_available  # noqa: E402
from native import BenchError, LatencyProxy, build_floor_client, build_latency_proxy  # noqa: E402
from tls_bench import TlsBench  # noqa: E402
from report import RunInfo, write_report  # noqa: E402
from results import (  # noqa: E402
    BATCH_SIZES,
    CLIENT,
    FLOOR,
    REDIS_PY,
    VESK,
    Results,
    ratios_line,
    targets,
)
from support.cluster import ClusterTopology  # noqa: E402
from support.loops import LoopRunner  # noqa: E402
from support.redis_server import REDIS_SERVER_BINARY, RedisServer  # noqa: E402

SCRIPT_PATH = REPO / "examples" / "fixed_window.lua"
THREAD_COUNTS = (1, 2, 4, 8)
PROXY_DELAY_US = 500
POOL_SIZE = 5
# Generous: a busy neighbour or a loaded machine must not turn into timeouts.
VESK_TIMEOUT_MS = 5000
# A batch measurement of size N makes calls × min(N, this) script runs, so large batches get
# more runs (their runs are cheap) without the measurement of batches of 1 getting longer.
BATCH_RUNS_FACTOR = 4


@dataclass(frozen=True)
class Settings:
    smoke: bool
    calls: int
    rounds: int
    conditions: tuple[str, ...]
    scaling_seconds: float
    noscript_samples: int
    out_dir: Path
    # Section 7 (asyncio): seconds per measurement, warm-up calls per task, the event loop.
    async_seconds: float = 0.5
    async_warmup_calls: int = 20
    async_loop: str = "asyncio"

    @property
    def warmup_calls(self) -> int:
        return min(200, max(10, self.calls // 10))

    def batches(self, size: int) -> int:
        """Timed batches per batch measurement: calls × min(size, BATCH_RUNS_FACTOR) script runs, rounded up."""
        return math.ceil(self.calls * min(size, BATCH_RUNS_FACTOR) / size)

    def warmup_batches(self, size: int) -> int:
        return max(3, math.ceil(self.warmup_calls / size))


def parse_args(argv: list[str] | None) -> Settings:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true",
                        help="a few hundred calls per contender, one round, idle condition only (a few seconds)")
    parser.add_argument("--calls", type=int, help="timed calls per contender per round (default 10000; smoke 300)")
    parser.add_argument("--rounds", type=int, help="rounds (default 9; smoke 1)")
    parser.add_argument("--scaling-seconds", type=float,
                        help="seconds per thread-scaling measurement (default 1.0; smoke 0.15)")
    parser.add_argument("--out-dir", type=Path, default=BENCH_DIR, help="where results.md and throughput.png go")
    parser.add_argument("--async-seconds", type=float,
                        help="seconds per asyncio measurement, sections 7 and 8 (default 0.5; smoke 0.05)")
    parser.add_argument("--async-loop", choices=LOOPS, default="asyncio",
                        help="the event loop of the asyncio measurements, sections 7 and 8 (default asyncio)")
    args = parser.parse_args(argv)
    smoke = args.smoke

    def given_or(value, smoke_default, full_default):
        # `is None`, not `or`: an explicit 0 must be refused below, not replaced by the default.
        return value if value is not None else (smoke_default if smoke else full_default)

    settings = Settings(
        smoke=smoke,
        calls=given_or(args.calls, 300, 10_000),
        rounds=given_or(args.rounds, 1, 9),
        conditions=(IDLE,) if smoke else (IDLE, BUSY, PINNED),
        scaling_seconds=given_or(args.scaling_seconds, 0.15, 1.0),
        noscript_samples=1 if smoke else 3,
        out_dir=args.out_dir,
        async_seconds=given_or(args.async_seconds, 0.05, 0.5),
        async_warmup_calls=5 if smoke else 20,
        async_loop=args.async_loop,
    )
    if settings.calls < 1 or settings.rounds < 1 or settings.scaling_seconds <= 0:
        parser.error("--calls and --rounds must be at least 1, --scaling-seconds positive")
    if settings.async_seconds <= 0:
        parser.error("--async-seconds must be positive")
    return settings


def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def rotated(items: tuple | list, by: int) -> list:
    """items started at position `by`: each round runs the contenders in a different order."""
    shift = by % len(items)
    return list(items[shift:]) + list(items[:shift])


class Bench:
    """One run's contenders; each step (single_thread, batch, cpu, scaling, noscript) adds one round's figures
    to `results`."""

    def __init__(self, settings: Settings, workload: Workload, floor: Floor, admin: redis.Redis, server_pid: int,
                 direct: dict[str, Call], proxied: dict[str, Call], batched: dict[str, dict[int, Call]]) -> None:
        self.settings = settings
        self.server_pid = server_pid
        self.workload = workload
        self.floor = floor
        self.admin = admin
        self.direct = direct  # contender name -> call, straight to the server
        self.proxied = proxied  # contender name -> call, through the delaying proxy
        self.batched = batched  # contender name -> batch size -> one batch, straight to the server
        self.results = Results()

    def single_thread(self, round_index: int) -> None:
        for condition_name in rotated(self.settings.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for contender in rotated((VESK, CLIENT, FLOOR, REDIS_PY), round_index):
                    result = self._one_single_thread(contender, condition_name)
                    self.results.single[condition_name][contender].append(result)
                    progress(f"  {condition_name:4} {contender:8} {result.calls_per_s:9.0f} calls/s "
                             f"p50 {result.p50_us:7.1f} µs p99 {result.p99_us:7.1f} µs")

    def _one_single_thread(self, contender: str, condition_name: str) -> LatencyResult:
        calls, warmup = self.settings.calls, self.settings.warmup_calls
        if contender == FLOOR:
            result, cpu_us, version = self.floor.run(calls, warmup)
            self.results.hiredis_c_version = version
            self.results.floor_cpu_us[condition_name].append(cpu_us)
            return result
        call = self.direct[contender]
        warm_up(call, warmup)
        return latency_loop(call, calls)

    def batch(self, round_index: int) -> None:
        for condition_name in rotated(self.settings.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for size in rotated(BATCH_SIZES, round_index):
                    for contender in rotated((CLIENT, FLOOR, REDIS_PY), round_index):
                        result = self._one_batch(contender, size)
                        self.results.batches[condition_name][contender][size].append(result)
                        progress(f"  batch {condition_name:4} {contender:8} {size:2} {result.calls_per_s:9.0f} "
                                 f"calls/s p50 {result.p50_us:8.1f} µs per batch")

    def _one_batch(self, contender: str, size: int) -> LatencyResult:
        """One measurement; every counter of the batch must count every warm-up and timed run."""
        batches, warmup = self.settings.batches(size), self.settings.warmup_batches(size)
        counters = [self.workload.hashed(key) for key in self.workload.batch_keys(size)]
        seed_counters(self.admin, counters)
        if contender == FLOOR:
            result = self.floor.run_batch(batches, warmup, size)
        else:
            call = self.batched[contender][size]
            warm_up(call, warmup)
            result = batch_loop(call, batches, size)
        check_counters(f"{contender} batch of {size}", self.admin, counters, warmup + batches)
        return result

    def cpu(self, round_index: int) -> None:
        for condition_name in rotated(self.settings.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for contender in rotated((VESK, CLIENT, REDIS_PY), round_index):
                    call = self.direct[contender]
                    warm_up(call, self.settings.warmup_calls)
                    result = cpu_loop(call, self.settings.calls)
                    self.results.cpu[condition_name][contender].append(result)
                    progress(f"  cpu  {condition_name:4} {contender:8} {result.total_us_per_call:7.2f} µs/call "
                             f"(user {result.user_us_per_call:.2f}, system {result.system_us_per_call:.2f})")

    def scaling(self, round_index: int) -> None:
        for threads in rotated(THREAD_COUNTS, round_index):
            for contender in rotated((VESK, REDIS_PY), round_index):
                rate = threaded_calls_per_s(self.proxied[contender], threads, self.settings.scaling_seconds)
                self.results.scaling[contender][threads].append(rate)
                progress(f"  proxy {contender:8} {threads} threads {rate:8.0f} calls/s")

    def noscript(self, round_index: int) -> None:
        for contender in rotated((VESK, CLIENT, REDIS_PY), round_index):
            for _ in range(self.settings.noscript_samples):
                latency = first_call_after_flush_us(self.direct[contender], self.admin)
                self.results.noscript_us[contender].append(latency)
                progress(f"  noscript {contender:8} first call after flush {latency / 1e3:8.2f} ms")
        self.reload_script()

    def count_noscript_commands(self) -> None:
        for contender in (VESK, CLIENT, REDIS_PY):
            self.admin.script_flush()
            self.results.noscript_commands[contender] = commands_sent(
                self.direct[contender], self.admin, ("evalsha", "script|load")
            )
        self.reload_script()

    def reload_script(self) -> None:
        if self.admin.script_load(self.workload.script) != self.workload.sha:
            raise BenchError("SCRIPT LOAD returned an unexpected digest")


def measure(settings: Settings, workload: Workload, floor: Floor, admin: redis.Redis, server_pid: int,
            stack: ExitStack, proxy_port: int, log_file: Path, cluster: ClusterTopology,
            redis_py_parser: str) -> Results:
    """Runs every round. The Vesk clients live only in here, so they close before the servers stop."""
    host, port = floor.host, floor.port

    def vesk_client(to_port: int) -> object:
        return _vesk_core.RedisClient(host=host, port=to_port, pool_size=POOL_SIZE, timeout_ms=VESK_TIMEOUT_MS,
                                      log_file=str(log_file))

    def redis_py_client(to_port: int) -> redis.Redis:
        client = redis.Redis(host=host, port=to_port, protocol=2, socket_timeout=VESK_TIMEOUT_MS / 1000)
        stack.callback(client.close)
        return client

    # Default logging: warnings to the "vesk" logger, no debug log file.
    client = vesk.Client(host, port, max_connections=POOL_SIZE, socket_timeout=VESK_TIMEOUT_MS / 1000,
                         key_prefix=workload.prefix)
    stack.callback(client.close)
    client_script = vesk.Script(workload.script)
    redis_py_direct = redis_py_client(port)
    direct = {VESK: vesk_call(vesk_client(port), workload), CLIENT: vesk_client_call(client, client_script, workload),
              REDIS_PY: redis_py_call(redis_py_direct, workload)}
    proxied = {VESK: vesk_call(vesk_client(proxy_port), workload),
               REDIS_PY: redis_py_call(redis_py_client(proxy_port), workload)}
    batched = {
        CLIENT: {size: vesk_client_batch_call(client, client_script, workload, size) for size in BATCH_SIZES},
        REDIS_PY: {size: redis_py_pipeline_call(redis_py_direct, workload, size) for size in BATCH_SIZES},
    }
    bench = Bench(settings, workload, floor, admin, server_pid, direct, proxied, batched)
    limiter_bench = LimiterBench(client, client_script, workload, f"redis://{host}:{port}", admin, server_pid,
                                 settings.calls, settings.warmup_calls, settings.conditions, redis_py_parser, progress)
    stack.callback(limiter_bench.close)
    async_bench = asyncio_bench(settings, workload, floor, admin, server_pid, stack)
    cluster_bench = ClusterBench(cluster, workload, settings.scaling_seconds, settings.warmup_calls, settings.batches,
                                 settings.warmup_batches, settings.conditions, POOL_SIZE, VESK_TIMEOUT_MS / 1000,
                                 redis_py_parser, progress, settings.async_seconds, settings.async_warmup_calls,
                                 settings.async_loop)
    stack.callback(cluster_bench.close)
    cluster_bench.check()
    tls_bench = TlsBench(workload, settings.scaling_seconds, settings.warmup_calls, settings.conditions, POOL_SIZE,
                         VESK_TIMEOUT_MS / 1000, redis_py_parser, progress)
    stack.callback(tls_bench.close)
    tls_bench.check()
    bench.reload_script()
    for name, call in [*direct.items(), *proxied.items()]:
        check_reply(name, call())
    for name, calls in batched.items():
        for size, call in calls.items():
            check_batch_reply(f"{name} batch of {size}", call(), size)
    limiter_bench.check()

    steps = (bench.single_thread, bench.batch, bench.cpu, bench.scaling, bench.noscript, limiter_bench.round,
             async_bench.round, cluster_bench.round, tls_bench.round)
    for round_index in range(settings.rounds):
        progress(f"round {round_index + 1}/{settings.rounds}")
        for step in rotated(steps, round_index):
            step(round_index)
    bench.count_noscript_commands()
    for name, call in direct.items():
        check_reply(name, call())
    for name, calls in batched.items():
        for size, call in calls.items():
            check_batch_reply(f"{name} batch of {size}", call(), size)
    limiter_bench.check()
    cluster_bench.check()
    tls_bench.check()
    bench.results.limiter_results = limiter_bench.results
    bench.results.asyncio_results = async_bench.results
    bench.results.cluster_results = cluster_bench.results
    bench.results.tls_results = tls_bench.results
    return bench.results


def asyncio_bench(settings: Settings, workload: Workload, floor: Floor, admin: redis.Redis, server_pid: int,
                  stack: ExitStack) -> AsyncBench:
    """Section 7's clients on one event loop that lives until `stack` closes (before the servers stop)."""
    runner = stack.enter_context(LoopRunner(new_loop(settings.async_loop)))
    async_bench = AsyncBench(runner, settings.async_loop, floor.host, floor.port, server_pid, admin, workload,
                             settings.async_seconds, settings.async_warmup_calls, settings.conditions,
                             VESK_TIMEOUT_MS / 1000, progress)
    stack.callback(async_bench.close)
    return async_bench


def run(settings: Settings, command: str) -> tuple[Results, dict[str, str], str | None]:
    script = SCRIPT_PATH.read_text(encoding="utf-8")
    workload = Workload(script=script, sha=hashlib.sha1(script.encode()).hexdigest())
    progress("building the floor client and the latency proxy in build/bench/ ...")
    floor_binary = build_floor_client()
    proxy_binary = build_latency_proxy()
    parser_available = hiredis_parser_available()
    redis_py_parser = "hiredis parser" if parser_available else "pure-Python parser (hiredis parser not installed)"
    redis_py_label = f"redis-py Script, {redis_py_parser}"

    with ExitStack() as stack:
        temp_dir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vesk-bench-")))
        server = stack.enter_context(RedisServer())
        progress("forming a Redis Cluster of 3 primaries ...")
        cluster = stack.enter_context(new_cluster())
        proxy = stack.enter_context(LatencyProxy(proxy_binary, server.host, server.port, PROXY_DELAY_US))
        admin = stack.enter_context(server.client())
        machine = describe(REDIS_SERVER_BINARY)
        floor = Floor(floor_binary, server.host, server.port, workload)
        assert server.pid is not None
        results = measure(settings, workload, floor, admin, server.pid, stack, proxy.port, temp_dir / "vesk.log",
                          cluster, redis_py_parser)

    info = RunInfo(
        command=command, smoke=settings.smoke, rounds=settings.rounds, calls=settings.calls,
        conditions=settings.conditions, thread_counts=THREAD_COUNTS, scaling_seconds=settings.scaling_seconds,
        noscript_samples=settings.noscript_samples, proxy_delay_us=PROXY_DELAY_US, pool_size=POOL_SIZE,
        key_prefix=workload.prefix, limit=workload.limit, window_ms=workload.window_ms,
        redis_py_label=redis_py_label, redis_py_parser=redis_py_parser, batch_sizes=BATCH_SIZES,
        batch_runs={size: settings.batches(size) * size for size in BATCH_SIZES}, batch_key=workload.batch_key,
    )
    machine["hiredis (C library, floor client)"] = results.hiredis_c_version
    machine["redis-py parser"] = "hiredis" if parser_available else "pure Python (hiredis parser not installed)"
    plot_note = write_report(results, info, machine, settings.out_dir)
    return results, machine, plot_note


def main(argv: list[str] | None = None) -> int:
    settings = parse_args(argv)
    command = "bench/run_all.py " + shlex.join(sys.argv[1:] if argv is None else argv)
    try:
        results, machine, plot_note = run(settings, command)
    except BenchError as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 1
    print(f"results: {settings.out_dir / 'results.md'}")
    if machine["redis-py parser"].startswith("pure"):
        print("note: hiredis parser not installed; redis-py ran with its pure-Python parser")
    if machine[LIMITS_MACHINE_LABEL] == "not installed":
        print("note: limits not installed; its rate-limit checks were not measured")
    print(f"note: {plot_note}" if plot_note else f"plot: {settings.out_dir / 'throughput.png'}")
    for target in targets(results):
        print(f"target {target.label} {target.describe_goal()}: {target.verdict()}"
              + (f" ({target.value:.2f})" if target.value is not None else ""))
    print(ratios_line(results), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
