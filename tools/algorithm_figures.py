#!/usr/bin/env python3
"""Draws the documentation's pictures of the algorithms from real runs: one throwaway
redis-server on loopback, the same burst pattern sent to each algorithm's "5 per 10 s", and
for each request whether Redis admitted it. The limiter runs on a driven clock, so the
pattern is the same to the microsecond on every run and the pictures change only when the
algorithms do.

Writes into docs/images/algorithms/: one PNG per algorithm, all.png (the five stacked), and
summary.md (a table of the runs' figures, included by docs/algorithms.md).

Usage: .venv/bin/python tools/algorithm_figures.py [--out DIR]   (needs matplotlib:
tools/setup.sh --docs)
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import vesk  # noqa: E402
from vesk.rates import Algorithm  # noqa: E402

RATE = "5 per 10 s"
WINDOW_S = 10.0
DURATION_S = 40.0
# A start on a window boundary, so that the fixed windows begin at 0, 10, 20 and 30 s.
START_US = 1_800_000_000_000_000

# The algorithms in the order the pages show them, with their names there.
ALGORITHMS: dict[Algorithm, str] = {
    "fixed": "Fixed window",
    "sliding": "Sliding window",
    "log": "Sliding log",
    "bucket": "Token bucket",
    "gcra": "GCRA",
}


def burst_pattern() -> list[int]:
    """Request times in microseconds from the start: a burst from idle just before the window
    boundary at 10 s, another just after it, a steady request a second, then a last burst
    after a pause."""
    times = [8_500_000 + 100_000 * i for i in range(8)]  # 8.5 - 9.2 s
    times += [10_100_000 + 100_000 * i for i in range(8)]  # 10.1 - 10.8 s
    times += [15_000_000 + 1_000_000 * i for i in range(15)]  # 15 - 29 s, one a second
    times += [34_000_000 + 200_000 * i for i in range(10)]  # 34 - 35.8 s
    return times


@dataclass(frozen=True)
class Run:
    algorithm: Algorithm
    times_us: list[int]
    admitted: list[bool]

    def seconds(self, allowed: bool) -> list[float]:
        """The times of the requests admitted (or denied), in seconds."""
        return [time / 1e6 for time, verdict in zip(self.times_us, self.admitted) if verdict is allowed]

    def most_in_any_window(self) -> int:
        """The most requests admitted within any window of WINDOW_S seconds, (t - W, t]."""
        admitted = [time for time, allowed in zip(self.times_us, self.admitted) if allowed]
        window_us = int(WINDOW_S * 1_000_000)
        return max((sum(1 for s in admitted if t - window_us < s <= t) for t in admitted), default=0)


def run(algorithm: Algorithm, client: vesk.Client) -> Run:
    """Sends the burst pattern to a fresh identity under RATE read as `algorithm`."""
    now = [START_US]
    limiter = vesk.Limiter(client, prefix="figures:", clock=lambda: now[0])
    limits = vesk.parse(RATE, algorithm)
    limiter.reset(algorithm, *limits)
    times = burst_pattern()
    admitted = []
    for time in times:
        now[0] = START_US + time
        admitted.append(limiter.hit(algorithm, *limits).allowed)
    return Run(algorithm, times, admitted)


def run_all(client: vesk.Client) -> list[Run]:
    return [run(algorithm, client) for algorithm in ALGORITHMS]


def summary(runs: list[Run]) -> str:
    rows = [
        "| algorithm | admitted | denied | most admitted in any 10 s |",
        "| --- | --- | --- | --- |",
    ]
    for result in runs:
        allowed = sum(result.admitted)
        rows.append(
            f"| {ALGORITHMS[result.algorithm]} | {allowed} | {len(result.times_us) - allowed} "
            f"| {result.most_in_any_window()} |"
        )
    return "\n".join(rows) + "\n"


def draw(runs: list[Run], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def panel(ax: Any, result: Run, *, title: bool) -> None:
        admitted, denied = result.seconds(True), result.seconds(False)
        for boundary in range(0, int(DURATION_S) + 1, int(WINDOW_S)):
            ax.axvline(boundary, color="0.85", linewidth=1, zorder=0)
        ax.scatter(admitted, [1] * len(admitted), marker="|", s=220, color="#2e7d32", label="admitted")
        ax.scatter(denied, [0] * len(denied), marker="x", s=40, color="#c62828", label="denied")
        ax.set_yticks([0, 1], ["denied", "admitted"])
        ax.set_ylim(-0.6, 1.6)
        ax.set_xlim(-0.5, DURATION_S)
        heading = f"{ALGORITHMS[result.algorithm]}, {RATE}: {sum(result.admitted)} of {len(result.times_us)} admitted, "
        heading += f"at most {result.most_in_any_window()} in any 10 s"
        if title:
            ax.set_title(heading, fontsize=10, loc="left")
        else:
            ax.text(0, 1.35, heading, fontsize=9)

    out.mkdir(parents=True, exist_ok=True)
    metadata = {"Software": None}
    for result in runs:
        figure, axes = plt.subplots(figsize=(8, 1.9), layout="constrained")
        panel(axes, result, title=True)
        axes.set_xlabel("seconds (grey lines: the fixed windows' boundaries)")
        figure.savefig(out / f"{result.algorithm}.png", dpi=110, metadata=metadata)
        plt.close(figure)
    figure, all_axes = plt.subplots(len(runs), 1, figsize=(8, 1.5 * len(runs)), sharex=True, layout="constrained")
    for axes, result in zip(all_axes, runs):
        panel(axes, result, title=False)
    all_axes[-1].set_xlabel("seconds: the same requests sent to each algorithm")
    figure.savefig(out / "all.png", dpi=110, metadata=metadata)
    plt.close(figure)


def main(argv: list[str] | None = None) -> int:
    from support import RedisServer

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "docs" / "images" / "algorithms")
    arguments = parser.parse_args(argv)
    with RedisServer() as redis_server, vesk.Client(port=redis_server.port) as client:
        runs = run_all(client)
    draw(runs, arguments.out)
    (arguments.out / "summary.md").write_text(summary(runs), encoding="utf-8")
    print(f"algorithm figures: {arguments.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
