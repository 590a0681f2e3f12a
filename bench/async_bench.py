"""asyncio front ends under concurrent tasks (report section 7).

N tasks share one client on one event loop; task i loops `await call()` on
its own key (`Workload.key` + ":async:i", the fixed-window script) or, for the
limiter, its own identity. Contenders, all on the same loop and measured in
the same rounds and condition blocks in rotating order:

- vesk.asyncio.Client.run and vesk.asyncio.Limiter.hit (one huge FixedWindow);
- redis-py's asyncio client (`redis.asyncio.Redis`, a registered script, its own
  BlockingConnectionPool) at several pool sizes, the best of which per round is
  the figure compared with;
- the sync vesk.Client.run through `loop.run_in_executor` on a ThreadPoolExecutor;
- bench/pipelining_client.py, the best a pure-Python client could do (needs hiredis);
- as references for one call at a time, the sync vesk.Client.run and
  vesk.Limiter.hit in a plain loop.

A measurement lasts a fixed time after every task has warmed up; it gives the
calls/s over the span from the start to the last task's end, per-call latency
percentiles (perf_counter_ns around each await) and the process's CPU time
(getrusage, every thread) per call. Every counter of a run-based contender is
seeded before and checked after the measurement, so no failed call can go
unnoticed; a limiter contender's next check must be allowed.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import resource
import sys
import time
from collections import defaultdict
from collections.abc import Awaitable, Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
if __name__ == "__main__":
    sys.path.insert(0, str(BENCH_DIR))
    sys.path.insert(0, str(BENCH_DIR.parent / "tests"))

import redis  # noqa: E402
import redis.asyncio  # noqa: E402
import vesk  # noqa: E402
import vesk.asyncio  # noqa: E402

from formatting import figure as _figure, number as _number, times as _times, table as _table  # noqa: E402
from conditions import BUSY, IDLE, condition  # noqa: E402
from contenders import Workload, check_counters, seed_counters  # noqa: E402
from machine import importable_version  # noqa: E402
from native import BenchError  # noqa: E402
from stats import median, percentile, ratio  # noqa: E402
from support.loops import LoopRunner  # noqa: E402

ASYNC_RUN = "async-run"  # vesk.asyncio.Client.run
ASYNC_HIT = "async-hit"  # vesk.asyncio.Limiter.hit, one FixedWindow
EXECUTOR = "executor"  # vesk.Client.run through loop.run_in_executor
PIPELINING = "pipelining"  # bench/pipelining_client.py
SYNC_RUN = "sync-run"  # vesk.Client.run in a plain loop, one call at a time
SYNC_HIT = "sync-hit"  # vesk.Limiter.hit in a plain loop, one call at a time
POOL_SIZES = (1, 8, 64)
REDIS_PY_POOLS = tuple(f"redis-py-async-{size}" for size in POOL_SIZES)
# Derived: per round, the best of REDIS_PY_POOLS.
REDIS_PY_BEST = "redis-py-async"
TASK_COUNTS = (1, 8, 64)
ASYNC_CONDITIONS = (IDLE, BUSY)
# Contenders measured at every task count; the sync references only at one task.
TASK_CONTENDERS = (ASYNC_RUN, ASYNC_HIT, EXECUTOR, PIPELINING, *REDIS_PY_POOLS)
SYNC_CONTENDERS = (SYNC_RUN, SYNC_HIT)
EXECUTOR_THREADS = 8
LIMIT = 1_000_000_000  # never reached: every check takes the same path
WINDOW_S = 60
IDENTITY = "user:async"
LIMITER_PREFIX = "bench:"
LOOPS = ("asyncio", "uvloop")

# Goals, judged in every condition of the section.
GOAL_CALLS_PER_S = 200_000.0  # vesk.asyncio.Client.run with the most tasks
GOAL_VS_REDIS_PY = 8.0
GOAL_VS_PIPELINING = 1.5  # calls/s with the most tasks over the pure-Python pipelining client's
GOAL_VS_PIPELINING_FEW_TASKS = 8
GOAL_VS_PIPELINING_FEW = 1.3  # the same at GOAL_VS_PIPELINING_FEW_TASKS tasks
GOAL_CPU_VS_PIPELINING = 1.0  # with the most tasks: CPU per call over the pipelining client's, at most
GOAL_LATENCY_VS_SYNC = 1.2  # one task: mean latency over the sync Client.run's, at most
GOAL_HIT_CHECKS_PER_S = 80_000.0  # vesk.asyncio.Limiter.hit with the most tasks
GOAL_HIT_VS_RUN = 0.6

AsyncCall = Callable[[], Awaitable[object]]


@dataclass(frozen=True)
class AsyncResult:
    calls: int
    calls_per_s: float
    p50_us: float
    p99_us: float
    cpu_us_per_call: float  # user + system time of the whole process (every thread) per call
    server_us_per_call: float | None  # the redis-server main thread's time on a CPU per call (when known)


@dataclass(frozen=True)
class AsyncSetup:
    """What the section's measurements ran with, for the report."""

    loop: str
    seconds: float
    warmup_calls: int  # per task
    key: str
    identity: str
    limiter_prefix: str
    pipelining: str | None  # None: measured; else why it was not


