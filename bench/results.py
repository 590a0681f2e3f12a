"""Per-round measurements and the figures derived from them.

Every list holds one entry per round, in round order, so figures measured in
the same round can be paired. Ratios are the median of the per-round ratios:
both sides of a pair ran minutes apart at most, so slow drift of the machine
cancels out of each pair.
"""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from operator import attrgetter
from typing import Any

from async_bench import ASYNC_CONDITIONS, AsyncResults, asyncio_goals, asyncio_ratios
from cluster_bench import MEASUREMENTS as CLUSTER_MEASUREMENTS, ClusterResults, cluster_ratios
from tls_bench import TlsResults, tls_goals, tls_ratios
from limiter_bench import LimiterResults, limiter_goals, limiter_ratios
from formatting import figure as _figure
from conditions import BUSY, IDLE, PINNED
from contenders import CpuResult, LatencyResult
from stats import median, ratio

VESK = "vesk"  # _vesk_core.RedisClient.eval_script
CLIENT = "client"  # vesk.Client.run, and vesk.Client.run_many in batches
FLOOR = "floor"  # bare hiredis; pipelined in batches
REDIS_PY = "redis-py"  # a registered Script; pipeline(transaction=False) in batches

BATCH_SIZES = (1, 16, 64)
# The condition the targets are judged in; every condition's figures are reported.
TARGET_CONDITION = BUSY
CLIENT_VS_FLOOR_GOAL = 0.85
BATCH_TARGET_SIZE = 64
BATCH_VS_FLOOR_GOAL = 0.75
BATCH_VS_PIPELINE_GOAL = 3.0
FIRST_CALL_AFTER_FLUSH_GOAL_MS = 2.0


def _nested_lists() -> defaultdict:
    return defaultdict(lambda: defaultdict(list))


def _nested_nested_lists() -> defaultdict:
    return defaultdict(_nested_lists)


def _paired_ratio(numerators: Sequence, denominators: Sequence, value: Callable[[Any], float] = float) -> float | None:
    """Median over rounds of value(numerator) / value(denominator), each pair from the same round."""
    return median(ratio(value(a), value(b)) for a, b in zip(numerators, denominators))


@dataclass
class Results:
    single: dict[str, dict[str, list[LatencyResult]]] = field(default_factory=_nested_lists)  # condition, contender
    floor_cpu_us: dict[str, list[float]] = field(default_factory=lambda: defaultdict(list))  # condition
    cpu: dict[str, dict[str, list[CpuResult]]] = field(default_factory=_nested_lists)  # condition, contender
    scaling: dict[str, dict[int, list[float]]] = field(default_factory=_nested_lists)  # contender, threads
    noscript_us: dict[str, list[float]] = field(default_factory=lambda: defaultdict(list))
    noscript_commands: dict[str, dict[str, int]] = field(default_factory=dict)
    # condition, contender, batch size; calls_per_s counts script runs, the percentiles are per batch
    batches: dict[str, dict[str, dict[int, list[LatencyResult]]]] = field(default_factory=_nested_nested_lists)
    hiredis_c_version: str = "unknown"
    limiter_results: LimiterResults = field(default_factory=LimiterResults)  # section 6
    asyncio_results: AsyncResults = field(default_factory=AsyncResults)  # section 7
    cluster_results: ClusterResults = field(default_factory=ClusterResults)  # section 8
    tls_results: TlsResults = field(default_factory=TlsResults)  # section 9

    # -- derived figures ---------------------------------------------------

    def single_median(self, condition: str, contender: str, attribute: str) -> float | None:
        return median(getattr(result, attribute) for result in self.single.get(condition, {}).get(contender, []))

    def single_ratio(self, condition: str, numerator: str, denominator: str) -> float | None:
        """calls/s(numerator) / calls/s(denominator)."""
        runs = self.single.get(condition, {})
        return _paired_ratio(runs.get(numerator, []), runs.get(denominator, []), attrgetter("calls_per_s"))

    def batch_median(self, condition: str, contender: str, size: int, attribute: str) -> float | None:
        runs = self.batches.get(condition, {}).get(contender, {}).get(size, [])
        return median(getattr(result, attribute) for result in runs)

    def batch_ratio(self, condition: str, size: int, numerator: str, denominator: str) -> float | None:
        """Script runs per second (numerator) / script runs per second (denominator), batches of `size`."""
        runs = self.batches.get(condition, {})
        return _paired_ratio(runs.get(numerator, {}).get(size, []), runs.get(denominator, {}).get(size, []),
                             attrgetter("calls_per_s"))

    def noscript_median_ms(self, contender: str) -> float | None:
        first = median(self.noscript_us.get(contender, []))
        return None if first is None else first / 1e3

    def cpu_median(self, condition: str, contender: str, attribute: str) -> float | None:
        return median(getattr(result, attribute) for result in self.cpu.get(condition, {}).get(contender, []))

    def cpu_ratio(self, condition: str, numerator: str, denominator: str) -> float | None:
        """CPU per call(numerator) / CPU per call(denominator)."""
        runs = self.cpu.get(condition, {})
        return _paired_ratio(runs.get(numerator, []), runs.get(denominator, []), attrgetter("total_us_per_call"))

    def scaling_median(self, contender: str, threads: int) -> float | None:
        return median(self.scaling.get(contender, {}).get(threads, []))

    def speedup(self, contender: str, threads: int) -> float | None:
        """calls/s at `threads` over calls/s at 1 thread."""
        by_threads = self.scaling.get(contender, {})
        return _paired_ratio(by_threads.get(threads, []), by_threads.get(1, []))

    def scaling_ratio(self, threads: int, numerator: str, denominator: str) -> float | None:
        return _paired_ratio(
            self.scaling.get(numerator, {}).get(threads, []), self.scaling.get(denominator, {}).get(threads, [])
        )


