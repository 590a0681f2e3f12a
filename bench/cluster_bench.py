"""Redis Cluster (report section 8): vesk against redis-py on a cluster of 3 primaries.

The cluster (no replicas) is formed with tests/support/cluster.py when the run starts and
lives through every round. Contenders, measured in the same rounds and condition blocks in
rotating order, run the fixed-window script with the workload's prefix and key hashing
(vesk, by default on a cluster, also puts a hash tag made from the key into each name):

- vesk.Client.from_url("redis+cluster://host:port,...") with `run` and `run_many`;
- redis-py's RedisCluster: `register_script(src)` for single calls, and a ClusterPipeline of
  EVALSHA per key for batches;
- vesk.asyncio.Client.from_url("redis+cluster://...") with `run`, and redis-py's
  redis.asyncio.cluster.RedisCluster with `register_script(src)`, from N tasks on one event loop.

Single calls come from 1 and 4 threads sharing one client for a fixed time, each call on
the next of SPREAD_KEYS keys, which land on every primary. asyncio calls come from 1 and 64
tasks sharing one client on the section's own loop (section 7's `tasks_loop`), each call on
the next of the same keys. A batch of N runs the script on N distinct keys (spread the same
way). The counters of batches and of asyncio calls are seeded before and checked after each
measurement, so a failed call cannot go unnoticed; every threaded contender's reply is
checked after each measurement.

Run on its own (the section only, printed to standard output):

    .venv/bin/python bench/cluster_bench.py            # 9 rounds, idle and busy
    .venv/bin/python bench/cluster_bench.py --smoke    # one short round, idle only
"""

from __future__ import annotations

import argparse
import hashlib
import itertools
import math
import sys
from collections import defaultdict
from collections.abc import Awaitable, Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
if __name__ == "__main__":
    sys.path.insert(0, str(BENCH_DIR))
    sys.path.insert(0, str(BENCH_DIR.parent / "tests"))

import redis.asyncio.cluster  # noqa: E402
import vesk  # noqa: E402
import vesk.asyncio  # noqa: E402
from redis.cluster import ClusterNode, RedisCluster  # noqa: E402

from async_bench import AsyncCall, new_loop, tasks_loop  # noqa: E402
from formatting import figure as _figure, number as _number, times as _times, table as _table  # noqa: E402
from conditions import BUSY, IDLE, condition  # noqa: E402
from contenders import (  # noqa: E402
    Call,
    LatencyResult,
    Workload,
    batch_loop,
    check_batch_reply,
    check_counters,
    check_reply,
    run_rounds,
    seed_counters,
    threaded_calls_per_s,
    warm_up,
)
from stats import median, ratio  # noqa: E402
from support.cluster import ClusterTopology  # noqa: E402
from support.loops import LoopRunner  # noqa: E402

CLUSTER_VESK = "cluster-vesk"  # vesk.Client on a redis+cluster:// URL
CLUSTER_REDIS_PY = "cluster-redis-py"  # redis.cluster.RedisCluster
CLUSTER_ASYNC_VESK = "cluster-async-vesk"  # vesk.asyncio.Client on a redis+cluster:// URL
CLUSTER_ASYNC_REDIS_PY = "cluster-async-redis-py"  # redis.asyncio.cluster.RedisCluster
SYNC_CONTENDERS = (CLUSTER_VESK, CLUSTER_REDIS_PY)
ASYNC_CONTENDERS = (CLUSTER_ASYNC_VESK, CLUSTER_ASYNC_REDIS_PY)
CLUSTER_CONDITIONS = (IDLE, BUSY)
PRIMARIES = 3
THREAD_COUNTS = (1, 4)
TASK_COUNTS = (1, 64)
BATCH_SIZES = (16, 64)
SPREAD_KEYS = 48
# Measurement names: single calls from N threads, batches of N, asyncio calls from N tasks.
SINGLE = tuple(f"{threads}t" for threads in THREAD_COUNTS)
BATCHES = tuple(f"batch{size}" for size in BATCH_SIZES)
MEASUREMENTS = (*SINGLE, *BATCHES)  # the sync clients'
TASKS = tuple(f"{tasks}task{'s' if tasks > 1 else ''}" for tasks in TASK_COUNTS)
ALL_MEASUREMENTS = (*MEASUREMENTS, *TASKS)
LABELS = {CLUSTER_VESK: "vesk.Client (redis+cluster://)", CLUSTER_REDIS_PY: "redis-py RedisCluster",
          CLUSTER_ASYNC_VESK: "vesk.asyncio.Client (redis+cluster://)",
          CLUSTER_ASYNC_REDIS_PY: "redis-py asyncio RedisCluster"}
