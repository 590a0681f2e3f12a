"""Rate-limit checks (report section 6): vesk.Limiter against the `limits` library, and what each
check costs the server.

One call is one whole rate-limit check of one identity, allowed by every limit (the amounts are
never reached, so every check takes the same path):

- vesk `Limiter.hit` with one FixedWindow, three FixedWindow limits, one SlidingWindow, SlidingLog,
  TokenBucket and GCRA; and a Concurrency lease taken and given back (`with limiter.lease(...)`,
  two script runs per check);
- the `limits` library's strategies on the same rate strings (when it is installed), a policy of
  several limits being one `hit` per limit;
- `vesk.Client.run` of the bare fixed-window script (section 5a's call), measured again next to
  the checks so that every ratio pairs measurements of one condition block.

Around each measurement the server's statistics are reset (CONFIG RESETSTAT, after the warm-up)
and read back (INFO commandstats): the EVALSHA line's microseconds, which include the commands
the scripts call, divided by the checks made, is the server's own cost of a check. A busy machine
barely moves that figure, while the client-side calls/s move with the scheduler.

Run on its own (the section only, printed to standard output, no files written):

    .venv/bin/python bench/limiter_bench.py            # 9 rounds, idle, busy and pinned
    .venv/bin/python bench/limiter_bench.py --smoke    # one short round, idle only
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import sys
from collections import defaultdict
from collections.abc import Callable, Sequence
from contextlib import ExitStack
from dataclasses import dataclass, field
from operator import attrgetter
from pathlib import Path
from typing import Literal

BENCH_DIR = Path(__file__).resolve().parent
if __name__ == "__main__":
    sys.path.insert(0, str(BENCH_DIR))
    sys.path.insert(0, str(BENCH_DIR.parent / "tests"))

import redis  # noqa: E402

import vesk  # noqa: E402
from conditions import BUSY, IDLE, PINNED, condition  # noqa: E402
from contenders import (  # noqa: E402
    Call,
    LatencyResult,
    LimiterCall,
    LimiterWorkload,
    Workload,
    check_batch_reply,
    check_limiter_outcome,
    check_reply,
    latency_loop,
    limits_call,
    run_rounds,
    vesk_client_batch_call,
    vesk_client_call,
    vesk_headers_call,
    vesk_hit_many_call,
    vesk_lease_call,
    vesk_limiter_call,
    warm_up,
)
from formatting import figure as _figure, number as _number, table as _table, times as _times  # noqa: E402
from machine import importable_version  # noqa: E402
from stats import median, ratio  # noqa: E402

BARE = "client"  # vesk.Client.run of the bare fixed-window script
HIT_1 = "hit-1"  # Limiter.hit, one FixedWindow
HIT_3 = "hit-3"  # Limiter.hit, a policy of three FixedWindow limits
HIT_SLIDING = "hit-sliding"  # Limiter.hit, one SlidingWindow
HIT_LOG = "hit-log"  # Limiter.hit, one SlidingLog
HIT_BUCKET = "hit-bucket"  # Limiter.hit, one TokenBucket
HIT_GCRA = "hit-gcra"  # Limiter.hit, one GCRA
LEASE = "lease"  # Limiter.lease, one Concurrency limit: a hit and its release
LIMITS_1 = "limits-1"  # FixedWindowRateLimiter.hit, one limit
LIMITS_3 = "limits-3"  # FixedWindowRateLimiter.hit on each of the three limits in turn
LIMITS_SLIDING = "limits-sliding"  # SlidingWindowCounterRateLimiter.hit
LIMITS_MOVING = "limits-moving"  # MovingWindowRateLimiter.hit
HIT_HEADERS = "hit-headers"  # Limiter.hit, one FixedWindow, then the decision's headers
BARE_BATCH = "client-batch"  # vesk.Client.run_many of the bare fixed-window script, BATCH_SIZE calls
HIT_MANY = "hit-many"  # Limiter.hit_many, one FixedWindow, BATCH_SIZE identities
BATCH_SIZE = 64
# Checks made by one call of each contender (1 unless listed).
CHECKS_PER_CALL = {BARE_BATCH: BATCH_SIZE, HIT_MANY: BATCH_SIZE}
# Each vesk check next to the `limits` check it is compared with; the `limits` ones are left out when that
# library is not installed.
CONTENDERS = (BARE, HIT_1, LIMITS_1, HIT_HEADERS, HIT_3, LIMITS_3, HIT_SLIDING, LIMITS_SLIDING, HIT_LOG,
              LIMITS_MOVING, HIT_BUCKET, HIT_GCRA, LEASE, BARE_BATCH, HIT_MANY)
VESK_CHECKS = (HIT_1, HIT_HEADERS, HIT_3, HIT_SLIDING, HIT_LOG, HIT_BUCKET, HIT_GCRA, LEASE, HIT_MANY)
LABELS = {
    BARE: "vesk.Client.run, bare fixed-window script",
    HIT_1: "vesk Limiter.hit, FixedWindow",
    HIT_3: "vesk Limiter.hit, three FixedWindow limits",
    HIT_SLIDING: "vesk Limiter.hit, SlidingWindow",
    HIT_LOG: "vesk Limiter.hit, SlidingLog",
    HIT_BUCKET: "vesk Limiter.hit, TokenBucket",
    HIT_GCRA: "vesk Limiter.hit, GCRA",
    LEASE: "vesk Limiter.lease, Concurrency (hit + release)",
    HIT_HEADERS: "vesk Limiter.hit + Decision.headers(), FixedWindow",
    BARE_BATCH: f"vesk.Client.run_many, bare fixed-window script, {BATCH_SIZE} calls (µs per batch)",
    HIT_MANY: f"vesk Limiter.hit_many, FixedWindow, {BATCH_SIZE} identities (µs per batch)",
    LIMITS_1: "limits FixedWindowRateLimiter.hit",
    LIMITS_3: "limits FixedWindowRateLimiter.hit × 3 limits",
    LIMITS_SLIDING: "limits SlidingWindowCounterRateLimiter.hit",
    LIMITS_MOVING: "limits MovingWindowRateLimiter.hit",
}
# The vesk checks: the algorithm vesk.parse builds each one's limits with.
ALGORITHMS: dict[str, Literal["fixed", "sliding", "log", "bucket", "gcra"]] = {
    HIT_1: "fixed", HIT_3: "fixed", HIT_SLIDING: "sliding", HIT_LOG: "log", HIT_BUCKET: "bucket", HIT_GCRA: "gcra"}
# The condition the targets are judged in; every condition's figures are reported.
TARGET_CONDITION = BUSY
CONDITIONS = (IDLE, BUSY, PINNED)
HIT_VS_RUN_GOAL = 0.65
HIT_VS_LIMITS_GOAL = 2.5
POLICY_VS_LIMITS_GOAL = 4.0
SLIDING_VS_LIMITS_GOAL = 2.0
# hit + headers() takes at most 1.1 times a hit's time.
HEADERS_GOAL = 1 / 1.1
BATCH_GOAL = 0.6
# The server's time per FixedWindow check, at most this many times the bare script's.
SERVER_FIXED_VS_BARE_GOAL = 2.0


@dataclass(frozen=True)
class LimiterRatio:
    """calls/s of `numerator` over calls/s of `denominator`, with its goal if it has one."""

    key: str  # the name in the ratios line
    label: str
    numerator: str
    denominator: str
    goal: float | None = None


RATIOS = (
    LimiterRatio("hit1/run", "Limiter.hit, one limit, vs vesk.Client.run of the bare script", HIT_1, BARE,
                 HIT_VS_RUN_GOAL),
    LimiterRatio("hit1/limits", "Limiter.hit, one limit, vs limits FixedWindowRateLimiter.hit", HIT_1, LIMITS_1,
                 HIT_VS_LIMITS_GOAL),
    LimiterRatio("hit3/limits3", "Limiter.hit, three-limit policy, vs limits: three hit calls", HIT_3, LIMITS_3,
                 POLICY_VS_LIMITS_GOAL),
    LimiterRatio("sliding hit/limits", "Limiter.hit, one SlidingWindow, vs limits SlidingWindowCounterRateLimiter",
                 HIT_SLIDING, LIMITS_SLIDING, SLIDING_VS_LIMITS_GOAL),
    LimiterRatio("log hit/limits-moving", "Limiter.hit, one SlidingLog, vs limits MovingWindowRateLimiter",
                 HIT_LOG, LIMITS_MOVING, SLIDING_VS_LIMITS_GOAL),
    LimiterRatio("hit+headers/hit", "Limiter.hit + headers(), vs Limiter.hit alone", HIT_HEADERS, HIT_1, HEADERS_GOAL),
    LimiterRatio("hit_many/run_many", f"Limiter.hit_many of {BATCH_SIZE}, vs vesk.Client.run_many of the bare "
                 f"script, {BATCH_SIZE} calls", HIT_MANY, BARE_BATCH, BATCH_GOAL),
    LimiterRatio("hit3/hit1", "Limiter.hit, three-limit policy, vs one limit", HIT_3, HIT_1),
    LimiterRatio("limits3/limits1", "limits, three hit calls, vs one", LIMITS_3, LIMITS_1),
)
# Server µs per check of each vesk check over the bare script's per call: (name in the ratios line, contender).
SERVER_RATIOS = (("fixed", HIT_1), ("fixed3", HIT_3), ("sliding", HIT_SLIDING), ("log", HIT_LOG),
                 ("bucket", HIT_BUCKET), ("gcra", HIT_GCRA), ("lease", LEASE))


@dataclass(frozen=True)
class ServerCost:
    """What the server spent on one measurement's checks, from INFO commandstats."""

    us_per_check: float  # EVALSHA microseconds (the commands the scripts call included) per check
    scripts_per_check: float  # EVALSHA calls per check


