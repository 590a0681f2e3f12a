"""The clients under comparison and the measurement loops run on them.

Every client contender runs the same fixed-window script with the same key,
prefix and arguments, and hashes the key on every call as a rate limiter would.
Batch contenders run the script once per key of a batch (distinct keys, the same
arguments) and hash every key of every batch. Limiter contenders make one whole
rate-limit check per call: vesk.Limiter.hit with a policy of limits, or the
`limits` library's hit once per limit, the way its users check several limits.
The loops here are single-purpose: the latency loop times each call, the CPU
loop times nothing (so its clock reads do not count as client work), the
threaded loop counts calls until a deadline, the batch loop times each batch.
"""

from __future__ import annotations

import hashlib
import resource
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Protocol

import redis
import vesk

from native import BenchError, run_floor
from stats import percentile

if TYPE_CHECKING:  # the `limits` library is optional: its contenders are left out when it is not installed
    import limits
    import limits.strategies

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
    # Batches of N use the keys f"{batch_key}:0" .. f"{batch_key}:{N - 1}".
    batch_key: str = "bench:batch"

    def batch_keys(self, size: int) -> list[str]:
        return [f"{self.batch_key}:{index}" for index in range(size)]

    def hashed(self, key: str) -> str:
        """The name the server sees for `key`: prefix + SHA-256 hex, as every contender computes it."""
        return self.prefix + hashlib.sha256(key.encode()).hexdigest()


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


def vesk_client_call(client: vesk.Client, script: vesk.Script, workload: Workload) -> Call:
    """vesk.Client.run as an application calls it: the raw key, hashed by the client (key_prefix given to it)."""
    keys = [workload.key]
    args = [workload.limit, workload.window_ms]
    run = client.run

    def call() -> object:
        return run(script, keys, args)

    return call


def vesk_client_batch_call(client: vesk.Client, script: vesk.Script, workload: Workload, size: int) -> Call:
    """vesk.Client.run_many over `size` (keys, args) calls, one distinct raw key each; pipelined by the client."""
    args = [workload.limit, workload.window_ms]
    calls = [([key], args) for key in workload.batch_keys(size)]
    run_many = client.run_many

    def call() -> object:
        return run_many(script, calls)

    return call


def redis_py_pipeline_call(client: redis.Redis, workload: Workload, size: int) -> Call:
    """A redis-py pipeline(transaction=False) per batch with one EVALSHA per key, each key hashed by hashlib."""
    keys = workload.batch_keys(size)
    sha, limit, window_ms = workload.sha, workload.limit, workload.window_ms
    prefix, sha256, pipeline = workload.prefix, hashlib.sha256, client.pipeline

    def call() -> object:
        pipe = pipeline(transaction=False)
        for key in keys:
            pipe.evalsha(sha, 1, prefix + sha256(key.encode()).hexdigest(), limit, window_ms)
        return pipe.execute()

    return call


def redis_py_call(client: redis.Redis, workload: Workload) -> Call:
    """redis-py's Script object (EVALSHA, loading the script on NOSCRIPT) with hashlib for the key."""
    script = client.register_script(workload.script)
    args = [workload.limit, workload.window_ms]
    key, prefix, sha256 = workload.key, workload.prefix, hashlib.sha256

    def call() -> object:
        return script(keys=[prefix + sha256(key.encode()).hexdigest()], args=args)

    return call


@dataclass(frozen=True)
class LimiterWorkload:
    """The limits checked by the limiter contenders: each one so generous that every check is allowed and takes
    the same path, however many calls a run makes. vesk and `limits` get the same amounts and periods."""

    identity: str = "user:42"
    prefix: str = "bench:"
    # One fixed window.
    single: str = "1000000000/minute"
    # Three fixed windows, checked as one policy (vesk) or one hit each (`limits`).
    policy: str = "1000000000/second; 1000000000/minute; 1000000000/hour"
    # One sliding-window counter.
    sliding: str = "1000000000/minute"
    # One log of every admitted hit (vesk.SlidingLog, limits' moving window). A short window keeps the log
    # small: entries older than it are dropped, and no run reaches a million checks per second.
    log: str = "1000000/second"
    # The lease block's limit: as many in flight as never happen.
    concurrency: vesk.Concurrency = vesk.Concurrency(1_000_000_000, 60)


@dataclass(frozen=True)
class LimiterCall:
    """One limiter contender: `call` makes one check and returns its outcome, `allowed` tells whether that
    outcome admitted the request under every limit checked."""

    call: Call
    allowed: Callable[[object], bool]


def _vesk_allowed(policy_size: int) -> Callable[[object], bool]:
    def allowed(decision: object) -> bool:
        return (isinstance(decision, vesk.Decision) and decision.allowed and decision.fallback is None
                and len(decision.states) == policy_size and all(state.allowed for state in decision.states))

    return allowed


def vesk_limiter_call(limiter: vesk.Limiter, identity: str, policy: list[vesk.Limit]) -> LimiterCall:
    """limiter.hit(identity, *policy): one script run that checks and charges every limit of the policy."""
    hit = limiter.hit
    policy_tuple = tuple(policy)

    def call() -> object:
        return hit(identity, *policy_tuple)

    return LimiterCall(call, _vesk_allowed(len(policy_tuple)))