# (name in the ratios line, the measurements whose ratios follow it)
RATIOS = (("client/redis-py", MEASUREMENTS), ("asyncio/redis-py-asyncio", TASKS))


def contenders_of(measurement: str) -> tuple[str, str]:
    """The two contenders a measurement compares: (vesk's, redis-py's)."""
    return ASYNC_CONTENDERS if measurement in TASKS else SYNC_CONTENDERS


def new_cluster() -> ClusterTopology:
    """The section's cluster, not started yet (enter it to form it)."""
    return ClusterTopology(primaries=PRIMARIES, replicas=0)


@dataclass(frozen=True)
class ClusterSetup:
    """What the section's measurements ran with, for the report."""

    seconds: float  # per single-call measurement
    batch_runs: dict[int, int]  # batch size -> timed script runs per measurement
    pool_size: int
    redis_py_parser: str
    async_seconds: float  # per asyncio measurement
    async_warmup_calls: int  # per task
    loop: str


@dataclass
class ClusterResults:
    """condition -> contender -> measurement -> one LatencyResult per round, in round order. Threaded
    measurements have no latency percentiles (NaN): they count calls from several threads."""

    runs: dict[str, dict[str, dict[str, list[LatencyResult]]]] = field(
        default_factory=lambda: defaultdict(lambda: defaultdict(lambda: defaultdict(list))))
    setup: ClusterSetup | None = None

    def series(self, condition_name: str, contender: str, measurement: str) -> list[LatencyResult]:
        return self.runs.get(condition_name, {}).get(contender, {}).get(measurement, [])

    def median(self, condition_name: str, contender: str, measurement: str, attribute: str) -> float | None:
        values = (getattr(result, attribute) for result in self.series(condition_name, contender, measurement))
        return median(value for value in values if not math.isnan(value))

    def ratio(self, condition_name: str, measurement: str) -> float | None:
        """Median over rounds of calls/s(vesk) / calls/s(redis-py), each pair from the same round; for an
        asyncio measurement, of the asyncio clients."""
        vesk_name, redis_py_name = contenders_of(measurement)
        pairs = zip(self.series(condition_name, vesk_name, measurement),
                    self.series(condition_name, redis_py_name, measurement))
        return median(ratio(a.calls_per_s, b.calls_per_s) for a, b in pairs)


class _AcrossSlots:
    """seed_counters and check_counters speak MSET and MGET; on a cluster these are split by slot."""

    def __init__(self, client: RedisCluster) -> None:
        self.client = client

    def mset(self, mapping: Mapping[str, int]) -> object:
        return self.client.mset_nonatomic(mapping)

    def mget(self, keys: Sequence[str]) -> list[Any]:
        return self.client.mget_nonatomic(keys)


