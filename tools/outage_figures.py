#!/usr/bin/env python3
"""What a Redis outage costs a vesk.Limiter: Redis is killed under load and started again.

For on_error "allow", "deny" and "local", THREADS threads call Limiter.hit on one client,
or TASKS asyncio tasks on one vesk.asyncio.Client (default circuit breaker: 5 failed
calls, 1 s cooldown), while the server is killed for OUTAGE_S seconds. One row per front
end and mode:
  - p50 / p99 decision latency during the outage, and once the breaker is open (from the
    first decision refused by it until Redis is back); goal: p99 <= 1 ms once open;
  - the client's log lines: as the breaker opens (the failed attempts of the calls that
    open it, and its own line), while it is open (goal: none), and at the return (the
    breaker's line, the reopened connections, the script loaded again);
  - the time from the server's return to the first decision Redis made again; goal: at
    most the cooldown plus one round trip;
  - for "local": the local decisions' admissions per second and per identity during the
    outage (each thread or task checks its own identity), against what the policy allows
    each process: LOCAL_LIMIT per second divided by LOCAL_SHARE.

Usage: .venv/bin/python tools/outage_figures.py   (about 40 s)
"""

from __future__ import annotations

import logging
import statistics
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vesk  # noqa: E402
from support import RedisServer  # noqa: E402

THREADS = 4
TASKS = 64
WARM_S = 0.5
OUTAGE_S = 3.0
AFTER_S = 2.0
LIMIT = vesk.FixedWindow(1_000_000_000, 60)
# "local": a limit that the outage's checks do reach, shared by LOCAL_SHARE processes.
LOCAL_LIMIT = vesk.FixedWindow(400, 1)
LOCAL_SHARE = 2


@dataclass
class Record:
    """One decision: when it started, how long it took, and who made it."""

    started: float
    seconds: float
    fallback: str | None
    refused_by_breaker: bool
    allowed: bool


