"""Latency percentiles of a load run, counted in a histogram whose size does not grow with
the run: a bench of a day costs the memory of a bench of a second."""

from __future__ import annotations

import math
from array import array
from dataclasses import dataclass

__all__ = ["LatencyHistogram", "LatencySummary"]

# Below this many nanoseconds each value has a bucket of its own; above, a bucket spans at most
# 1/64 of the values it holds, so a percentile is reported at most 1/64 (1.6 %) above the
# sample it stands for, never below it.
_EXACT_BELOW_NS = 128
_SUB_BUCKETS = 64
# The last bucket holds every sample this long (39 hours) or longer; no call of a run lasts that long.
_LONGEST_NS = 2**47 - 1


def _bucket(ns: int) -> int:
    if ns < _EXACT_BELOW_NS:
        return max(ns, 0)
    ns = min(ns, _LONGEST_NS)
    shift = ns.bit_length() - 7
    return _EXACT_BELOW_NS + (shift - 1) * _SUB_BUCKETS + (ns >> shift) - _SUB_BUCKETS


def _top(bucket: int) -> int:
    """The largest value bucket `bucket` counts."""
    if bucket < _EXACT_BELOW_NS:
        return bucket
    shift, step = divmod(bucket - _EXACT_BELOW_NS, _SUB_BUCKETS)
    return ((_SUB_BUCKETS + step + 1) << (shift + 1)) - 1


_BUCKETS = _bucket(_LONGEST_NS) + 1


class LatencyHistogram:
    """Latency samples in nanoseconds: their count, their largest, and buckets for percentiles.
    One writer at a time; merge() gathers the histograms of several workers."""

    __slots__ = ("counts", "count", "max_ns")

    def __init__(self) -> None:
        self.counts = array("q", bytes(8 * _BUCKETS))
        self.count = 0
        self.max_ns = 0

    def record(self, ns: int) -> None:
        self.counts[_bucket(ns)] += 1
        self.count += 1
        if ns > self.max_ns:
            self.max_ns = ns

    def merge(self, other: LatencyHistogram) -> None:
        for bucket, count in enumerate(other.counts):
            if count:
                self.counts[bucket] += count
        self.count += other.count
        self.max_ns = max(self.max_ns, other.max_ns)

    def percentile(self, fraction: float) -> int:
        """The nearest-rank percentile (the smallest sample that at least `fraction` of the
        samples do not exceed), as the top of its bucket: exact below 128 ns, else at most
        1/64 above it; never above the largest sample."""
        if not self.count:
            raise ValueError("no samples")
        if not 0 < fraction <= 1:
            raise ValueError(f"fraction must be above 0 and at most 1, not {fraction!r}")
        rank = max(1, math.ceil(fraction * self.count))
        seen = 0
        for bucket, count in enumerate(self.counts):
            seen += count
            if seen >= rank:
                # The last bucket also holds every longer sample.
                return self.max_ns if bucket == _BUCKETS - 1 else min(_top(bucket), self.max_ns)
        raise AssertionError("the counts add up to fewer samples than counted")


@dataclass(frozen=True, slots=True)
class LatencySummary:
    """Percentiles of call latencies, in nanoseconds (see LatencyHistogram.percentile); the
    largest is exact."""

    p50: int
    p90: int
    p99: int
    max: int

    @classmethod
    def of(cls, histogram: LatencyHistogram) -> LatencySummary | None:
        """The summary of the histogram's samples; None when there are none."""
        if not histogram.count:
            return None
        return cls(histogram.percentile(0.5), histogram.percentile(0.9), histogram.percentile(0.99), histogram.max_ns)