class ClusterBench:
    """The section's clients on `cluster`; `round` adds one round's figures to `results`. The asyncio clients
    live on an event loop of the section's own, made by `loop_name`'s factory."""

    def __init__(self, cluster: ClusterTopology, workload: Workload, seconds: float, warmup_calls: int,
                 batches: Callable[[int], int], warmup_batches: Callable[[int], int], conditions: Sequence[str],
                 pool_size: int, timeout_s: float, redis_py_parser: str, progress: Callable[[str], None],
                 async_seconds: float, async_warmup_calls: int, loop_name: str = "asyncio") -> None:
        """`seconds` per threaded measurement, `async_seconds` per asyncio one (after `async_warmup_calls` per
        task); `batches(size)` and `warmup_batches(size)` per batch one."""
        self.workload = workload
        self.seconds = seconds
        self.warmup_calls = warmup_calls
        self.async_seconds = async_seconds
        self.async_warmup_calls = async_warmup_calls
        self.batches = {size: batches(size) for size in BATCH_SIZES}
        self.warmup_batches = {size: warmup_batches(size) for size in BATCH_SIZES}
        self.conditions = tuple(name for name in conditions if name in CLUSTER_CONDITIONS)
        self.progress = progress
        self.server_pid = cluster.nodes[0].pid
        self.redis_py = RedisCluster(startup_nodes=[ClusterNode(host, port) for host, port in cluster.seeds()],
                                     protocol=2, socket_timeout=timeout_s)
        self.admin = _AcrossSlots(self.redis_py)
        self.redis_py.script_load(workload.script)  # on every primary: the pipelines never meet NOSCRIPT
        self.vesk = vesk.Client.from_url(cluster.url(), max_connections=pool_size, socket_timeout=timeout_s,
                                         key_prefix=workload.prefix)
        self.script = vesk.Script(workload.script)
        self.runner = LoopRunner(new_loop(loop_name))
        self.async_vesk = vesk.asyncio.Client.from_url(cluster.url(), socket_timeout=timeout_s,
                                                       key_prefix=workload.prefix)
        self.async_redis_py = self.runner.run(_async_redis_py(cluster, timeout_s))
        self.async_redis_py_script = self.async_redis_py.register_script(workload.script)
        self.results = ClusterResults(setup=ClusterSetup(
            seconds=seconds, batch_runs={size: batches * size for size, batches in self.batches.items()},
            pool_size=pool_size, redis_py_parser=redis_py_parser, async_seconds=async_seconds,
            async_warmup_calls=async_warmup_calls, loop=loop_name))
        self.calls = {contender: self._calls(contender) for contender in SYNC_CONTENDERS}

    def close(self) -> None:
        async def close_async() -> None:
            await self.async_vesk.aclose()
            await self.async_redis_py.aclose()

        try:
            self.runner.run(close_async())
        finally:
            self.runner.close()
            self.vesk.close()
            self.redis_py.close()

    def spread_keys(self) -> list[str]:
        return [f"{self.workload.key}:cluster:{index}" for index in range(SPREAD_KEYS)]

    def check(self) -> None:
        """Raises BenchError unless every contender's single call and batch answers as the script does."""
        for contender, calls in self.calls.items():
            check_reply(f"{contender} single call", calls[SINGLE[0]]())
            for size, measurement in zip(BATCH_SIZES, BATCHES):
                check_batch_reply(f"{contender} batch of {size}", calls[measurement](), size)
        for contender in ASYNC_CONTENDERS:
            call = self._async_call(contender, iter(self.spread_keys()[:1]))
            check_reply(f"{contender} single call", self.runner.run(_awaited(call)))

    # One call (a single call, or one batch) per contender and measurement.

    def _calls(self, contender: str) -> dict[str, Call]:
        single = self._vesk_single() if contender == CLUSTER_VESK else self._redis_py_single()
        batch = self._vesk_batch if contender == CLUSTER_VESK else self._redis_py_batch
        return {**{name: single for name in SINGLE}, **{name: batch(size) for name, size in zip(BATCHES, BATCH_SIZES)}}

    def _vesk_single(self) -> Call:
        run, script, args = self.vesk.run, self.script, [self.workload.limit, self.workload.window_ms]
        keys = itertools.cycle([[key] for key in self.spread_keys()])  # next() is atomic: threads share it

        def call() -> object:
            return run(script, next(keys), args)

        return call

    def _redis_py_single(self) -> Call:
        script = self.redis_py.register_script(self.workload.script)
        args, prefix, sha256 = [self.workload.limit, self.workload.window_ms], self.workload.prefix, hashlib.sha256
        keys = itertools.cycle(self.spread_keys())

        def call() -> object:
            return script(keys=[prefix + sha256(next(keys).encode()).hexdigest()], args=args)

        return call

    def _vesk_batch(self, size: int) -> Call:
        run_many, script = self.vesk.run_many, self.script
        args = [self.workload.limit, self.workload.window_ms]
        calls = [([key], args) for key in self.workload.batch_keys(size)]

        def call() -> object:
            return run_many(script, calls)

        return call

    def _redis_py_batch(self, size: int) -> Call:
        w = self.workload
        keys, sha, prefix, sha256 = w.batch_keys(size), w.sha, w.prefix, hashlib.sha256
        pipeline = self.redis_py.pipeline

        def call() -> object:
            pipe = pipeline()
            for key in keys:
                pipe.evalsha(sha, 1, prefix + sha256(key.encode()).hexdigest(), w.limit, w.window_ms)
            return pipe.execute()

        return call

    def _async_call(self, contender: str, keys: Iterator[str]) -> AsyncCall:
        """One asyncio call per await, each on the next of `keys` (taken when the call is made, so the tasks of
        one loop share them)."""
        args = [self.workload.limit, self.workload.window_ms]
        if contender == CLUSTER_ASYNC_VESK:
            run, script = self.async_vesk.run, self.script

            def call() -> Awaitable[object]:
                return run(script, [next(keys)], args)

            return call
        redis_py_script, prefix, sha256 = self.async_redis_py_script, self.workload.prefix, hashlib.sha256

        def redis_py_call() -> Awaitable[object]:
            return redis_py_script(keys=[prefix + sha256(next(keys).encode()).hexdigest()], args=args)

        return redis_py_call

    # Rounds.

    def round(self, round_index: int) -> None:
        for condition_name in _rotated(self.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for measurement in _rotated(ALL_MEASUREMENTS, round_index):
                    for contender in _rotated(contenders_of(measurement), round_index):
                        result = self.measure(contender, measurement)
                        self.results.runs[condition_name][contender][measurement].append(result)
                        self.progress(f"  cluster {condition_name:4} {contender:22} {measurement:7} "
                                      f"{result.calls_per_s:9.0f} calls/s")

    def measure(self, contender: str, measurement: str) -> LatencyResult:
        if measurement in TASKS:
            return self._measure_tasks(contender, TASK_COUNTS[TASKS.index(measurement)])
        call = self.calls[contender][measurement]
        if measurement in SINGLE:
            threads = THREAD_COUNTS[SINGLE.index(measurement)]
            rate = threaded_calls_per_s(call, threads, self.seconds, self.warmup_calls)
            check_reply(f"{contender} from {threads} threads", call())
            return LatencyResult(rate, math.nan, math.nan)
        size = BATCH_SIZES[BATCHES.index(measurement)]
        batches, warmup = self.batches[size], self.warmup_batches[size]
        counters = self._counters(contender, self.workload.batch_keys(size))
        seed_counters(self.admin, counters)
        warm_up(call, warmup)
        result = batch_loop(call, batches, size)
        check_counters(f"{contender} batch of {size}", self.admin, counters, warmup + batches)
        return result

    def _measure_tasks(self, contender: str, tasks: int) -> LatencyResult:
        """`tasks` tasks on the section's loop, their calls going round the spread keys from the first: key i
        counts every call whose number is i modulo SPREAD_KEYS, so every counter's count is known."""
        counters = self._counters(contender, self.spread_keys())
        seed_counters(self.admin, counters)
        keys = itertools.cycle(self.spread_keys())
        calls = [self._async_call(contender, keys) for _ in range(tasks)]
        result, counts = self.runner.run(tasks_loop(calls, self.async_seconds, self.async_warmup_calls))
        made = tasks * self.async_warmup_calls + sum(counts)
        rounds, extra = divmod(made, SPREAD_KEYS)
        name = f"{contender} with {tasks} task{'s' if tasks > 1 else ''}"
        check_counters(name, self.admin, counters[:extra], rounds + 1)
        check_counters(name, self.admin, counters[extra:], rounds)
        return LatencyResult(result.calls_per_s, result.p50_us, result.p99_us)

    def _counters(self, contender: str, keys: Sequence[str]) -> list[str]:
        """The names the server sees for `keys`: vesk's own on a cluster carry its hash tag."""
        if contender in (CLUSTER_VESK, CLUSTER_ASYNC_VESK):
            client = self.async_vesk if contender == CLUSTER_ASYNC_VESK else self.vesk
            return [client.hashed_keys([key])[0].decode() for key in keys]
        return [self.workload.hashed(key) for key in keys]


async def _async_redis_py(cluster: ClusterTopology, timeout_s: float) -> redis.asyncio.cluster.RedisCluster:
    """redis-py's asyncio cluster client, made and initialized on the running loop."""
    client = redis.asyncio.cluster.RedisCluster(
        startup_nodes=[redis.asyncio.cluster.ClusterNode(host, port) for host, port in cluster.seeds()],
        protocol=2, socket_timeout=timeout_s)
    await client.initialize()
    return client


async def _awaited(call: AsyncCall) -> object:
    return await call()


def _rotated(items: Sequence, by: int) -> list:
    shift = by % len(items)
    return list(items[shift:]) + list(items[:shift])


# -- figures for the report and the ratios line ---------------------------------------------------


def cluster_ratios(results: ClusterResults) -> str:
    """vesk / redis-py calls/s for every measurement and condition of the section (asyncio client over asyncio
    client for the tasks' measurements)."""
    return " | ".join(
        f"cluster {name} " + " ".join(
            f"{measurement} " + " ".join(f"{condition_name}={_figure(results.ratio(condition_name, measurement))}"
                                         for condition_name in CLUSTER_CONDITIONS)
            for measurement in measurements)
        for name, measurements in RATIOS)


def _describe(measurement: str) -> str:
    if measurement in SINGLE:
        threads = THREAD_COUNTS[SINGLE.index(measurement)]
        return f"single calls, {threads} thread{'s' if threads > 1 else ''}"
    if measurement in TASKS:
        tasks = TASK_COUNTS[TASKS.index(measurement)]
        return f"asyncio calls, {tasks} task{'s' if tasks > 1 else ''}"
    return f"batches of {BATCH_SIZES[BATCHES.index(measurement)]}"


def report_section(results: ClusterResults) -> list[str]:
    """Section 8 of results.md."""
    setup = results.setup
    lines = [f"## 8. Redis Cluster: vesk against redis-py on {PRIMARIES} primaries", ""]
    if setup is None:
        return lines + ["_Not measured in this run._", ""]
    runs = ", ".join(f"{runs} for {size}" for size, runs in setup.batch_runs.items())
    task_counts = " and ".join(map(str, TASK_COUNTS))
    lines += [
        f"A cluster of {PRIMARIES} primaries without replicas (`redis-cli --cluster create`, loopback, one "
        "redis-server each) runs through the whole benchmark; its measurements are a step of every round, in the "
        "same condition blocks as the other sections, contenders and measurements in rotating order. Every "
        "client runs the fixed-window script of section 1 with its prefix and key hashing (vesk adds its cluster "
        "hash tag, made from the key, to each name). **Single calls**: N threads share one client and call for "
        f"{setup.seconds:g} s, each call on the next of {SPREAD_KEYS} keys, which "
        f"land on every primary; calls/s counts all threads' calls. **Batches of N**: the N keys of section 5b, "
        f"spread over the primaries; {runs} timed script runs per measurement, every counter seeded before and "
        "checked after; calls/s counts script runs, p50 is per batch. **asyncio calls**: N tasks "
        f"({task_counts}) share one asyncio client on one event loop ({setup.loop}), each call on the next of the "
        f"same {SPREAD_KEYS} keys; every task makes {setup.async_warmup_calls} warm-up calls, then all call for "
        f"{setup.async_seconds:g} s (section 7's measurement); calls/s counts every call from the start to the "
        "last task's end, p50 is per call (`perf_counter_ns` around each await, waiting behind the other tasks "
        "included), every counter seeded before and checked after.",
        "",
        f"- **{LABELS[CLUSTER_VESK]}**: `vesk.Client.from_url(\"redis+cluster://host:port,...\", max_connections="
        f"{setup.pool_size}, key_prefix=...)`, `run(Script(src), [key], [limit, window])` and "
        "`run_many(script, calls)`.",
        f"- **{LABELS[CLUSTER_REDIS_PY]}**: `RedisCluster(startup_nodes=...)` ({setup.redis_py_parser}), "
        "`register_script(src)` called with the key hashed by `hashlib.sha256`; batches on `pipeline()` (a "
        "ClusterPipeline) with one `evalsha` per key, the script loaded on every primary beforehand.",
        f"- **{LABELS[CLUSTER_ASYNC_VESK]}**: `vesk.asyncio.Client.from_url(\"redis+cluster://host:port,...\", "
        "key_prefix=...)`, `await run(Script(src), [key], [limit, window])`.",
        f"- **{LABELS[CLUSTER_ASYNC_REDIS_PY]}**: `redis.asyncio.cluster.RedisCluster(startup_nodes=...)` "
        f"({setup.redis_py_parser}), `register_script(src)` awaited with the key hashed by `hashlib.sha256`.",
        "",
    ]
    sub = iter("abcdefgh")
    for condition_name in CLUSTER_CONDITIONS:
        lines += [f"### 8{next(sub)}. Condition: {condition_name}", ""]
        if condition_name not in results.runs:
            lines += ["_Not measured in this run (--smoke measures the idle condition only)._", ""]
            continue
        rows: list[Sequence[str]] = []
        for measurement in ALL_MEASUREMENTS:
            for contender in contenders_of(measurement):
                rates = [result.calls_per_s for result in results.series(condition_name, contender, measurement)]
                rows.append((
                    _describe(measurement),
                    LABELS[contender],
                    _number(results.median(condition_name, contender, measurement, "calls_per_s"), 0),
                    f"{min(rates):,.0f} – {max(rates):,.0f}" if rates else "n/a",
                    _number(results.median(condition_name, contender, measurement, "p50_us")),
                ))
        lines += _table(("measurement", "contender", "calls/s", "calls/s range over rounds",
                         "p50 µs per batch or asyncio call"), rows)
        lines.append("")
    lines += [f"### 8{next(sub)}. Ratios", "",
              "vesk calls/s over redis-py calls/s, median of the per-round ratios (asyncio calls: vesk's asyncio "
              "client over redis-py's, at the same task count).", ""]
    rows = [(_describe(measurement), *(_times(results.ratio(name, measurement)) for name in CLUSTER_CONDITIONS))
            for measurement in ALL_MEASUREMENTS]
    lines += _table(("measurement", *CLUSTER_CONDITIONS), rows)
    lines.append("")
    return lines


def per_round_rows(results: ClusterResults) -> list[tuple[str, ...]]:
    """Rows for the per-round table: calls/s of every measurement."""
    rows = []
    for condition_name in CLUSTER_CONDITIONS:
        for measurement in ALL_MEASUREMENTS:
            for contender in contenders_of(measurement):
                series = results.series(condition_name, contender, measurement)
                if series:
                    rows.append((f"{condition_name} cluster {contender} {measurement} calls/s",
                                 *(_number(r.calls_per_s, 0) for r in series)))
    return rows


def main(argv: list[str] | None = None) -> int:
    """Section 8 on its own: printed (the section, its targets and its ratios line), no files written."""
    from async_bench import LOOPS
    from machine import hiredis_parser_available
    from native import BenchError
    from results import Results, cluster_targets

    parser = argparse.ArgumentParser(description="Section 8 of the benchmark (Redis Cluster) on its own.")
    parser.add_argument("--smoke", action="store_true", help="one short round, idle only")
    parser.add_argument("--rounds", type=int, help="rounds (default 9; smoke 1)")
    parser.add_argument("--calls", type=int, help="script runs per batch measurement are derived from it, as "
                        "run_all.py does (default 10000; smoke 300)")
    parser.add_argument("--seconds", type=float, help="seconds per threaded measurement (default 1.0; smoke 0.15)")
    parser.add_argument("--async-seconds", type=float,
                        help="seconds per asyncio measurement (default 0.5; smoke 0.05)")
    parser.add_argument("--loop", choices=LOOPS, default="asyncio", help="the event loop (default asyncio)")
    args = parser.parse_args(argv)

    def given_or(value: Any, smoke_default: Any, full_default: Any) -> Any:
        return value if value is not None else (smoke_default if args.smoke else full_default)

    rounds, calls = given_or(args.rounds, 1, 9), given_or(args.calls, 300, 10_000)
    seconds, async_seconds = given_or(args.seconds, 0.15, 1.0), given_or(args.async_seconds, 0.05, 0.5)
    if rounds < 1 or calls < 1 or not seconds > 0 or not async_seconds > 0:
        parser.error("--rounds and --calls must be at least 1, --seconds and --async-seconds positive")
    # As run_all.py's Settings: batches of N make calls × min(N, 4) script runs.
    warmup_calls = min(200, max(10, calls // 10))
    script = (BENCH_DIR.parent / "examples" / "fixed_window.lua").read_text(encoding="utf-8")
    workload = Workload(script=script, sha=hashlib.sha1(script.encode()).hexdigest())
    parser_name = ("hiredis parser" if hiredis_parser_available()
                   else "pure-Python parser (hiredis parser not installed)")
    print("forming a Redis Cluster of 3 primaries ...", file=sys.stderr, flush=True)
    try:
        with new_cluster() as cluster:
            bench = ClusterBench(cluster, workload, seconds, warmup_calls,
                                 lambda size: math.ceil(calls * min(size, 4) / size),
                                 lambda size: max(3, math.ceil(warmup_calls / size)),
                                 (IDLE,) if args.smoke else CLUSTER_CONDITIONS, 5, 5.0, parser_name,
                                 lambda message: print(message, file=sys.stderr, flush=True),
                                 async_seconds, 5 if args.smoke else 20, args.loop)
            run_rounds(bench, rounds)
    except BenchError as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 1
    print("\n".join(report_section(bench.results)))
    for target in cluster_targets(Results(cluster_results=bench.results)):
        print(f"target {target.label} {target.describe_goal()}: {target.verdict()}"
              + (f" ({target.value:.2f})" if target.value is not None else ""))
    print(cluster_ratios(bench.results), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
