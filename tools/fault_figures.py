#!/usr/bin/env python3
"""Runs each fault scenario of tests/fault_scenarios.py once, each against servers of its own
on loopback, and prints one table row per scenario: how many calls failed before and after
recovery, how long the failing calls took (median and worst), the slowest successful call
(the cost of a reopen, retry or script reload), and how many calls got an answer that was
not their own. Exits 1 when a call got a wrong answer or failed after recovery.

Usage: .venv/bin/python tools/fault_figures.py [--client engine|vesk]   (about 30 s; the
engine by default; uses whichever _vesk_core or vesk the interpreter imports, printed first)
       .venv/bin/python tools/fault_figures.py --outage   (Redis killed under a vesk.Limiter:
see tools/outage_figures.py)
"""

from __future__ import annotations

import argparse
import gc
import importlib
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import fault_scenarios as scenarios  # noqa: E402
from support import FakeRedis, RedisServer  # noqa: E402
from support.clients import CLIENT_KINDS, ENGINE, ClientDriver  # noqa: E402

POOL_SIZE = 2
LOAD_POOL_SIZE = 3
THREADS = 4


Scenario = Callable[[str, str], scenarios.CallLog]  # (client kind, log file) -> its run


def with_client(kind: str, port: int, log_file: str, pool_size: int,
                run: Callable[[ClientDriver], scenarios.CallLog]) -> scenarios.CallLog:
    """Runs a scenario on a client of its own, destroyed before the caller stops the server."""
    client = scenarios.open_client(kind, port, log_file, pool_size)
    try:
        return run(client)
    finally:
        del client
        gc.collect()


def on_real_server(
    run: Callable[[RedisServer, ClientDriver], scenarios.CallLog],
    pool_size: int = POOL_SIZE,
) -> Scenario:
    def scenario(kind: str, log_file: str) -> scenarios.CallLog:
        with RedisServer() as server:
            return with_client(kind, server.port, log_file, pool_size, lambda client: run(server, client))

    return scenario


def on_fake_server(
    run: Callable[[FakeRedis, scenarios.EchoHandler, ClientDriver], scenarios.CallLog],
    pool_size: int,
) -> Scenario:
    def scenario(kind: str, log_file: str) -> scenarios.CallLog:
        handler = scenarios.EchoHandler()
        with FakeRedis(handler) as fake:
            return with_client(kind, fake.port, log_file, pool_size, lambda client: run(fake, handler, client))

    return scenario


def all_scenarios() -> list[Scenario]:
    runs = [
        on_real_server(lambda server, client: scenarios.server_restart(server, client, POOL_SIZE, crash=False)),
        on_real_server(lambda server, client: scenarios.server_restart(server, client, POOL_SIZE, crash=True)),
        on_real_server(scenarios.server_down),
        on_real_server(lambda server, client: scenarios.server_paused(server, client, POOL_SIZE)),
        on_real_server(scenarios.password_required),
        on_real_server(lambda server, client: scenarios.script_flush_race(server, client, THREADS, flushes=5)),
        on_real_server(
            lambda server, client: scenarios.load_with_server_faults(server, client, THREADS),
            pool_size=LOAD_POOL_SIZE,
        ),
        on_fake_server(scenarios.silent_server, POOL_SIZE),
    ]
    for mode in scenarios.LATE_MODES:
        for attempts in (1, 3):
            runs.append(
                on_fake_server(
                    lambda fake, handler, client, mode=mode, attempts=attempts: scenarios.late_replies(
                        fake, handler, client, attempts, mode
                    ),
                    pool_size=1,
                )
            )
    for kind in scenarios.BROKEN_REPLIES:
        runs.append(
            on_fake_server(
                lambda fake, handler, client, kind=kind: scenarios.broken_replies(fake, handler, client, kind, 3),
                pool_size=1,
            )
        )
    runs.append(
        on_fake_server(
            lambda fake, handler, client: scenarios.load_with_broken_replies(fake, handler, client, THREADS, 15),
            pool_size=LOAD_POOL_SIZE,
        )
    )
    return runs


COLUMNS = (
    ("scenario", "scenario", 44),
    ("calls", "calls", 6),
    ("failed before recovery", "failed", 7),
    ("failed after recovery", "failed after", 13),
    ("failing ms median", "fail ms med", 12),
    ("failing ms worst", "fail ms worst", 14),
    ("slowest ok ms", "slowest ok ms", 14),
    ("wrong results", "wrong", 6),
)


def cell(value: object) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.0f}"
    return str(value)


def _line(cells: dict[str, str]) -> str:
    return "  ".join(
        cells[key].ljust(width) if key == "scenario" else cells[key].rjust(width) for key, _, width in COLUMNS
    )


def table_header() -> str:
    """The titles of the figures table, aligned with table_row."""
    return _line({key: title for key, title, _ in COLUMNS})


def table_row(figures: dict[str, object]) -> str:
    """One scenario's CallLog.figures() as a line of the table."""
    return _line({key: cell(figures[key]) for key, _, _ in COLUMNS})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client", choices=CLIENT_KINDS, default=ENGINE, help="the client to drive (default: engine)")
    parser.add_argument("--outage", action="store_true", help="the outage figures of tools/outage_figures.py instead")
    options = parser.parse_args()
    if options.outage:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        import outage_figures

        return outage_figures.main()
    kind = options.client
    module = importlib.import_module("_vesk_core" if kind == ENGINE else "vesk")
    print(f"{kind}: {module.__file__}")
    print(
        f"timeout_ms={scenarios.TIMEOUT_MS}, pool_size={POOL_SIZE} "
        f"(load scenarios: {THREADS} threads, pool_size={LOAD_POOL_SIZE}; fake-server reply faults: pool_size=1); "
        f"'did not hang' bound per failing call: {scenarios.HANG_BOUND_S * 1000:.0f} ms"
    )
    print(table_header())
    bad = False
    with tempfile.TemporaryDirectory(prefix="vesk-fault-figures-") as directory:
        log_file = str(Path(directory) / "vesk.log")
        for scenario in all_scenarios():
            figures = scenario(kind, log_file).figures()
            bad |= figures["wrong results"] > 0 or figures["failed after recovery"] > 0
            print(table_row(figures), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
