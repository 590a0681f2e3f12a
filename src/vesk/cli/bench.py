"""vesk bench: a load of hits for a while, from threads or from asyncio tasks.

Each worker hits the identities in turn, one call at a time, and times each
call. The script is loaded before the clock starts. The first error of any
worker stops the run; once every worker has stopped, a Redis error (VeskError)
comes back with the figures measured until then, any other error is raised.
"""

from __future__ import annotations

import asyncio
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Literal

from ..asyncio import Limiter as AsyncLimiter
from ..errors import VeskError
from ..limiter import Limiter
from .arguments import BenchArguments
from .connect import async_client, sync_client
from .latency import LatencyHistogram, LatencySummary
from .progress import ProgressBar

__all__ = ["BenchResult", "run_bench"]

# How often the progress bar is redrawn.
_REDRAW_S = 0.1


@dataclass(frozen=True, slots=True)
class BenchResult:
    """What one run measured."""

    mode: Literal["threads", "tasks"]
    workers: int
    elapsed: float
    """Seconds from the first call to the end of the last."""
    calls: int
    allowed: int
    latency: LatencySummary | None
    """None when no call completed."""
    error: VeskError | None = None
    """The Redis error that stopped the run early; the figures are those measured until then."""

    @property
    def denied(self) -> int:
        """Calls the limiter denied."""
        return self.calls - self.allowed

    @property
    def calls_per_second(self) -> float:
        """Completed calls per second of the run, all workers together."""
        return self.calls / self.elapsed if self.elapsed > 0 else 0.0


class _Tally:
    """One worker's record; only its worker writes it."""

    __slots__ = ("allowed", "latencies")

    def __init__(self) -> None:
        self.latencies = LatencyHistogram()
        self.allowed = 0

    def record(self, latency_ns: int, allowed: bool) -> None:
        self.latencies.record(latency_ns)
        self.allowed += allowed


def run_bench(arguments: BenchArguments, progress: ProgressBar) -> BenchResult:
    """Runs the load for arguments.duration seconds; raises the first VeskError a worker met."""
    if arguments.use_tasks:
        return asyncio.run(_run_tasks(arguments, progress))
    return _run_threads(arguments, progress)


def _identity_prefix() -> str:
    # A fresh name per run, so that a run never starts from an earlier run's state; the
    # identities are made as they are hit, so that many cost no memory.
    return f"bench:{uuid.uuid4().hex[:8]}:"


def _result(
    arguments: BenchArguments, tallies: list[_Tally], elapsed: float, failures: list[BaseException]
) -> BenchResult:
    """The figures of the run; raises the first failure unless it is a Redis error."""
    error = failures[0] if failures else None
    if error is not None and not isinstance(error, VeskError):
        raise error
    latencies = LatencyHistogram()
    for tally in tallies:
        latencies.merge(tally.latencies)
    return BenchResult(
        mode="tasks" if arguments.use_tasks else "threads",
        workers=arguments.workers,
        elapsed=elapsed,
        calls=latencies.count,
        allowed=sum(tally.allowed for tally in tallies),
        latency=LatencySummary.of(latencies),
        error=error,
    )


def _calls(tallies: list[_Tally]) -> int:
    return sum(tally.latencies.count for tally in tallies)


def _run_threads(arguments: BenchArguments, progress: ProgressBar) -> BenchResult:
    names, count = _identity_prefix(), arguments.identities
    limits = arguments.limits
    with sync_client(arguments, max_connections=arguments.workers) as client:
        limiter = Limiter(client, prefix=arguments.prefix)
        limiter.peek(f"{names}0", *limits)
        stop = threading.Event()
        failures: list[BaseException] = []
        tallies = [_Tally() for _ in range(arguments.workers)]

        def work(index: int) -> None:
            tally = tallies[index]
            turn = index
            try:
                while not stop.is_set():
                    identity = f"{names}{turn % count}"
                    turn += arguments.workers
                    began = time.perf_counter_ns()
                    decision = limiter.hit(identity, *limits)
                    tally.record(time.perf_counter_ns() - began, decision.allowed)
            except BaseException as failure:
                failures.append(failure)
                stop.set()

        threads = [threading.Thread(target=work, args=(index,), daemon=True) for index in range(arguments.workers)]
        start = time.monotonic()
        deadline = start + arguments.duration
        for thread in threads:
            thread.start()
        try:
            while (left := deadline - time.monotonic()) > 0 and not stop.wait(min(_REDRAW_S, left)):
                progress.update(time.monotonic() - start, _calls(tallies))
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            progress.close()
        elapsed = time.monotonic() - start
    return _result(arguments, tallies, elapsed, failures)


async def _run_tasks(arguments: BenchArguments, progress: ProgressBar) -> BenchResult:
    names, count = _identity_prefix(), arguments.identities
    limits = arguments.limits
    async with await async_client(arguments) as client:
        limiter = AsyncLimiter(client, prefix=arguments.prefix)
        await limiter.peek(f"{names}0", *limits)
        stop = asyncio.Event()
        tallies = [_Tally() for _ in range(arguments.workers)]

        async def work(index: int) -> None:
            tally = tallies[index]
            turn = index
            while not stop.is_set():
                identity = f"{names}{turn % count}"
                turn += arguments.workers
                began = time.perf_counter_ns()
                decision = await limiter.hit(identity, *limits)
                tally.record(time.perf_counter_ns() - began, decision.allowed)

        start = time.monotonic()
        deadline = start + arguments.duration
        tasks = [asyncio.create_task(work(index)) for index in range(arguments.workers)]
        try:
            while (left := deadline - time.monotonic()) > 0:
                # A task that ends before the deadline has failed.
                done, _ = await asyncio.wait(tasks, timeout=min(_REDRAW_S, left), return_when=asyncio.FIRST_COMPLETED)
                if done:
                    break
                progress.update(time.monotonic() - start, _calls(tallies))
        finally:
            stop.set()
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
            progress.close()
        elapsed = time.monotonic() - start
    failures = [outcome for outcome in outcomes if isinstance(outcome, BaseException)]
    return _result(arguments, tallies, elapsed, failures)