def _nested() -> defaultdict:
    return defaultdict(lambda: defaultdict(list))


@dataclass
class AsyncResults:
    """condition -> contender -> tasks -> one AsyncResult per round, in round order."""

    runs: dict[str, dict[str, dict[int, list[AsyncResult]]]] = field(
        default_factory=lambda: defaultdict(_nested))
    setup: AsyncSetup | None = None

    def series(self, condition_name: str, contender: str, tasks: int) -> list[AsyncResult]:
        by_contender = self.runs.get(condition_name, {})
        if contender == REDIS_PY_BEST:
            pools = [by_contender.get(name, {}).get(tasks, []) for name in REDIS_PY_POOLS]
            if not all(pools):
                return []
            return [max(round_results, key=lambda result: result.calls_per_s) for round_results in zip(*pools)]
        return by_contender.get(contender, {}).get(tasks, [])

    def median(self, condition_name: str, contender: str, tasks: int, attribute: str) -> float | None:
        return median(getattr(result, attribute) for result in self.series(condition_name, contender, tasks))

    def ratio(self, condition_name: str, numerator: str, denominator: str, tasks: int,
              denominator_tasks: int | None = None) -> float | None:
        """Median over rounds of calls/s(numerator) / calls/s(denominator), each pair from the same round."""
        pairs = zip(self.series(condition_name, numerator, tasks),
                    self.series(condition_name, denominator, tasks if denominator_tasks is None else denominator_tasks))
        return median(ratio(a.calls_per_s, b.calls_per_s) for a, b in pairs)

    def cpu_ratio(self, condition_name: str, numerator: str, denominator: str, tasks: int) -> float | None:
        """Median over rounds of CPU per call(numerator) / CPU per call(denominator), each pair from the same
        round."""
        pairs = zip(self.series(condition_name, numerator, tasks), self.series(condition_name, denominator, tasks))
        return median(ratio(a.cpu_us_per_call, b.cpu_us_per_call) for a, b in pairs)

    def latency_ratio(self, condition_name: str, numerator: str, denominator: str) -> float | None:
        """One call at a time: mean latency of numerator over denominator's (the inverse calls/s ratio)."""
        return ratio(1.0, self.ratio(condition_name, numerator, denominator, 1))

    def best_pool(self, condition_name: str, tasks: int) -> str:
        """The redis-py pool size that won most rounds, as text."""
        winners = [max(POOL_SIZES, key=lambda size: results[POOL_SIZES.index(size)].calls_per_s)
                   for results in zip(*(self.series(condition_name, name, tasks) for name in REDIS_PY_POOLS))]
        return "n/a" if not winners else str(max(set(winners), key=winners.count))


# -- the measurement ------------------------------------------------------------------------------


def server_cpu_ns(pid: int | None) -> int | None:
    """The time the process's main thread (redis-server's event loop) has spent on a CPU, in ns;
    None without a PID."""
    if pid is None:
        return None
    with open(f"/proc/{pid}/schedstat", encoding="ascii") as schedstat:
        return int(schedstat.read().split()[0])


async def tasks_loop(calls: Sequence[AsyncCall], seconds: float, warmup_calls: int,
                     server_pid: int | None = None) -> tuple[AsyncResult, list[int]]:
    """One task per call, all started together after warming up; (result, timed calls made by each task).
    With `server_pid`, the result has that server's CPU time per call."""
    go = asyncio.Event()
    stop = False
    warmed = 0
    all_warm = asyncio.get_running_loop().create_future()
    samples: list[list[int]] = [[] for _ in calls]

    async def task(index: int) -> None:
        nonlocal warmed
        call, own = calls[index], samples[index]
        for _ in range(warmup_calls):
            await call()
        warmed += 1
        if warmed == len(calls) and not all_warm.done():
            all_warm.set_result(None)
        await go.wait()
        clock, append = time.perf_counter_ns, own.append
        while not stop:
            before = clock()
            await call()
            append(clock() - before)

    tasks = [asyncio.create_task(task(index)) for index in range(len(calls))]
    try:
        await asyncio.wait([all_warm, *tasks], return_when=asyncio.FIRST_COMPLETED)
        if not all_warm.done():  # a task ended early: it failed
            await asyncio.gather(*tasks)
        usage_before = resource.getrusage(resource.RUSAGE_SELF)
        server_before = server_cpu_ns(server_pid)
        start = time.perf_counter()
        go.set()
        await asyncio.sleep(seconds)
        stop = True
        await asyncio.gather(*tasks)
        elapsed = time.perf_counter() - start
        usage_after = resource.getrusage(resource.RUSAGE_SELF)
        server_after = server_cpu_ns(server_pid)
    finally:
        for pending in tasks:
            pending.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    counts = [len(own) for own in samples]
    return _result(sorted(value for own in samples for value in own), elapsed, usage_before, usage_after,
                   server_before, server_after), counts