@dataclass(frozen=True)
class Target:
    label: str
    value: float | None
    threshold: float
    at_least: bool  # False: the value must be at most the threshold
    unit: str = ""  # printed after the threshold, e.g. " ms"

    @property
    def met(self) -> bool | None:
        if self.value is None:
            return None
        return self.value >= self.threshold if self.at_least else self.value <= self.threshold

    def describe_goal(self) -> str:
        return f"{'≥' if self.at_least else '≤'} {self.threshold:.2f}{self.unit}"

    def verdict(self) -> str:
        return {True: "met", False: "MISSED", None: "not measured"}[self.met]


def targets(results: Results) -> list[Target]:
    return [
        Target("eval_script calls/s vs C floor, idle", results.single_ratio(IDLE, VESK, FLOOR), 0.9, True),
        Target("eval_script calls/s vs C floor, busy", results.single_ratio(BUSY, VESK, FLOOR), 0.8, True),
        Target("eval_script calls/s vs redis-py, busy", results.single_ratio(BUSY, VESK, REDIS_PY), 2.0, True),
        Target("eval_script CPU per call vs redis-py, idle", results.cpu_ratio(IDLE, VESK, REDIS_PY), 1 / 3, False),
        Target("eval_script speed-up, 4 threads through the proxy", results.speedup(VESK, 4), 3.5, True),
        Target("eval_script speed-up, 8 threads through the proxy", results.speedup(VESK, 8), 4.5, True),
        *client_targets(results),
        *limiter_targets(results),
        *asyncio_targets(results),
        *cluster_targets(results),
        *tls_targets(results),
    ]


def tls_targets(results: Results) -> list[Target]:
    """The TLS targets (section 9): vesk over TLS against redis-py over TLS, busy."""
    return [Target(label, value, goal, True) for label, value, goal in tls_goals(results.tls_results)]


# vesk on a 3-primary cluster against redis-py's RedisCluster, busy, for each measurement.
CLUSTER_VS_REDIS_PY_GOAL = 3.0


def cluster_targets(results: Results) -> list[Target]:
    """The cluster targets (section 8): vesk against redis-py's RedisCluster, busy."""
    return [
        Target(f"cluster {measurement} calls/s vs redis-py RedisCluster, {BUSY}",
               results.cluster_results.ratio(BUSY, measurement), CLUSTER_VS_REDIS_PY_GOAL, True)
        for measurement in CLUSTER_MEASUREMENTS
    ]