@dataclass(frozen=True)
class LimiterSetup:
    """What the section's measurements ran with, for the report."""

    identity: str
    prefix: str
    rates: dict[str, str]  # contender -> the rate string its limits are made from (the lease's: its limit)
    limits_version: str | None  # None: `limits` is not installed and its checks were not measured
    redis_py_parser: str
    calls: int
    conditions: tuple[str, ...]


def _nested_lists() -> defaultdict:
    return defaultdict(lambda: defaultdict(list))


@dataclass
class LimiterResults:
    """condition -> contender -> one figure per round, in round order."""

    latency: dict[str, dict[str, list[LatencyResult]]] = field(default_factory=_nested_lists)
    server: dict[str, dict[str, list[ServerCost]]] = field(default_factory=_nested_lists)
    setup: LimiterSetup | None = None

    def median(self, condition_name: str, contender: str, attribute: str) -> float | None:
        return median(getattr(run, attribute) for run in self.latency[condition_name][contender])

    def ratio(self, condition_name: str, numerator: str, denominator: str) -> float | None:
        """Median over rounds of calls/s(numerator) / calls/s(denominator)."""
        return _paired(self.latency[condition_name], numerator, denominator, attrgetter("calls_per_s"))

    def server_median(self, condition_name: str, contender: str, attribute: str = "us_per_check") -> float | None:
        return median(getattr(cost, attribute) for cost in self.server[condition_name][contender])

    def server_ratio(self, condition_name: str, numerator: str, denominator: str = BARE) -> float | None:
        """Median over rounds of the server's µs per check (numerator) over µs per check (denominator)."""
        return _paired(self.server[condition_name], numerator, denominator, attrgetter("us_per_check"))