def sync_loop(call: Callable[[], object], seconds: float, warmup_calls: int,
              server_pid: int | None = None) -> tuple[AsyncResult, list[int]]:
    """The same measurement for a blocking call made one at a time."""
    for _ in range(warmup_calls):
        call()
    clock = time.perf_counter_ns
    own: list[int] = []
    append = own.append
    usage_before = resource.getrusage(resource.RUSAGE_SELF)
    server_before = server_cpu_ns(server_pid)
    start = time.perf_counter()
    deadline = clock() + int(seconds * 1e9)
    after = 0
    while after < deadline:
        before = clock()
        call()
        after = clock()
        append(after - before)
    elapsed = time.perf_counter() - start
    usage_after = resource.getrusage(resource.RUSAGE_SELF)
    server_after = server_cpu_ns(server_pid)
    return _result(sorted(own), elapsed, usage_before, usage_after, server_before, server_after), [len(own)]


def _result(samples: list[int], elapsed: float, before: Any, after: Any,
            server_before: int | None, server_after: int | None) -> AsyncResult:
    if not samples:
        raise BenchError("a measurement made no call")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    server = None if server_before is None or server_after is None else (server_after - server_before) / 1e3
    return AsyncResult(len(samples), len(samples) / elapsed, percentile(samples, 0.50) / 1e3,
                       percentile(samples, 0.99) / 1e3, cpu / len(samples) * 1e6,
                       None if server is None else server / len(samples))


# -- the contenders -------------------------------------------------------------------------------


def _rotated(items: Sequence, by: int) -> list:
    shift = by % len(items)
    return list(items[shift:]) + list(items[:shift])


def new_loop(name: str) -> Callable[[], asyncio.AbstractEventLoop]:
    """The event loop factory for --async-loop."""
    if name == "uvloop":
        import uvloop

        return uvloop.new_event_loop
    if name != "asyncio":
        raise ValueError(f"unknown event loop {name!r}")
    return asyncio.new_event_loop


