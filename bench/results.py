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

from conditions import BUSY, IDLE, PINNED
from contenders import CpuResult, LatencyResult
from stats import median, ratio

VESK = "vesk"
FLOOR = "floor"
REDIS_PY = "redis-py"


def _nested_lists() -> defaultdict:
    return defaultdict(lambda: defaultdict(list))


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
    hiredis_c_version: str = "unknown"

    # -- derived figures ---------------------------------------------------

    def single_median(self, condition: str, contender: str, attribute: str) -> float | None:
        return median(getattr(result, attribute) for result in self.single.get(condition, {}).get(contender, []))

    def single_ratio(self, condition: str, numerator: str, denominator: str) -> float | None:
        """calls/s(numerator) / calls/s(denominator)."""
        runs = self.single.get(condition, {})
        return _paired_ratio(runs.get(numerator, []), runs.get(denominator, []), attrgetter("calls_per_s"))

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

    @property
    def met(self) -> bool | None:
        if self.value is None:
            return None
        return self.value >= self.threshold if self.at_least else self.value <= self.threshold

    def describe_goal(self) -> str:
        return f"{'≥' if self.at_least else '≤'} {self.threshold:.2f}"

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
    ]


def _figure(value: float | None, suffix: str = "") -> str:
    return "n/a" if value is None else f"{value:.2f}{suffix}"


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
    )