def vesk_headers_call(limiter: vesk.Limiter, identity: str, policy: list[vesk.Limit]) -> LimiterCall:
    """limiter.hit(identity, *policy) and the decision's headers, as a web middleware makes both."""
    hit = limiter.hit
    policy_tuple = tuple(policy)

    def call() -> object:
        decision = hit(identity, *policy_tuple)
        decision.headers()
        return decision

    return LimiterCall(call, _vesk_allowed(len(policy_tuple)))


def vesk_hit_many_call(limiter: vesk.Limiter, identities: list[str], policy: list[vesk.Limit]) -> LimiterCall:
    """limiter.hit_many over one check per identity: one pipelined round trip for all."""
    hit_many = limiter.hit_many
    items = [(identity, 1) for identity in identities]
    policy_tuple = tuple(policy)
    each = _vesk_allowed(len(policy_tuple))

    def call() -> object:
        return hit_many(items, *policy_tuple)

    def allowed(decisions: object) -> bool:
        return isinstance(decisions, list) and len(decisions) == len(items) and all(map(each, decisions))

    return LimiterCall(call, allowed)


def vesk_lease_call(limiter: vesk.Limiter, identity: str, limit: vesk.Concurrency) -> LimiterCall:
    """`with limiter.lease(identity, limit)`: a hit that takes a lease and, on leaving the block, its release
    (two script runs). The outcome is the hit's decision."""
    lease = limiter.lease

    def call() -> object:
        with lease(identity, limit) as decision:
            return decision

    return LimiterCall(call, _vesk_allowed(1))


def limits_call(strategy: limits.strategies.RateLimiter, identity: str,
                items: list[limits.RateLimitItem]) -> LimiterCall:
    """strategy.hit(item, identity) for each item in turn, stopping at the first refusal: a `limits` user's
    check of a policy of several limits (one round trip per limit). True when every hit was allowed."""
    hit = strategy.hit
    if len(items) == 1:
        (only,) = items

        def call() -> object:
            return hit(only, identity)
    else:
        items_tuple = tuple(items)

        def call() -> object:
            for item in items_tuple:
                if not hit(item, identity):
                    return False
            return True

    return LimiterCall(call, lambda outcome: outcome is True)


def check_limiter_outcome(name: str, contender: LimiterCall, outcome: object) -> None:
    """Raises BenchError unless a limiter contender's outcome admitted the request under every limit."""
    if not contender.allowed(outcome):
        raise BenchError(f"{name} returned {outcome!r}, expected a check allowed by every limit")


def check_reply(name: str, reply: object) -> None:
    """Raises BenchError if a contender's reply is not {1, count}: a benchmark of wrong answers is worthless."""
    if not (isinstance(reply, list) and len(reply) == 2 and reply[0] == 1 and int(reply[1]) >= 1):
        raise BenchError(f"{name} returned {reply!r}, expected [1, count]")


def check_batch_reply(name: str, reply: object, size: int) -> None:
    """Raises BenchError unless a batch contender's reply is `size` replies of {1, count}."""
    if not (isinstance(reply, list) and len(reply) == size):
        raise BenchError(f"{name} returned {reply!r}, expected {size} replies")
    for item in reply:
        check_reply(name, item)


def seed_counters(admin: redis.Redis, keys: list[str]) -> None:
    """Sets each (hashed) counter to 1 with no expiry.

    Later calls then never take the script's first-hit PEXPIRE path, and no counter can expire mid-measurement,
    so `check_counters` can account for every call.
    """
    admin.mset({key: 1 for key in keys})  # MSET, like SET, also drops any expiry


def check_counters(name: str, admin: redis.Redis, keys: list[str], calls_per_key: int) -> None:
    """Raises BenchError unless every counter seeded by `seed_counters` counted exactly `calls_per_key` calls.

    This catches any call that failed without raising, e.g. an item of a batch that came back as an error.
    """
    values = admin.mget(keys)
    wrong = [(key, value) for key, value in zip(keys, values) if value is None or int(value) != 1 + calls_per_key]
    if wrong:
        raise BenchError(f"{name}: {len(wrong)} counter(s) did not count {calls_per_key} calls, e.g. {wrong[0]!r}")


class Section(Protocol):
    """A benchmark section's runner, as its file's own main runs it."""

    def check(self) -> None: ...
    def round(self, round_index: int) -> None: ...
    def close(self) -> None: ...


def run_rounds(section: Section, rounds: int) -> None:
    """A section run on its own: checked, `rounds` rounds (progress on standard error), checked again, and
    closed however that ends."""
    try:
        section.check()
        for round_index in range(rounds):
            print(f"round {round_index + 1}/{rounds}", file=sys.stderr, flush=True)
            section.round(round_index)
        section.check()
    finally:
        section.close()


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


def batch_loop(call: Call, batches: int, size: int) -> LatencyResult:
    """Script runs per second over the whole loop (`size` runs per batch) and per-batch latency percentiles."""
    result = latency_loop(call, batches)
    return LatencyResult(result.calls_per_s * size, result.p50_us, result.p99_us)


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

    def run_batch(self, batches: int, warmup: int, size: int) -> LatencyResult:
        """`batches` pipelined batches of `size` calls on Workload.batch_keys(size), after `warmup` batches:
        script runs per second, and per-batch latency percentiles."""
        w = self.workload
        printed = run_floor(self.binary, self.host, self.port, w.sha, batches, warmup, w.batch_key, w.prefix,
                            w.limit, w.window_ms, batch=size)
        return LatencyResult(float(printed["calls_per_s"]), float(printed["p50_us"]), float(printed["p99_us"]))