class AsyncBench:
    """The section's clients, made and used on `runner`'s loop; `round` adds one round's figures to `results`."""

    def __init__(self, runner: LoopRunner, loop_name: str, host: str, port: int, server_pid: int,
                 admin: redis.Redis, workload: Workload, seconds: float, warmup_calls: int,
                 conditions: Sequence[str], timeout_s: float, progress: Callable[[str], None]) -> None:
        self.runner = runner
        self.host, self.port, self.server_pid = host, port, server_pid
        self.admin = admin
        self.workload = workload
        self.seconds = seconds
        self.warmup_calls = warmup_calls
        self.conditions = tuple(name for name in conditions if name in ASYNC_CONDITIONS)
        self.timeout_s = timeout_s
        self.progress = progress
        self.script = vesk.Script(workload.script)
        self.limit = vesk.FixedWindow(LIMIT, WINDOW_S)
        self.closers: list[Callable[[], Awaitable[object]]] = []
        self.executor = ThreadPoolExecutor(EXECUTOR_THREADS, thread_name_prefix="bench-executor")
        self.sync_client = vesk.Client(host, port, max_connections=EXECUTOR_THREADS, socket_timeout=timeout_s,
                                       key_prefix=workload.prefix)
        self.sync_limiter = vesk.Limiter(self.sync_client, prefix=LIMITER_PREFIX)
        pipelining = None if importable_version("hiredis") else "hiredis parser not installed"
        self.results = AsyncResults(setup=AsyncSetup(
            loop=loop_name, seconds=seconds, warmup_calls=warmup_calls, key=self.key("i"),
            identity=self.identity("i"), limiter_prefix=LIMITER_PREFIX, pipelining=pipelining))
        self.runner.run(self._open())

    def key(self, index: int | str) -> str:
        return f"{self.workload.key}:async:{index}"

    def identity(self, index: int | str) -> str:
        return f"{IDENTITY}:{index}"

    async def _open(self) -> None:
        host, port, workload = self.host, self.port, self.workload
        self.client = vesk.asyncio.Client(host, port, socket_timeout=self.timeout_s, key_prefix=workload.prefix)
        self.closers.append(self.client.aclose)
        self.limiter = vesk.asyncio.Limiter(self.client, prefix=LIMITER_PREFIX)
        self.redis_py: dict[str, redis.asyncio.Redis] = {}
        for name, size in zip(REDIS_PY_POOLS, POOL_SIZES):
            pool = redis.asyncio.BlockingConnectionPool(host=host, port=port, max_connections=size, protocol=2,
                                                        socket_timeout=self.timeout_s, timeout=self.timeout_s)
            self.redis_py[name] = redis.asyncio.Redis(connection_pool=pool)
            self.closers.append(self.redis_py[name].aclose)
            self.closers.append(pool.disconnect)
        self.pipelining = None
        if self.results.setup is not None and self.results.setup.pipelining is None:
            from pipelining_client import PipeliningClient

            self.pipelining = await PipeliningClient.connect(host, port)

    def close(self) -> None:
        async def close_all() -> None:
            if self.pipelining is not None:
                self.pipelining.close()
            for closer in reversed(self.closers):
                await closer()

        try:
            self.runner.run(close_all())
        finally:
            self.executor.shutdown(wait=True)
            self.sync_client.close()

    @property
    def contenders(self) -> tuple[str, ...]:
        return tuple(name for name in TASK_CONTENDERS if name != PIPELINING or self.pipelining is not None)

    # One task's call, per contender.

    def _async_call(self, contender: str, index: int) -> AsyncCall:
        keys, args = [self.key(index)], [self.workload.limit, self.workload.window_ms]
        if contender == ASYNC_RUN:
            run, script = self.client.run, self.script

            def call() -> Awaitable[object]:
                return run(script, keys, args)
        elif contender == ASYNC_HIT:
            hit, identity, limit = self.limiter.hit, self.identity(index), self.limit

            def call() -> Awaitable[object]:
                return hit(identity, limit)
        elif contender == EXECUTOR:
            loop, executor = asyncio.get_running_loop(), self.executor
            sync_run, script = self.sync_client.run, self.script

            def call() -> Awaitable[object]:
                return loop.run_in_executor(executor, sync_run, script, keys, args)
        elif contender == PIPELINING:
            call = self._pipelining_call(index)
        else:
            call = self._redis_py_call(self.redis_py[contender], index)
        return call

    def _pipelining_call(self, index: int) -> AsyncCall:
        """EVALSHA with the key hashed by hashlib on every call, the rest of the command encoded once."""
        import hashlib

        from pipelining_client import encode

        w = self.workload
        assert self.pipelining is not None
        send, sha256, key, prefix = self.pipelining.send, hashlib.sha256, self.key(index).encode(), w.prefix.encode()
        head = b"*6\r\n" + encode(b"EVALSHA", w.sha.encode(), b"1")[len(b"*3\r\n"):]
        tail = encode(str(w.limit).encode(), str(w.window_ms).encode())[len(b"*2\r\n"):]

        def call() -> Awaitable[object]:
            server_key = prefix + sha256(key).hexdigest().encode()
            return send(b"%s$%d\r\n%s\r\n%s" % (head, len(server_key), server_key, tail))

        return call

    def _redis_py_call(self, client: redis.asyncio.Redis, index: int) -> AsyncCall:
        """redis-py's asyncio Script (EVALSHA, loading the script on NOSCRIPT) with hashlib for the key."""
        import hashlib

        script = client.register_script(self.workload.script)
        args = [self.workload.limit, self.workload.window_ms]
        key, prefix, sha256 = self.key(index), self.workload.prefix, hashlib.sha256

        def call() -> Awaitable[object]:
            return script(keys=[prefix + sha256(key.encode()).hexdigest()], args=args)

        return call

    # Rounds.

    def round(self, round_index: int) -> None:
        for condition_name in _rotated(self.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for tasks in _rotated(TASK_COUNTS, round_index):
                    names = self.contenders + (SYNC_CONTENDERS if tasks == 1 else ())
                    for contender in _rotated(names, round_index):
                        result = self.measure(contender, tasks)
                        self.results.runs[condition_name][contender][tasks].append(result)
                        self.progress(f"  async {condition_name:4} {contender:17} {tasks:2} tasks "
                                      f"{result.calls_per_s:9.0f} calls/s p50 {result.p50_us:7.1f} µs "
                                      f"cpu {result.cpu_us_per_call:6.2f} µs/call "
                                      f"server {_number(result.server_us_per_call, 2)} µs/call")

    def measure(self, contender: str, tasks: int) -> AsyncResult:
        limiter = contender in (ASYNC_HIT, SYNC_HIT)
        counters = [] if limiter else [self.workload.hashed(self.key(index)) for index in range(tasks)]
        if counters:
            seed_counters(self.admin, counters)
        if contender == SYNC_RUN:
            keys, args = [self.key(0)], [self.workload.limit, self.workload.window_ms]
            sync_run, script = self.sync_client.run, self.script
            result, counts = sync_loop(lambda: sync_run(script, keys, args), self.seconds, self.warmup_calls,
                                       self.server_pid)
        elif contender == SYNC_HIT:
            hit, identity, limit = self.sync_limiter.hit, self.identity(0), self.limit
            result, counts = sync_loop(lambda: hit(identity, limit), self.seconds, self.warmup_calls, self.server_pid)
            self._check_allowed(contender, hit(identity, limit))
        else:
            result, counts = self.runner.run(self._measure_tasks(contender, tasks))
        for index, key in enumerate(counters):
            check_counters(f"{contender} with {tasks} tasks", self.admin, [key], self.warmup_calls + counts[index])
        return result

    async def _measure_tasks(self, contender: str, tasks: int) -> tuple[AsyncResult, list[int]]:
        calls = [self._async_call(contender, index) for index in range(tasks)]
        outcome = await tasks_loop(calls, self.seconds, self.warmup_calls, self.server_pid)
        if contender == ASYNC_HIT:
            for index in range(tasks):
                self._check_allowed(contender, await self.limiter.hit(self.identity(index), self.limit))
        return outcome

    @staticmethod
    def _check_allowed(name: str, decision: object) -> None:
        if not (isinstance(decision, vesk.Decision) and decision.allowed and decision.fallback is None):
            raise BenchError(f"{name} returned {decision!r}, expected an allowed check")


# -- figures for the report and the ratios line ---------------------------------------------------

ASYNC_LABELS = {
    ASYNC_RUN: "vesk.asyncio.Client.run",
    ASYNC_HIT: "vesk.asyncio.Limiter.hit, FixedWindow",
    EXECUTOR: f"vesk.Client.run via run_in_executor ({EXECUTOR_THREADS} threads)",
    PIPELINING: "pure-Python pipelining client (hiredis.Reader)",
    **{name: f"redis.asyncio.Redis, pool of {size}" for name, size in zip(REDIS_PY_POOLS, POOL_SIZES)},
    REDIS_PY_BEST: "redis.asyncio.Redis, best pool of the round",
    SYNC_RUN: "sync vesk.Client.run, one at a time",
    SYNC_HIT: "sync vesk.Limiter.hit, one at a time",
}


@dataclass(frozen=True)
class AsyncRatio:
    """calls/s of `numerator` over calls/s of `denominator` at the same task count (or the sync reference's)."""

    key: str  # the name in the ratios line
    label: str
    numerator: str
    denominator: str
    sync_reference: bool = False  # the denominator is measured one call at a time, at one task

    def value(self, results: AsyncResults, condition_name: str, tasks: int) -> float | None:
        return results.ratio(condition_name, self.numerator, self.denominator, tasks,
                             1 if self.sync_reference else None)


ASYNC_RATIOS = (
    AsyncRatio("run/redis-py", "Client.run vs redis.asyncio (best pool)", ASYNC_RUN, REDIS_PY_BEST),
    AsyncRatio("run/pipelining", "Client.run vs pure-Python pipelining client", ASYNC_RUN, PIPELINING),
    AsyncRatio("run/executor", "Client.run vs sync run in an executor", ASYNC_RUN, EXECUTOR),
    AsyncRatio("run/sync", "Client.run vs sync Client.run one at a time", ASYNC_RUN, SYNC_RUN, True),
    AsyncRatio("hit/redis-py", "Limiter.hit vs redis.asyncio (best pool)", ASYNC_HIT, REDIS_PY_BEST),
    AsyncRatio("hit/pipelining", "Limiter.hit vs pure-Python pipelining client", ASYNC_HIT, PIPELINING),
    AsyncRatio("hit/executor", "Limiter.hit vs sync run in an executor", ASYNC_HIT, EXECUTOR),
    AsyncRatio("hit/run", "Limiter.hit vs Client.run", ASYNC_HIT, ASYNC_RUN),
    AsyncRatio("hit/sync-hit", "Limiter.hit vs sync Limiter.hit one at a time", ASYNC_HIT, SYNC_HIT, True),
)


@dataclass(frozen=True)
class AsyncGoal:
    label: str
    value: float | None
    threshold: float
    at_least: bool
    unit: str = "×"


def asyncio_goals(results: AsyncResults, condition_name: str) -> list[AsyncGoal]:
    most, few = max(TASK_COUNTS), GOAL_VS_PIPELINING_FEW_TASKS
    return [
        AsyncGoal(f"vesk.asyncio.Client.run, {most} tasks, calls/s, {condition_name}",
                  results.median(condition_name, ASYNC_RUN, most, "calls_per_s"), GOAL_CALLS_PER_S, True, " calls/s"),
        AsyncGoal(f"vesk.asyncio.Client.run vs redis.asyncio best pool, {most} tasks, {condition_name}",
                  results.ratio(condition_name, ASYNC_RUN, REDIS_PY_BEST, most), GOAL_VS_REDIS_PY, True),
        AsyncGoal(f"vesk.asyncio.Client.run vs pure-Python pipelining client, {most} tasks, {condition_name}",
                  results.ratio(condition_name, ASYNC_RUN, PIPELINING, most), GOAL_VS_PIPELINING, True),
        AsyncGoal(f"vesk.asyncio.Client.run vs pure-Python pipelining client, {few} tasks, {condition_name}",
                  results.ratio(condition_name, ASYNC_RUN, PIPELINING, few), GOAL_VS_PIPELINING_FEW, True),
        AsyncGoal(f"vesk.asyncio.Client.run CPU per call vs pure-Python pipelining client's, {most} tasks, "
                  f"{condition_name}",
                  results.cpu_ratio(condition_name, ASYNC_RUN, PIPELINING, most), GOAL_CPU_VS_PIPELINING, False),
        AsyncGoal(f"vesk.asyncio.Client.run one task, mean latency vs sync Client.run, {condition_name}",
                  results.latency_ratio(condition_name, ASYNC_RUN, SYNC_RUN), GOAL_LATENCY_VS_SYNC, False),
        AsyncGoal(f"vesk.asyncio.Limiter.hit, {most} tasks, checks/s, {condition_name}",
                  results.median(condition_name, ASYNC_HIT, most, "calls_per_s"), GOAL_HIT_CHECKS_PER_S, True,
                  " checks/s"),
        AsyncGoal(f"vesk.asyncio.Limiter.hit vs vesk.asyncio.Client.run, {most} tasks, {condition_name}",
                  results.ratio(condition_name, ASYNC_HIT, ASYNC_RUN, most), GOAL_HIT_VS_RUN, True),
    ]


def asyncio_ratios(results: AsyncResults) -> str:
    """Every ratio of the section at every task count and condition, and the one-task latency ratios."""
    parts = []
    for item in ASYNC_RATIOS:
        counts = (1,) if item.sync_reference else TASK_COUNTS
        parts.append(f"asyncio {item.key} " + " ".join(
            f"{tasks}t " + " ".join(f"{name}={_figure(item.value(results, name, tasks))}" for name in ASYNC_CONDITIONS)
            for tasks in counts))
    parts.append("asyncio run1 latency/sync " + " ".join(
        f"{name}={_figure(results.latency_ratio(name, ASYNC_RUN, SYNC_RUN))}" for name in ASYNC_CONDITIONS))
    return " | ".join(parts)


def goal_verdict(goal: AsyncGoal) -> str:
    if goal.value is None:
        return "not measured"
    met = goal.value >= goal.threshold if goal.at_least else goal.value <= goal.threshold
    return "met" if met else "MISSED"


def describe_goal(goal: AsyncGoal) -> str:
    threshold = f"{goal.threshold:,.0f}" if goal.threshold >= 1000 else f"{goal.threshold:.2f}"
    return f"{'≥' if goal.at_least else '≤'} {threshold}{goal.unit}"


def report_section(results: AsyncResults) -> list[str]:
    """Section 7 of results.md."""
    setup = results.setup
    lines = ["## 7. asyncio: vesk.asyncio under concurrent tasks", ""]
    if setup is None:
        return lines + ["_Not measured in this run._", ""]
    lines += [
        f"N tasks (1, 8, 64) share one client on one event loop ({setup.loop}); task i loops `await call()` on its "
        f"own key (`{setup.key}`, the fixed-window script, hashed per call as in section 1) or, for the limiter, "
        f"its own identity (`{setup.identity}`, `FixedWindow({LIMIT}, {WINDOW_S})`, prefix "
        f"`\"{setup.limiter_prefix}\"`). Each measurement runs {setup.seconds:g} s after every task made "
        f"{setup.warmup_calls} warm-up calls; calls/s counts every call from the start to the last task's end, "
        "p50/p99 are per-call latencies (`perf_counter_ns` around each await, so they include waiting behind "
        "the other tasks), and CPU per call is the whole process's user + system time (`getrusage`, every "
        "thread: the executor's threads included) over the calls; server CPU per call is the redis-server "
        "main thread's time on a CPU (`/proc/PID/schedstat`) over the same span. Under busy, the client and "
        "the server share one vCPU, so a call takes at least the client's CPU plus the server's: with the "
        "server's share fixed by the workload, a client's lead over another can be at most their sums' ratio. "
        "Every contender runs "
        "in the same condition blocks of the same rounds, task counts and contenders in rotating order. Every "
        "counter of a script-running contender is seeded before and checked after each measurement, so a failed "
        "call cannot go unnoticed.",
        "",
        "- **vesk.asyncio.Client.run**: `vesk.asyncio.Client(host, port, key_prefix=...)"
        ".run(Script(src), [key], [limit, window])`: the loop's own thread writes the calls of one loop step "
        "together on one non-blocking connection (watched with add_reader), parses the replies natively and "
        "resumes the awaiting tasks in the reader callback, whose calls it writes before the callback returns; "
        "no thread.",
        "- **vesk.asyncio.Limiter.hit**: `vesk.asyncio.Limiter(client, prefix=...).hit(identity, FixedWindow(...))` "
        "on that client: the policy script, one run per check, plus the limiter's own planning and decision.",
        f"- **redis.asyncio.Redis**: redis-py's asyncio client, `register_script(src)`, on its own "
        f"`BlockingConnectionPool(max_connections=N)` for N in {', '.join(map(str, POOL_SIZES))}; the ratios take "
        "the best pool size of each round.",
        f"- **run_in_executor**: the sync `vesk.Client.run` (max_connections {EXECUTOR_THREADS}) through "
        f"`loop.run_in_executor` on a `ThreadPoolExecutor({EXECUTOR_THREADS})`.",
        "- **pure-Python pipelining client**: `bench/pipelining_client.py`, an asyncio Protocol on one connection, "
        "`hiredis.Reader` to parse, every command of one loop turn in one `transport.write`, replies matched "
        "first-in first-out; EVALSHA prepared once but for the hashed key. What a Python-only client could do at "
        "best (it has no reconnection, NOSCRIPT fallback or timeouts).",
        "- **sync references**: `vesk.Client.run` and `vesk.Limiter.hit` in a plain loop, one call at a time "
        "(measured at 1 task only).",
        "",
    ]
    if setup.pipelining is not None:
        lines += [f"_Pure-Python pipelining client not measured ({setup.pipelining}); every ratio to it is n/a._", ""]
    sub = iter("abcdefgh")
    for condition_name in ASYNC_CONDITIONS:
        lines += [f"### 7{next(sub)}. Condition: {condition_name}", ""]
        if condition_name not in results.runs:
            lines += ["_Not measured in this run (--smoke measures the idle condition only)._", ""]
            continue
        rows: list[Sequence[str]] = []
        for tasks in TASK_COUNTS:
            names = (*TASK_CONTENDERS[:4], REDIS_PY_BEST, *REDIS_PY_POOLS) + (SYNC_CONTENDERS if tasks == 1 else ())
            for contender in names:
                series = results.series(condition_name, contender, tasks)
                rates = [result.calls_per_s for result in series]
                rows.append((
                    str(tasks),
                    ASYNC_LABELS[contender],
                    _number(results.median(condition_name, contender, tasks, "calls_per_s"), 0),
                    f"{min(rates):,.0f} – {max(rates):,.0f}" if rates else "n/a",
                    _number(results.median(condition_name, contender, tasks, "p50_us")),
                    _number(results.median(condition_name, contender, tasks, "p99_us")),
                    _number(results.median(condition_name, contender, tasks, "cpu_us_per_call"), 2),
                    _number(results.median(condition_name, contender, tasks, "server_us_per_call"), 2),
                    _times(results.ratio(condition_name, ASYNC_RUN, contender, tasks)),
                ))
        lines += _table(("tasks", "contender", "calls/s", "calls/s range over rounds", "p50 µs", "p99 µs",
                         "CPU µs/call", "server CPU µs/call", "Client.run calls/s vs this"), rows)
        lines += ["", "redis.asyncio pool size that won most rounds: " + ", ".join(
            f"{tasks} tasks: {results.best_pool(condition_name, tasks)}" for tasks in TASK_COUNTS), ""]
    lines += [f"### 7{next(sub)}. Ratios and targets", "",
              "Median of the per-round ratios of calls/s at the same task count (against the sync references: "
              "their one-at-a-time figure). The latency ratio is the inverse of the one-task calls/s ratio: "
              "mean latency of one call. The CPU target is the median of the per-round ratios of CPU µs per call "
              "(the process's, as in the tables above).", ""]
    rows = []
    for item in ASYNC_RATIOS:
        for tasks in ((1,) if item.sync_reference else TASK_COUNTS):
            rows.append((item.label, str(tasks),
                         *(_times(item.value(results, name, tasks)) for name in ASYNC_CONDITIONS)))
    lines += _table(("ratio", "tasks", *ASYNC_CONDITIONS), rows)
    lines.append("")
    rows = [(goal.label, describe_goal(goal),
             _number(goal.value, 0 if goal.threshold >= 1000 else 2), goal_verdict(goal))
            for name in ASYNC_CONDITIONS for goal in asyncio_goals(results, name)]
    lines += _table(("target (not asserted)", "goal", "measured", "verdict"), rows)
    lines.append("")
    return lines


def per_round_rows(results: AsyncResults) -> list[tuple[str, ...]]:
    """Rows for the per-round table: calls/s and CPU per call of every measurement."""
    rows = []
    for condition_name in ASYNC_CONDITIONS:
        for tasks in TASK_COUNTS:
            for contender in (*TASK_CONTENDERS, *(SYNC_CONTENDERS if tasks == 1 else ())):
                series = results.series(condition_name, contender, tasks)
                if not series:
                    continue
                rows.append((f"{condition_name} async {contender} {tasks}t calls/s",
                             *(_number(r.calls_per_s, 0) for r in series)))
                rows.append((f"{condition_name} async {contender} {tasks}t CPU µs/call",
                             *(_number(r.cpu_us_per_call, 2) for r in series)))
                rows.append((f"{condition_name} async {contender} {tasks}t server CPU µs/call",
                             *(_number(r.server_us_per_call, 2) for r in series)))
    return rows


def main(argv: list[str] | None = None) -> int:
    """Section 7 on its own: printed (the ratios line and the targets), no files written."""
    from support.redis_server import RedisServer

    parser = argparse.ArgumentParser(description="Section 7 of the benchmark (asyncio) on its own.")
    parser.add_argument("--smoke", action="store_true", help="one short round, idle only")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; smoke 1)")
    parser.add_argument("--seconds", type=float, help="seconds per measurement (default 0.5; smoke 0.05)")
    parser.add_argument("--conditions", help="comma-separated conditions (default idle,busy; smoke idle)")
    parser.add_argument("--loop", choices=LOOPS, default="asyncio", help="the event loop (default asyncio)")
    args = parser.parse_args(argv)
    rounds = args.rounds if args.rounds is not None else (1 if args.smoke else 5)
    seconds = args.seconds if args.seconds is not None else (0.05 if args.smoke else 0.5)
    conditions = tuple(args.conditions.split(",")) if args.conditions else ((IDLE,) if args.smoke else ASYNC_CONDITIONS)
    if rounds < 1 or seconds <= 0 or not set(conditions) <= set(ASYNC_CONDITIONS):
        parser.error(f"--rounds at least 1, --seconds positive, --conditions among {', '.join(ASYNC_CONDITIONS)}")
    script = (BENCH_DIR.parent / "examples" / "fixed_window.lua").read_text(encoding="utf-8")
    workload = Workload(script=script, sha=hashlib.sha1(script.encode()).hexdigest())
    with RedisServer() as server, server.client() as admin, LoopRunner(new_loop(args.loop)) as runner:
        assert server.pid is not None
        admin.script_load(script)
        bench = AsyncBench(runner, args.loop, server.host, server.port, server.pid, admin, workload, seconds,
                           5 if args.smoke else 20, conditions, 5.0,
                           lambda message: print(message, file=sys.stderr, flush=True))
        try:
            for round_index in range(rounds):
                print(f"round {round_index + 1}/{rounds}", file=sys.stderr, flush=True)
                bench.round(round_index)
        finally:
            bench.close()
    results = bench.results
    for name in conditions:
        for goal in asyncio_goals(results, name):
            value = "n/a" if goal.value is None else f"{goal.value:,.2f}"
            print(f"target {goal.label} {describe_goal(goal)}: {goal_verdict(goal)} ({value})")
        for tasks in TASK_COUNTS:
            for contender in (ASYNC_RUN, PIPELINING):
                cpu = results.median(name, contender, tasks, "cpu_us_per_call")
                rate = results.median(name, contender, tasks, "calls_per_s")
                if cpu is not None and rate is not None:
                    print(f"{name} {tasks:2} tasks {contender:10} {rate:9,.0f} calls/s  CPU {cpu:5.2f} µs/call")
    print(asyncio_ratios(results), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
