"""Redis Cluster (report section 8): vesk against redis-py on a cluster of 3 primaries.

The cluster (no replicas) is formed with tests/support/cluster.py when the run starts and
lives through every round. Contenders, measured in the same rounds and condition blocks in
rotating order, run the fixed-window script with the workload's prefix and key hashing
(vesk, by default on a cluster, also puts a hash tag made from the key into each name):

- vesk.Client.from_url("redis+cluster://host:port,...") with `run` and `run_many`;
- redis-py's RedisCluster: `register_script(src)` for single calls, and a ClusterPipeline of
  EVALSHA per key for batches.

Single calls come from 1 and 4 threads sharing one client for a fixed time, each call on
the next of SPREAD_KEYS keys, which land on every primary. A batch of N runs the script on
N distinct keys (spread the same way); its counters are seeded before and checked after
each measurement, so a failed item cannot go unnoticed. Every single-call contender's reply
is checked after each measurement.
"""

from __future__ import annotations

import hashlib
import itertools
import math
from collections import defaultdict
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import vesk
from redis.cluster import ClusterNode, RedisCluster

from formatting import figure as _figure, number as _number, times as _times, table as _table
from conditions import BUSY, IDLE, condition
from contenders import (
    Call,
    LatencyResult,
    Workload,
    batch_loop,
    check_batch_reply,
    check_counters,
    check_reply,
    seed_counters,
    threaded_calls_per_s,
    warm_up,
)
from stats import median, ratio
from support.cluster import ClusterTopology

CLUSTER_VESK = "cluster-vesk"  # vesk.Client on a redis+cluster:// URL
CLUSTER_REDIS_PY = "cluster-redis-py"  # redis.cluster.RedisCluster
CONTENDERS = (CLUSTER_VESK, CLUSTER_REDIS_PY)
CLUSTER_CONDITIONS = (IDLE, BUSY)
PRIMARIES = 3
THREAD_COUNTS = (1, 4)
BATCH_SIZES = (16, 64)
SPREAD_KEYS = 48
# Measurement names: single calls from N threads, batches of N.
SINGLE = tuple(f"{threads}t" for threads in THREAD_COUNTS)
BATCHES = tuple(f"batch{size}" for size in BATCH_SIZES)
MEASUREMENTS = (*SINGLE, *BATCHES)
LABELS = {CLUSTER_VESK: "vesk.Client (redis+cluster://)", CLUSTER_REDIS_PY: "redis-py RedisCluster"}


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


@dataclass
class ClusterResults:
    """condition -> contender -> measurement -> one LatencyResult per round, in round order. Single-call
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
        """Median over rounds of calls/s(vesk) / calls/s(redis-py), each pair from the same round."""
        pairs = zip(self.series(condition_name, CLUSTER_VESK, measurement),
                    self.series(condition_name, CLUSTER_REDIS_PY, measurement))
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
    """The section's clients on `cluster`; `round` adds one round's figures to `results`."""

    def __init__(self, cluster: ClusterTopology, workload: Workload, seconds: float, warmup_calls: int,
                 batches: Callable[[int], int], warmup_batches: Callable[[int], int], conditions: Sequence[str],
                 pool_size: int, timeout_s: float, redis_py_parser: str, progress: Callable[[str], None]) -> None:
        """`seconds` per single-call measurement; `batches(size)` and `warmup_batches(size)` per batch one."""
        self.workload = workload
        self.seconds = seconds
        self.warmup_calls = warmup_calls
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
        self.results = ClusterResults(setup=ClusterSetup(
            seconds=seconds, batch_runs={size: batches * size for size, batches in self.batches.items()},
            pool_size=pool_size, redis_py_parser=redis_py_parser))
        self.calls = {contender: self._calls(contender) for contender in CONTENDERS}

    def close(self) -> None:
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

    # Rounds.

    def round(self, round_index: int) -> None:
        for condition_name in _rotated(self.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for measurement in _rotated(MEASUREMENTS, round_index):
                    for contender in _rotated(CONTENDERS, round_index):
                        result = self.measure(contender, measurement)
                        self.results.runs[condition_name][contender][measurement].append(result)
                        self.progress(f"  cluster {condition_name:4} {contender:16} {measurement:7} "
                                      f"{result.calls_per_s:9.0f} calls/s")

    def measure(self, contender: str, measurement: str) -> LatencyResult:
        call = self.calls[contender][measurement]
        if measurement in SINGLE:
            threads = THREAD_COUNTS[SINGLE.index(measurement)]
            rate = threaded_calls_per_s(call, threads, self.seconds, self.warmup_calls)
            check_reply(f"{contender} from {threads} threads", call())
            return LatencyResult(rate, math.nan, math.nan)
        size = BATCH_SIZES[BATCHES.index(measurement)]
        batches, warmup = self.batches[size], self.warmup_batches[size]
        counters = self._counters(contender, size)
        seed_counters(self.admin, counters)
        warm_up(call, warmup)
        result = batch_loop(call, batches, size)
        check_counters(f"{contender} batch of {size}", self.admin, counters, warmup + batches)
        return result

    def _counters(self, contender: str, size: int) -> list[str]:
        """The names the server sees for a batch of `size`: vesk's own on a cluster carry its hash tag."""
        keys = self.workload.batch_keys(size)
        if contender == CLUSTER_VESK:
            return [self.vesk.hashed_keys([key])[0].decode() for key in keys]
        return [self.workload.hashed(key) for key in keys]