def _paired(runs: dict[str, list], numerator: str, denominator: str, value: Callable) -> float | None:
    return median(ratio(value(a), value(b)) for a, b in zip(runs.get(numerator, []), runs.get(denominator, [])))


def limiter_rates(workload: LimiterWorkload) -> dict[str, str]:
    """The rate string each contender's limits are made from."""
    return {HIT_1: workload.single, HIT_3: workload.policy, HIT_SLIDING: workload.sliding, HIT_LOG: workload.log,
            HIT_BUCKET: workload.single, HIT_GCRA: workload.single, LEASE: repr(workload.concurrency),
            LIMITS_1: workload.single, LIMITS_3: workload.policy, LIMITS_SLIDING: workload.sliding,
            LIMITS_MOVING: workload.log, HIT_HEADERS: workload.single, HIT_MANY: workload.single}


def server_cost(admin: redis.Redis, checks: int) -> ServerCost:
    """The EVALSHA line of INFO commandstats since the last CONFIG RESETSTAT, per check."""
    line = admin.info("commandstats").get("cmdstat_evalsha", {})
    return ServerCost(float(line.get("usec", 0)) / checks, float(line.get("calls", 0)) / checks)


class LimiterBench:
    """Section 6's contenders on one server; each round measures every contender once per condition."""

    def __init__(self, client: vesk.Client, bare_script: vesk.Script, workload: Workload, url: str,
                 admin: redis.Redis, server_pid: int, calls: int, warmup_calls: int, conditions: Sequence[str],
                 redis_py_parser: str, progress: Callable[[str], None],
                 limiter_workload: LimiterWorkload = LimiterWorkload()) -> None:
        self.admin = admin
        self.server_pid = server_pid
        self.calls = calls
        self.warmup_calls = warmup_calls
        self.progress = progress
        self._stack = ExitStack()
        self.bare = vesk_client_call(client, bare_script, workload)
        self.bare_batch = vesk_client_batch_call(client, bare_script, workload, BATCH_SIZE)
        self.checks = self._contenders(client, url, limiter_workload)
        self.contenders = tuple(name for name in CONTENDERS if name in (BARE, BARE_BATCH) or name in self.checks)
        self.conditions = tuple(conditions)
        self.results = LimiterResults(setup=LimiterSetup(
            identity=limiter_workload.identity, prefix=limiter_workload.prefix, rates=limiter_rates(limiter_workload),
            limits_version=importable_version("limits"), redis_py_parser=redis_py_parser, calls=calls,
            conditions=tuple(conditions)))

    def _contenders(self, client: vesk.Client, url: str, workload: LimiterWorkload) -> dict[str, LimiterCall]:
        """vesk.Limiter on the benchmark's client, and the `limits` strategies on one RedisStorage (when that library
        is installed), all checking the limits of limiter_rates(workload) for the same identity."""
        limiter = vesk.Limiter(client, prefix=workload.prefix)
        rates = limiter_rates(workload)
        checks = {name: vesk_limiter_call(limiter, workload.identity, vesk.parse(rates[name], algorithm))
                  for name, algorithm in ALGORITHMS.items()}
        checks[LEASE] = vesk_lease_call(limiter, workload.identity, workload.concurrency)
        fixed = vesk.parse(rates[HIT_1], "fixed")
        checks[HIT_HEADERS] = vesk_headers_call(limiter, workload.identity, fixed)
        checks[HIT_MANY] = vesk_hit_many_call(limiter, [f"{workload.identity}-{i}" for i in range(BATCH_SIZE)], fixed)
        if importable_version("limits") is None:
            return checks
        import limits.storage
        import limits.strategies

        storage = limits.storage.RedisStorage(url)
        self._stack.callback(storage.get_connection().close)
        strategies = {
            LIMITS_1: limits.strategies.FixedWindowRateLimiter(storage),
            LIMITS_3: limits.strategies.FixedWindowRateLimiter(storage),
            LIMITS_SLIDING: limits.strategies.SlidingWindowCounterRateLimiter(storage),
            LIMITS_MOVING: limits.strategies.MovingWindowRateLimiter(storage),
        }
        checks |= {name: limits_call(strategy, workload.identity, limits.parse_many(rates[name]))
                   for name, strategy in strategies.items()}
        return checks

    def close(self) -> None:
        self._stack.close()

    def check(self) -> None:
        """Every contender answers as a measurement needs: the bare script {1, count}, every check allowed."""
        check_reply(BARE, self.bare())
        check_batch_reply(BARE_BATCH, self.bare_batch(), BATCH_SIZE)
        for name, checker in self.checks.items():
            check_limiter_outcome(name, checker, checker.call())

    def round(self, round_index: int) -> None:
        for condition_name in _rotated(self.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for contender in _rotated(self.contenders, round_index):
                    result, cost = self.measure(contender)
                    self.results.latency[condition_name][contender].append(result)
                    self.results.server[condition_name][contender].append(cost)
                    self.progress(f"  limiter {condition_name:4} {contender:14} {result.calls_per_s:9.0f} calls/s "
                                  f"p50 {result.p50_us:7.1f} µs p99 {result.p99_us:7.1f} µs "
                                  f"server {cost.us_per_check:6.2f} µs/check")

    def measure(self, contender: str) -> tuple[LatencyResult, ServerCost]:
        """One latency loop between a reset and a read of the server's statistics; the check made right after it
        must still be allowed by every limit."""
        call = {BARE: self.bare, BARE_BATCH: self.bare_batch}.get(contender) or self.checks[contender].call
        calls = max(1, self.calls // CHECKS_PER_CALL.get(contender, 1))
        warm_up(call, max(1, self.warmup_calls // CHECKS_PER_CALL.get(contender, 1)))
        self.admin.config_resetstat()
        result = latency_loop(call, calls)
        if contender in CHECKS_PER_CALL:
            # checks/s; the latencies stay those of a whole batch
            result = dataclasses.replace(result, calls_per_s=result.calls_per_s * CHECKS_PER_CALL[contender])
        cost = server_cost(self.admin, calls * CHECKS_PER_CALL.get(contender, 1))
        if contender == BARE:
            check_reply(contender, call())
        elif contender == BARE_BATCH:
            check_batch_reply(contender, call(), BATCH_SIZE)
        else:
            check_limiter_outcome(contender, self.checks[contender], call())
        return result, cost


def _rotated(items: Sequence, by: int) -> list:
    shift = by % len(items)
    return list(items[shift:]) + list(items[:shift])


def _by_condition(figure: Callable[[str], float | None]) -> str:
    return " ".join(f"{name}={_figure(figure(name))}" for name in CONDITIONS)


def limiter_ratios(results: LimiterResults) -> str:
    """Every ratio of the section, in every condition, goals or not: calls/s, then the server's µs per check."""
    parts = [f"limiter {r.key} " + _by_condition(lambda c, r=r: results.ratio(c, r.numerator, r.denominator))
             for r in RATIOS]
    parts += [f"limiter server {name}/bare " + _by_condition(lambda c, n=contender: results.server_ratio(c, n))
              for name, contender in SERVER_RATIOS]
    return " | ".join(parts)


@dataclass(frozen=True)
class Goal:
    label: str
    value: float | None
    threshold: float
    at_least: bool


def limiter_goals(results: LimiterResults) -> list[Goal]:
    """The section's targets, judged in TARGET_CONDITION."""
    where = TARGET_CONDITION
    goals = [Goal(f"{r.label} (checks/s), {where}", results.ratio(where, r.numerator, r.denominator), r.goal, True)
             for r in RATIOS if r.goal is not None]
    goals.append(Goal(f"server µs per FixedWindow check vs the bare fixed-window script, {where}",
                      results.server_ratio(where, HIT_1), SERVER_FIXED_VS_BARE_GOAL, False))
    return goals


def _goal(value: float | None, threshold: float, at_least: bool, condition_name: str) -> str:
    goal = f"{'≥' if at_least else '≤'} {threshold:.2f}×"
    if condition_name != TARGET_CONDITION:
        return f"{goal} (judged in {TARGET_CONDITION})"
    if value is None:
        return f"{goal}: not measured"
    met = value >= threshold if at_least else value <= threshold
    return f"{goal}: {'met' if met else 'MISSED'}"


def report_section(results: LimiterResults) -> list[str]:
    setup = results.setup
    assert setup is not None
    rates = setup.rates
    lines = [
        "## 6. Rate-limit checks: vesk.Limiter against limits",
        "",
        f"One call is one whole rate-limit check of identity `\"{setup.identity}\"`, allowed by every limit (the "
        "amounts are never reached). **vesk Limiter.hit**: "
        f"`Limiter(client, prefix=\"{setup.prefix}\").hit(identity, *limits)` on the vesk.Client of section 5, one "
        "EVALSHA of the policy's script per check whatever the number of limits, the limits made by "
        "`vesk.parse(rates, algorithm)`; the Concurrency check is a lease taken and given back "
        "(`with limiter.lease(identity, limit)`: two script runs). **limits**: the `limits` library's strategies on "
        f"`limits.storage.RedisStorage(\"redis://host:port\")` (limits {setup.limits_version or 'not installed'}; "
        f"redis-py underneath, {setup.redis_py_parser}) with the items of `limits.parse_many(rates)`, "
        "`strategy.hit(item, identity)`; a policy of several limits is one `hit` per limit in turn, stopping at the "
        "first refusal, as `limits` users check several limits (one round trip each). The rate strings:",
        "",
    ]
    lines += [f"- {LABELS[name]}: `{rates[name]}`" for name in CONTENDERS if name in rates]
    lines += [
        "",
        *([] if setup.limits_version is not None else [
            "_limits not installed: its checks were not measured, and every ratio to them is n/a._", ""]),
        f"Every measurement is one latency loop of {setup.calls} checks as in section 1, and the check made right "
        "after it must still be allowed by every limit. In each condition block the bare `vesk.Client.run` of the "
        "fixed-window script (section 5a's call) is measured again next to the checks, in the same rotating order, "
        "so that every ratio pairs measurements of one block. **server µs per check**: the server's statistics are "
        "reset (CONFIG RESETSTAT) after the warm-up and read (INFO commandstats) after the loop; the EVALSHA "
        "microseconds, which include the commands the scripts call, over the checks made (`limits` runs scripts "
        "too: one per `hit`). This figure is the server's own work, which a busy machine barely moves. Targets are "
        f"judged in the {TARGET_CONDITION} condition; every condition's figures are shown.",
        "",
    ]
    for letter, condition_name in zip("abc", CONDITIONS):
        lines += [f"### 6{letter}. Condition: {condition_name}", ""]
        if condition_name not in setup.conditions:
            lines += ["_Not measured in this run (--smoke measures the idle condition only)._", ""]
            continue
        rows = []
        for contender in CONTENDERS:
            seen = [run.calls_per_s for run in results.latency[condition_name][contender]]
            rows.append((
                LABELS[contender],
                _number(results.median(condition_name, contender, "calls_per_s"), 0),
                f"{min(seen):,.0f} – {max(seen):,.0f}" if seen else "n/a",
                _number(results.median(condition_name, contender, "p50_us")),
                _number(results.median(condition_name, contender, "p99_us")),
                _times(results.ratio(condition_name, contender, BARE)),
                _number(results.server_median(condition_name, contender), 2),
                _number(results.server_median(condition_name, contender, "scripts_per_check"), 0),
                _times(results.server_ratio(condition_name, contender)),
            ))
        lines += _table(("contender", "checks/s", "checks/s range over rounds", "p50 µs", "p99 µs",
                         "vs vesk.Client.run", "server µs per check", "EVALSHA per check",
                         "server vs bare script"), rows)
        lines.append("")
    lines += ["### 6d. Ratios", "",
              "Median of the per-round ratios: of checks/s, then of the server's µs per check over the bare "
              f"script's (the FixedWindow check's target: at most {SERVER_FIXED_VS_BARE_GOAL:g}×).", ""]
    ratio_rows: list[tuple[str, ...]] = []
    for r in RATIOS:
        for condition_name in setup.conditions:
            value = results.ratio(condition_name, r.numerator, r.denominator)
            ratio_rows.append((r.label, condition_name, _times(value),
                               "" if r.goal is None else _goal(value, r.goal, True, condition_name)))
    for _, contender in SERVER_RATIOS:
        for condition_name in setup.conditions:
            value = results.server_ratio(condition_name, contender)
            goal = _goal(value, SERVER_FIXED_VS_BARE_GOAL, False, condition_name) if contender == HIT_1 else ""
            ratio_rows.append((f"server µs per check: {LABELS[contender]}, vs the bare script", condition_name,
                               _times(value), goal))
    lines += _table(("ratio", "condition", "measured", "target"), ratio_rows)
    lines.append("")
    return lines


def per_round_rows(results: LimiterResults) -> list[tuple[str, ...]]:
    """Rows for the per-round table: calls/s and the server's µs per check of every contender."""
    rows = []
    for condition_name, by_contender in results.latency.items():
        for contender in CONTENDERS:
            if by_contender.get(contender):
                rows.append((f"{condition_name} limiter {contender} calls/s",
                             *(_number(run.calls_per_s, 0) for run in by_contender[contender])))
                rows.append((f"{condition_name} limiter {contender} server µs/check",
                             *(_number(cost.us_per_check, 2) for cost in results.server[condition_name][contender])))
    return rows


def main(argv: list[str] | None = None) -> int:
    from support.redis_server import RedisServer

    parser = argparse.ArgumentParser(description="Section 6 of the benchmark (rate-limit checks) on its own.")
    parser.add_argument("--smoke", action="store_true", help="one short round, idle only")
    parser.add_argument("--rounds", type=int, help="rounds (default 9; smoke 1)")
    parser.add_argument("--calls", type=int, help="timed checks per contender per round (default 10000; smoke 300)")
    parser.add_argument("--conditions", help="comma-separated conditions (default idle,busy,pinned; smoke idle)")
    args = parser.parse_args(argv)
    rounds = args.rounds if args.rounds is not None else (1 if args.smoke else 9)
    calls = args.calls if args.calls is not None else (300 if args.smoke else 10_000)
    conditions = tuple(args.conditions.split(",")) if args.conditions else ((IDLE,) if args.smoke else CONDITIONS)
    if rounds < 1 or calls < 1 or not set(conditions) <= set(CONDITIONS):
        parser.error(f"--rounds and --calls must be at least 1, --conditions among {', '.join(CONDITIONS)}")
    script = (BENCH_DIR.parent / "examples" / "fixed_window.lua").read_text(encoding="utf-8")
    workload = Workload(script=script, sha=hashlib.sha1(script.encode()).hexdigest())
    parser_name = ("hiredis parser" if importable_version("hiredis") is not None
                   else "pure-Python parser (hiredis parser not installed)")
    with ExitStack() as stack:
        server = stack.enter_context(RedisServer())
        admin = stack.enter_context(server.client())
        client = stack.enter_context(vesk.Client(server.host, server.port, max_connections=5, socket_timeout=5.0,
                                                 key_prefix=workload.prefix))
        assert server.pid is not None
        bench = LimiterBench(client, vesk.Script(script), workload, f"redis://{server.host}:{server.port}", admin,
                             server.pid, calls, min(200, max(10, calls // 10)), conditions, parser_name,
                             lambda message: print(message, file=sys.stderr, flush=True))
        run_rounds(bench, rounds)
    print("\n".join(report_section(bench.results)))
    for goal in limiter_goals(bench.results):
        verdict = "not measured" if goal.value is None else (
            "met" if (goal.value >= goal.threshold if goal.at_least else goal.value <= goal.threshold) else "MISSED")
        print(f"target {goal.label} {'≥' if goal.at_least else '≤'} {goal.threshold:.2f}: {verdict}"
              + ("" if goal.value is None else f" ({goal.value:.2f})"))
    print(limiter_ratios(bench.results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
