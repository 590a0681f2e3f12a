"""The documentation's pictures of the algorithms show what the algorithms do now: the runs
that tools/algorithm_figures.py draws give the figures committed beside the pictures, and the
bounds the page explains hold in them."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
import redis
from support import RedisServer

import vesk

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import algorithm_figures  # noqa: E402


@pytest.fixture
def runs(redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[list[algorithm_figures.Run]]:
    with vesk.Client(port=redis_server.port) as client:
        yield algorithm_figures.run_all(client)


def test_the_committed_figures_are_the_algorithms_runs(runs: list[algorithm_figures.Run]) -> None:
    committed = (ROOT / "docs" / "images" / "algorithms" / "summary.md").read_text(encoding="utf-8")

    assert algorithm_figures.summary(runs) == committed, "the algorithms changed: run ./dev docs and commit"


def test_the_runs_show_what_the_page_says(runs: list[algorithm_figures.Run]) -> None:
    most = {run.algorithm: run.most_in_any_window() for run in runs}

    # The fixed window admits both bursts around its boundary; the sliding log never more than 5.
    assert (most["fixed"], most["log"]) == (10, 5)
    assert all(5 < count < 10 for algorithm, count in most.items() if algorithm not in ("fixed", "log"))