def _rotated(items: Sequence, by: int) -> list:
    shift = by % len(items)
    return list(items[shift:]) + list(items[:shift])


# -- figures for the report and the ratios line ---------------------------------------------------


def cluster_ratios(results: ClusterResults) -> str:
    """vesk / redis-py calls/s for every measurement and condition of the section."""
    return "cluster client/redis-py " + " ".join(
        f"{measurement} " + " ".join(f"{name}={_figure(results.ratio(name, measurement))}"
                                     for name in CLUSTER_CONDITIONS)
        for measurement in MEASUREMENTS)


def _describe(measurement: str) -> str:
    if measurement in SINGLE:
        threads = THREAD_COUNTS[SINGLE.index(measurement)]
        return f"single calls, {threads} thread{'s' if threads > 1 else ''}"
    return f"batches of {BATCH_SIZES[BATCHES.index(measurement)]}"


def report_section(results: ClusterResults) -> list[str]:
    """Section 8 of results.md."""
    setup = results.setup
    lines = [f"## 8. Redis Cluster: vesk against redis-py on {PRIMARIES} primaries", ""]
    if setup is None:
        return lines + ["_Not measured in this run._", ""]
    runs = ", ".join(f"{runs} for {size}" for size, runs in setup.batch_runs.items())
    lines += [
        f"A cluster of {PRIMARIES} primaries without replicas (`redis-cli --cluster create`, loopback, one "
        "redis-server each) runs through the whole benchmark; its measurements are a step of every round, in the "
        "same condition blocks as the other sections, contenders and measurements in rotating order. Both clients "
        "run the fixed-window script of section 1 with its prefix and key hashing (vesk adds its cluster hash "
        "tag, made from the key, to each name). **Single calls**: N threads share one client and call for "
        f"{setup.seconds:g} s, each call on the next of {SPREAD_KEYS} keys, which "
        f"land on every primary; calls/s counts all threads' calls. **Batches of N**: the N keys of section 5b, "
        f"spread over the primaries; {runs} timed script runs per measurement, every counter seeded before and "
        "checked after; calls/s counts script runs, p50 is per batch.",
        "",
        f"- **{LABELS[CLUSTER_VESK]}**: `vesk.Client.from_url(\"redis+cluster://host:port,...\", max_connections="
        f"{setup.pool_size}, key_prefix=...)`, `run(Script(src), [key], [limit, window])` and "
        "`run_many(script, calls)`.",
        f"- **{LABELS[CLUSTER_REDIS_PY]}**: `RedisCluster(startup_nodes=...)` ({setup.redis_py_parser}), "
        "`register_script(src)` called with the key hashed by `hashlib.sha256`; batches on `pipeline()` (a "
        "ClusterPipeline) with one `evalsha` per key, the script loaded on every primary beforehand.",
        "",
    ]
    sub = iter("abcdefgh")
    for condition_name in CLUSTER_CONDITIONS:
        lines += [f"### 8{next(sub)}. Condition: {condition_name}", ""]
        if condition_name not in results.runs:
            lines += ["_Not measured in this run (--smoke measures the idle condition only)._", ""]
            continue
        rows: list[Sequence[str]] = []
        for measurement in MEASUREMENTS:
            for contender in CONTENDERS:
                rates = [result.calls_per_s for result in results.series(condition_name, contender, measurement)]
                rows.append((
                    _describe(measurement),
                    LABELS[contender],
                    _number(results.median(condition_name, contender, measurement, "calls_per_s"), 0),
                    f"{min(rates):,.0f} – {max(rates):,.0f}" if rates else "n/a",
                    _number(results.median(condition_name, contender, measurement, "p50_us")),
                ))
        lines += _table(("measurement", "contender", "calls/s", "calls/s range over rounds", "p50 µs per batch"),
                        rows)
        lines.append("")
    lines += [f"### 8{next(sub)}. Ratios", "", "vesk calls/s over redis-py calls/s, median of the per-round ratios.",
              ""]
    rows = [(_describe(measurement), *(_times(results.ratio(name, measurement)) for name in CLUSTER_CONDITIONS))
            for measurement in MEASUREMENTS]
    lines += _table(("measurement", *CLUSTER_CONDITIONS), rows)
    lines.append("")
    return lines


def per_round_rows(results: ClusterResults) -> list[tuple[str, ...]]:
    """Rows for the per-round table: calls/s of every measurement."""
    rows = []
    for condition_name in CLUSTER_CONDITIONS:
        for measurement in MEASUREMENTS:
            for contender in CONTENDERS:
                series = results.series(condition_name, contender, measurement)
                if series:
                    rows.append((f"{condition_name} cluster {contender} {measurement} calls/s",
                                 *(_number(r.calls_per_s, 0) for r in series)))
    return rows
