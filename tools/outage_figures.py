#!/usr/bin/env python3
"""What a Redis outage costs a vesk.Limiter: Redis is killed under load and started again.

For on_error "allow" and "deny", THREADS threads call Limiter.hit on one client (default
circuit breaker: 5 failed calls, 1 s cooldown) while the server is killed for OUTAGE_S
seconds. One row per mode:
  - p50 / p99 decision latency during the outage, and once the breaker is open (from the
    first decision refused by it until Redis is back); goal: p99 <= 1 ms once open;
  - the client's log lines: as the breaker opens (the failed attempts of the calls that
    open it, and its own line), while it is open (goal: none), and at the return (the
    breaker's line, the reopened connections, the script loaded again);
  - the time from the server's return to the first decision Redis made again; goal: at
    most the cooldown plus one round trip.
The asyncio client is left out.

Usage: .venv/bin/python tools/outage_figures.py   (about 15 s)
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
WARM_S = 0.5
OUTAGE_S = 3.0
AFTER_S = 2.0
LIMIT = vesk.FixedWindow(1_000_000_000, 60)


@dataclass
class Record:
    """One decision: when it started, how long it took, and who made it."""

    started: float
    seconds: float
    fallback: str | None
    refused_by_breaker: bool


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


def run(on_error: str) -> dict[str, str]:
    logs = LogCount()
    logger = logging.getLogger("vesk")
    logger.addHandler(logs)
    level = logger.level
    logger.setLevel(logging.INFO)
    records: list[list[Record]] = [[] for _ in range(THREADS)]
    stop = threading.Event()
    try:
        with RedisServer() as server, vesk.Client(port=server.port, max_connections=THREADS) as client:
            limiter = vesk.Limiter(client, prefix="outage:", on_error=on_error)  # type: ignore[arg-type]

            def work(index: int) -> None:
                mine = records[index]
                while not stop.is_set():
                    began = time.monotonic()
                    decision = limiter.hit(f"user:{index}", LIMIT)
                    mine.append(Record(began, time.monotonic() - began, decision.fallback,
                                       isinstance(decision.error, vesk.CircuitOpenError)))  # fmt: skip

            threads = [threading.Thread(target=work, args=(index,)) for index in range(THREADS)]
            for thread in threads:
                thread.start()
            time.sleep(WARM_S)
            killed = time.monotonic()
            server.kill()
            time.sleep(OUTAGE_S)
            server.start()
            back = time.monotonic()
            time.sleep(AFTER_S)
            stop.set()
            for thread in threads:
                thread.join()
    finally:
        logger.removeHandler(logs)
        logger.setLevel(level)

    everything = sorted((record for mine in records for record in mine), key=lambda record: record.started)
    outage = [record for record in everything if killed <= record.started < back]
    opened_at = next((record.started for record in outage if record.refused_by_breaker), None)
    once_open = [record.seconds for record in outage if opened_at is not None and record.started >= opened_at]
    first_redis = next((record.started + record.seconds for record in everything
                        if record.started >= back and record.fallback is None), None)  # fmt: skip
    # Lines reach Python when their call ends: those of the calls that opened the breaker
    # arrive with its opening.
    settled = back if opened_at is None else opened_at + 0.3  # the retry waits of calls under way
    at_start = [at for at in logs.times if killed <= at < settled]
    while_open = [at for at in logs.times if settled <= at < back]
    at_return = [at for at in logs.times if back <= at < back + AFTER_S]
    latencies = [record.seconds for record in outage]
    return {
        "on_error": on_error,
        "decisions": str(len(outage)),
        "p50 ms": ms(statistics.median(latencies) if latencies else None),
        "p99 ms": ms(percentile(latencies, 0.99)),
        "open p50 ms": ms(statistics.median(once_open) if once_open else None),
        "open p99 ms": ms(percentile(once_open, 0.99)),
        "lines as it opens": str(len(at_start)),
        "lines while open": str(len(while_open)),
        "lines at return": str(len(at_return)),
        "back after ms": ms(None if first_redis is None else first_redis - back),
    }


def main() -> int:
    print(f"{THREADS} threads, outage {OUTAGE_S:.0f} s, vesk {vesk.__version__}: {vesk.__file__}")
    rows = [run(mode) for mode in ("allow", "deny")]
    titles = list(rows[0])
    widths = {title: max(len(title), *(len(row[title]) for row in rows)) for title in titles}
    print("  ".join(title.rjust(widths[title]) for title in titles))
    for row in rows:
        print("  ".join(row[title].rjust(widths[title]) for title in titles))
    return 0


if __name__ == "__main__":
    sys.exit(main())
