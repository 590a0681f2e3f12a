"""The clients under comparison and the measurement loops run on them.

Every contender runs the same fixed-window script with the same key, prefix and
arguments, and hashes the key on every call as a rate limiter would. The loops
here are single-purpose: the latency loop times each call, the CPU loop times
nothing (so its clock reads do not count as client work), the threaded loop
counts calls until a deadline.
"""

from __future__ import annotations

import hashlib
import resource
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import redis

from native import BenchError, run_floor
from stats import percentile

Call = Callable[[], object]


@dataclass(frozen=True)
class Workload:
    script: str
    sha: str
    key: str = "bench:user:42"
    prefix: str = "rl:"
    # A limit never reached, so every call takes the same path through the script.
    limit: int = 1_000_000_000
    window_ms: int = 60_000


@dataclass(frozen=True)
class LatencyResult:
    calls_per_s: float
    p50_us: float
    p99_us: float


@dataclass(frozen=True)
class CpuResult:
    user_us_per_call: float
    system_us_per_call: float
    calls_per_s: float

    @property
    def total_us_per_call(self) -> float:
        return self.user_us_per_call + self.system_us_per_call


def vesk_call(client: object, workload: Workload) -> Call:
    """RedisClient.eval_script as an application calls it: the raw key, hashed inside."""
    keys = [workload.key]
    args = [workload.limit, workload.window_ms]
    eval_script = client.eval_script  # type: ignore[attr-defined]
    sha, script, prefix = workload.sha, workload.script, workload.prefix

    def call() -> object:
        return eval_script(sha, script, keys, args, key_prefix=prefix)

    return call


def redis_py_call(client: redis.Redis, workload: Workload) -> Call:
    """redis-py's Script object (EVALSHA, loading the script on NOSCRIPT) with hashlib for the key."""
    script = client.register_script(workload.script)
    args = [workload.limit, workload.window_ms]
    key, prefix, sha256 = workload.key, workload.prefix, hashlib.sha256

    def call() -> object:
        return script(keys=[prefix + sha256(key.encode()).hexdigest()], args=args)

    return call


def check_reply(name: str, reply: object) -> None:
    """Raises BenchError if a contender's reply is not {1, count}: a benchmark of wrong answers is worthless."""
    if not (isinstance(reply, list) and len(reply) == 2 and reply[0] == 1 and int(reply[1]) >= 1):
        raise BenchError(f"{name} returned {reply!r}, expected [1, count]")


def warm_up(call: Call, calls: int) -> None:
    for _ in range(calls):
        call()


def latency_loop(call: Call, calls: int) -> LatencyResult:
    """calls/s over the whole loop and per-call latency percentiles (perf_counter_ns)."""
    clock = time.perf_counter_ns
    samples = [0] * calls
    start = clock()
    for index in range(calls):
        before = clock()
        call()
        samples[index] = clock() - before
    elapsed = clock() - start
    samples.sort()
    return LatencyResult(calls / (elapsed / 1e9), percentile(samples, 0.50) / 1e3, percentile(samples, 0.99) / 1e3)


def cpu_loop(call: Call, calls: int) -> CpuResult:
    """This process's user and system CPU time per call (getrusage), with no timing inside the loop."""
    usage_before = resource.getrusage(resource.RUSAGE_SELF)
    wall_before = time.perf_counter()
    for _ in range(calls):
        call()
    wall = time.perf_counter() - wall_before
    usage_after = resource.getrusage(resource.RUSAGE_SELF)
    return CpuResult(
        (usage_after.ru_utime - usage_before.ru_utime) / calls * 1e6,
        (usage_after.ru_stime - usage_before.ru_stime) / calls * 1e6,
        calls / wall,
    )


def threaded_calls_per_s(call: Call, threads: int, seconds: float, warmup_calls: int = 5) -> float:
    """Aggregate calls/s of `threads` threads calling `call` together for about `seconds`.

    Each thread warms up, then all start together at a barrier; the rate is all
    calls over the span from the first start to the last finish. Re-raises the
    first error a thread hit.
    """
    barrier = threading.Barrier(threads)
    counts = [0] * threads
    spans: list[tuple[float, float]] = [(0.0, 0.0)] * threads
    errors: list[BaseException] = []

    def worker(index: int) -> None:
        clock = time.perf_counter
        try:
            warm_up(call, warmup_calls)
            barrier.wait(timeout=60)
            start = clock()
            deadline = start + seconds
            done = 0
            while clock() < deadline:
                call()
                done += 1
            counts[index] = done
            spans[index] = (start, clock())
        except BaseException as error:  # noqa: BLE001 - re-raised by the caller below
            errors.append(error)
            barrier.abort()

    workers = [threading.Thread(target=worker, args=(index,), name=f"bench-{index}") for index in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    if errors:
        raise errors[0]
    elapsed = max(end for _, end in spans) - min(start for start, _ in spans)
    return sum(counts) / elapsed


def first_call_after_flush_us(call: Call, admin: redis.Redis) -> float:
    """Latency of one call made right after SCRIPT FLUSH, i.e. one that meets NOSCRIPT."""
    admin.script_flush()
    before = time.perf_counter_ns()
    call()
    return (time.perf_counter_ns() - before) / 1e3


def commands_sent(call: Call, admin: redis.Redis, commands: tuple[str, ...]) -> dict[str, int]:
    """How many of each command (INFO commandstats) the server saw during one call."""

    def counts() -> dict[str, int]:
        stats = admin.info("commandstats")
        return {name: int(stats.get(f"cmdstat_{name}", {}).get("calls", 0)) for name in commands}

    before = counts()
    call()
    after = counts()
    return {name: after[name] - before[name] for name in commands}


@dataclass(frozen=True)
class Floor:
    """The bare-hiredis program; each run is a fresh process that times itself."""

    binary: Path
    host: str
    port: int
    workload: Workload

    def run(self, calls: int, warmup: int) -> tuple[LatencyResult, float, str]:
        """(latency result, its CPU µs per call, hiredis version)."""
        w = self.workload
        printed = run_floor(self.binary, self.host, self.port, w.sha, calls, warmup, w.key, w.prefix, w.limit,
                            w.window_ms)
        result = LatencyResult(float(printed["calls_per_s"]), float(printed["p50_us"]), float(printed["p99_us"]))
        return result, float(printed["cpu_us_per_call"]), printed["hiredis"]
