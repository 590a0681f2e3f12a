"""Latency percentiles of a load run."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

__all__ = ["LatencySummary", "percentile"]


def percentile(ordered: Sequence[int], fraction: float) -> int:
    """The nearest-rank percentile of an ascending, non-empty sequence: the smallest
    sample that at least `fraction` of the samples do not exceed."""
    if not ordered:
        raise ValueError("no samples")
    if not 0 < fraction <= 1:
        raise ValueError(f"fraction must be above 0 and at most 1, not {fraction!r}")
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


@dataclass(frozen=True, slots=True)
class LatencySummary:
    """Percentiles of call latencies, in nanoseconds."""

    p50: int
    p90: int
    p99: int
    max: int

    @classmethod
    def of(cls, samples_ns: Sequence[int]) -> LatencySummary | None:
        """The summary of the samples, in any order; None when there are none."""
        if not samples_ns:
            return None
        ordered = sorted(samples_ns)
        return cls(percentile(ordered, 0.5), percentile(ordered, 0.9), percentile(ordered, 0.99), ordered[-1])