def client_targets(results: Results) -> list[Target]:
    """The vesk.Client targets, judged in TARGET_CONDITION (figures of every condition are reported)."""
    where, size = TARGET_CONDITION, BATCH_TARGET_SIZE
    return [
        Target(f"vesk.Client.run calls/s vs C floor, {where}", results.single_ratio(where, CLIENT, FLOOR),
               CLIENT_VS_FLOOR_GOAL, True),
        Target(f"vesk.Client.run_many batch of {size} calls/s vs C batch floor, {where}",
               results.batch_ratio(where, size, CLIENT, FLOOR), BATCH_VS_FLOOR_GOAL, True),
        Target(f"vesk.Client.run_many batch of {size} calls/s vs redis-py pipeline, {where}",
               results.batch_ratio(where, size, CLIENT, REDIS_PY), BATCH_VS_PIPELINE_GOAL, True),
        Target("vesk.Client.run first call after SCRIPT FLUSH", results.noscript_median_ms(CLIENT),
               FIRST_CALL_AFTER_FLUSH_GOAL_MS, False, " ms"),
    ]


def limiter_targets(results: Results) -> list[Target]:
    """The rate-limit check targets (section 6), judged in its target condition."""
    return [Target(goal.label, goal.value, goal.threshold, goal.at_least)
            for goal in limiter_goals(results.limiter_results)]


def ratios_line(results: Results) -> str:
    return (
        f"ratios: vesk/floor idle={_figure(results.single_ratio(IDLE, VESK, FLOOR))}"
        f" busy={_figure(results.single_ratio(BUSY, VESK, FLOOR))}"
        f" pinned={_figure(results.single_ratio(PINNED, VESK, FLOOR))}"
        f" | vesk/redis-py idle={_figure(results.single_ratio(IDLE, VESK, REDIS_PY))}"
        f" busy={_figure(results.single_ratio(BUSY, VESK, REDIS_PY))}"
        f" | cpu vesk/redis-py={_figure(results.cpu_ratio(IDLE, VESK, REDIS_PY))}"
        f" pinned={_figure(results.cpu_ratio(PINNED, VESK, REDIS_PY))}"
        f" | scaling 4t={_figure(results.speedup(VESK, 4), 'x')} 8t={_figure(results.speedup(VESK, 8), 'x')}"
        f" | {client_ratios(results)}"
        f" | {limiter_ratios(results.limiter_results)}"
        f" | {asyncio_ratios(results.asyncio_results)}"
        f" | {cluster_ratios(results.cluster_results)}"
        f" | {tls_ratios(results.tls_results)}"
    )


def _by_condition(figure: Callable[[str], float | None]) -> str:
    return " ".join(f"{condition}={_figure(figure(condition))}" for condition in (IDLE, BUSY, PINNED))


def client_ratios(results: Results) -> str:
    """Every vesk.Client ratio, in every condition, and its first call after SCRIPT FLUSH."""
    parts = [
        f"client/floor {_by_condition(lambda c: results.single_ratio(c, CLIENT, FLOOR))}",
        f"client/eval_script {_by_condition(lambda c: results.single_ratio(c, CLIENT, VESK))}",
        f"client/redis-py {_by_condition(lambda c: results.single_ratio(c, CLIENT, REDIS_PY))}",
    ]
    for size in BATCH_SIZES:
        parts.append(
            f"batch{size} client/floor {_by_condition(lambda c: results.batch_ratio(c, size, CLIENT, FLOOR))}"
            f" client/pipeline {_by_condition(lambda c: results.batch_ratio(c, size, CLIENT, REDIS_PY))}"
        )
    parts.append(f"client after flush={_figure(results.noscript_median_ms(CLIENT), 'ms')}")
    return " | ".join(parts)


def asyncio_targets(results: Results) -> list[Target]:
    """The asyncio targets (section 7), judged in each of its conditions."""
    return [
        Target(goal.label, goal.value, goal.threshold, goal.at_least, "" if goal.unit == "×" else goal.unit)
        for condition in ASYNC_CONDITIONS
        for goal in asyncio_goals(results.asyncio_results, condition)
    ]