class LogCount(logging.Handler):
    """Notes when each line of the client's log was written."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.times: list[float] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.times.append(time.monotonic())


def percentile(values: list[float], fraction: float) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def ms(value: float | None) -> str:
    return "-" if value is None else f"{value * 1000:.3f}"


def limiter_options(on_error: str) -> tuple[dict[str, object], vesk.Limit]:
    if on_error == "local":
        return {"on_error": "local", "local_share": LOCAL_SHARE}, LOCAL_LIMIT
    return {"on_error": on_error}, LIMIT


def record(began: float, decision: vesk.Decision) -> Record:
    return Record(began, time.monotonic() - began, decision.fallback,
                  isinstance(decision.error, vesk.CircuitOpenError), decision.allowed)  # fmt: skip


def outage_under_threads(on_error: str, server: RedisServer) -> tuple[list[Record], float, float]:
    records: list[list[Record]] = [[] for _ in range(THREADS)]
    stop = threading.Event()
    options, limit = limiter_options(on_error)
    with vesk.Client(port=server.port, max_connections=THREADS) as client:
        limiter = vesk.Limiter(client, prefix="outage:", **options)  # type: ignore[arg-type]

        def work(index: int) -> None:
            mine = records[index]
            while not stop.is_set():
                began = time.monotonic()
                mine.append(record(began, limiter.hit(f"user:{index}", limit)))

        threads = [threading.Thread(target=work, args=(index,)) for index in range(THREADS)]
        for thread in threads:
            thread.start()
        killed, back = outage(server)
        stop.set()
        for thread in threads:
            thread.join()
    return [item for mine in records for item in mine], killed, back


def outage_under_tasks(on_error: str, server: RedisServer) -> tuple[list[Record], float, float]:
    import asyncio

    import vesk.asyncio

    records: list[Record] = []
    options, limit = limiter_options(on_error)

    async def scenario() -> tuple[float, float]:
        async with vesk.asyncio.Client(port=server.port) as client:
            limiter = vesk.asyncio.Limiter(client, prefix="outage:", **options)  # type: ignore[arg-type]
            stop = False

            async def work(index: int) -> None:
                while not stop:
                    began = time.monotonic()
                    records.append(record(began, await limiter.hit(f"user:{index}", limit)))

            tasks = [asyncio.ensure_future(work(index)) for index in range(TASKS)]
            # The outage's sleeps and the server's restart run off the loop's thread.
            killed, back = await asyncio.get_running_loop().run_in_executor(None, outage, server)
            stop = True
            await asyncio.gather(*tasks)
            return killed, back

    killed, back = asyncio.run(scenario())
    return records, killed, back


def outage(server: RedisServer) -> tuple[float, float]:
    """Warms up, kills the server for OUTAGE_S, starts it again; (killed, back) times."""
    time.sleep(WARM_S)
    killed = time.monotonic()
    server.kill()
    time.sleep(OUTAGE_S)
    server.start()
    back = time.monotonic()
    time.sleep(AFTER_S)
    return killed, back


def run(front_end: str, on_error: str) -> dict[str, str]:
    logs = LogCount()
    logger = logging.getLogger("vesk")
    logger.addHandler(logs)
    level = logger.level
    logger.setLevel(logging.INFO)
    try:
        with RedisServer() as server:
            measure = outage_under_threads if front_end == "threads" else outage_under_tasks
            records, killed, back = measure(on_error, server)
    finally:
        logger.removeHandler(logs)
        logger.setLevel(level)

    everything = sorted(records, key=lambda item: item.started)
    outage_records = [item for item in everything if killed <= item.started < back]
    opened_at = next((item.started for item in outage_records if item.refused_by_breaker), None)
    once_open = [item.seconds for item in outage_records if opened_at is not None and item.started >= opened_at]
    first_redis = next((item.started + item.seconds for item in everything
                        if item.started >= back and item.fallback is None), None)  # fmt: skip
    # Lines reach Python when their call ends: those of the calls that opened the breaker
    # arrive with its opening.
    settled = back if opened_at is None else opened_at + 0.3  # the retry waits of calls under way
    at_start = [at for at in logs.times if killed <= at < settled]
    while_open = [at for at in logs.times if settled <= at < back]
    at_return = [at for at in logs.times if back <= at < back + AFTER_S]
    latencies = [item.seconds for item in outage_records]
    admitted_locally = sum(1 for item in outage_records if item.fallback == "local" and item.allowed)
    identities = THREADS if front_end == "threads" else TASKS
    return {
        "front end": f"{THREADS} threads" if front_end == "threads" else f"{TASKS} tasks",
        "on_error": on_error,
        "decisions": str(len(outage_records)),
        "p50 ms": ms(statistics.median(latencies) if latencies else None),
        "p99 ms": ms(percentile(latencies, 0.99)),
        "open p50 ms": ms(statistics.median(once_open) if once_open else None),
        "open p99 ms": ms(percentile(once_open, 0.99)),
        "lines as it opens": str(len(at_start)),
        "lines while open": str(len(while_open)),
        "lines at return": str(len(at_return)),
        "back after ms": ms(None if first_redis is None else first_redis - back),
        "local admitted/s per identity (allowed)": "-" if on_error != "local" else
        f"{admitted_locally / OUTAGE_S / identities:.0f} ({LOCAL_LIMIT.limit / LOCAL_SHARE:.0f})",
    }


def main() -> int:
    print(f"outage {OUTAGE_S:.0f} s, vesk {vesk.__version__}: {vesk.__file__}")
    rows = [run(front_end, mode) for front_end in ("threads", "tasks") for mode in ("allow", "deny", "local")]
    titles = list(rows[0])
    widths = {title: max(len(title), *(len(row[title]) for row in rows)) for title in titles}
    print("  ".join(title.rjust(widths[title]) for title in titles))
    for row in rows:
        print("  ".join(row[title].rjust(widths[title]) for title in titles))
    return 0


if __name__ == "__main__":
    sys.exit(main())
