"""TLS (report section 9): vesk over TLS against vesk in plain text and against redis-py over TLS.

One redis-server of the section's own listens on a plain port and on a TLS port for the
whole run; its certificate comes from a throwaway PKI (tests/support/tls.py), and every TLS
client verifies it against that CA (no client certificate, as with most managed Redis).
Contenders, measured in the same rounds and condition blocks in rotating order, run the
fixed-window script with the workload's key, prefix and key hashing:

- vesk.Client(ssl=True, ssl_ca_certs=...) on the TLS port, `run`;
- vesk.Client on the plain port of the same server, `run`;
- redis-py's Redis(ssl=True, ssl_ca_certs=...) on the TLS port, `register_script(src)` called
  with the key hashed by hashlib.

Single calls come from 1 and 4 threads sharing one client for a fixed time; every
contender's reply is checked after each measurement.

Run on its own (the section only, printed to standard output):

    .venv/bin/python bench/tls_bench.py            # 9 rounds of 1 s measurements, idle and busy
    .venv/bin/python bench/tls_bench.py --smoke    # one short round, idle only
"""

from __future__ import annotations

import argparse
import hashlib
import sys
import tempfile
from collections import defaultdict
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
if __name__ == "__main__":
    sys.path.insert(0, str(BENCH_DIR))
    sys.path.insert(0, str(BENCH_DIR.parent / "tests"))

import redis  # noqa: E402

import vesk  # noqa: E402
from conditions import BUSY, IDLE, condition  # noqa: E402
from contenders import (  # noqa: E402
    Call, Workload, check_reply, redis_py_call, run_rounds, threaded_calls_per_s, vesk_client_call,
)
from formatting import figure as _figure, number as _number, table as _table, times as _times  # noqa: E402
from stats import median, ratio  # noqa: E402
from support.redis_server import RedisServer, free_loopback_port  # noqa: E402
from support.tls import make_test_pki  # noqa: E402

TLS_VESK = "tls-vesk"  # vesk.Client, ssl=True
PLAIN_VESK = "plain-vesk"  # vesk.Client on the same server's plain port
TLS_REDIS_PY = "tls-redis-py"  # redis.Redis, ssl=True
CONTENDERS = (TLS_VESK, PLAIN_VESK, TLS_REDIS_PY)
LABELS = {TLS_VESK: "vesk.Client over TLS", PLAIN_VESK: "vesk.Client, plain TCP",
          TLS_REDIS_PY: "redis-py over TLS"}
TLS_CONDITIONS = (IDLE, BUSY)
THREAD_COUNTS = (1, 4)
MEASUREMENTS = tuple(f"{threads}t" for threads in THREAD_COUNTS)
# (name in the ratios line, numerator, denominator)
RATIOS = (("tls/redis-py-tls", TLS_VESK, TLS_REDIS_PY), ("tls/plain", TLS_VESK, PLAIN_VESK))
# The section's target: vesk over TLS against redis-py over TLS, busy, for each measurement.
TLS_VS_REDIS_PY_GOAL = 2.5


@dataclass(frozen=True)
class TlsSetup:
    """What the section's measurements ran with, for the report."""

    seconds: float  # per measurement
    pool_size: int
    redis_py_parser: str
    openssl: str


@dataclass
class TlsResults:
    """condition -> contender -> measurement -> calls/s, one per round, in round order."""

    runs: dict[str, dict[str, dict[str, list[float]]]] = field(
        default_factory=lambda: defaultdict(lambda: defaultdict(lambda: defaultdict(list))))
    setup: TlsSetup | None = None

    def series(self, condition_name: str, contender: str, measurement: str) -> list[float]:
        return self.runs.get(condition_name, {}).get(contender, {}).get(measurement, [])

    def median(self, condition_name: str, contender: str, measurement: str) -> float | None:
        return median(self.series(condition_name, contender, measurement))

    def ratio(self, condition_name: str, measurement: str, numerator: str, denominator: str) -> float | None:
        """Median over rounds of calls/s(numerator) / calls/s(denominator), each pair from the same round."""
        pairs = zip(self.series(condition_name, numerator, measurement),
                    self.series(condition_name, denominator, measurement))
        return median(ratio(a, b) for a, b in pairs)


class TlsBench:
    """The section's server and clients; `round` adds one round's figures to `results`."""

    def __init__(self, workload: Workload, seconds: float, warmup_calls: int, conditions: Sequence[str],
                 pool_size: int, timeout_s: float, redis_py_parser: str, progress: Callable[[str], None]) -> None:
        self.seconds = seconds
        self.warmup_calls = warmup_calls
        self.conditions = tuple(name for name in conditions if name in TLS_CONDITIONS)
        self.progress = progress
        self._pki_dir = tempfile.TemporaryDirectory(prefix="vesk-bench-pki-")
        pki = make_test_pki(self._pki_dir.name)
        plain_port = free_loopback_port()
        # The TLS port is the server's own; a later --port wins over its "--port 0".
        self.server = RedisServer(["--port", str(plain_port)], tls=pki, tls_auth_clients="no").start()
        self.server_pid = self.server.pid
        host, tls_port = self.server.address
        common = dict(max_connections=pool_size, socket_timeout=timeout_s, key_prefix=workload.prefix)
        self.clients: dict[str, vesk.Client] = {
            TLS_VESK: vesk.Client(host, tls_port, ssl=True, ssl_ca_certs=pki.ca_cert, **common),
            PLAIN_VESK: vesk.Client(host, plain_port, **common),
        }
        self.redis_py = redis.Redis(host=host, port=tls_port, ssl=True, ssl_ca_certs=str(pki.ca_cert), protocol=2,
                                    socket_timeout=timeout_s)
        script = vesk.Script(workload.script)
        self.calls: dict[str, Call] = {name: vesk_client_call(client, script, workload)
                                       for name, client in self.clients.items()}
        self.calls[TLS_REDIS_PY] = redis_py_call(self.redis_py, workload)
        self.results = TlsResults(setup=TlsSetup(seconds=seconds, pool_size=pool_size,
                                                 redis_py_parser=redis_py_parser, openssl=_openssl_version()))

    def close(self) -> None:
        for client in self.clients.values():
            client.close()
        self.redis_py.close()
        self.server.close()
        self._pki_dir.cleanup()

    def check(self) -> None:
        """Raises BenchError unless every contender's call answers as the script does."""
        for contender, call in self.calls.items():
            check_reply(f"{contender} call", call())

    def round(self, round_index: int) -> None:
        for condition_name in _rotated(self.conditions, round_index):
            with condition(condition_name, self.server_pid):
                for measurement in _rotated(MEASUREMENTS, round_index):
                    for contender in _rotated(CONTENDERS, round_index):
                        rate = self.measure(contender, measurement)
                        self.results.runs[condition_name][contender][measurement].append(rate)
                        self.progress(f"  tls {condition_name:4} {contender:12} {measurement} {rate:9.0f} calls/s")

    def measure(self, contender: str, measurement: str) -> float:
        call = self.calls[contender]
        threads = THREAD_COUNTS[MEASUREMENTS.index(measurement)]
        rate = threaded_calls_per_s(call, threads, self.seconds, self.warmup_calls)
        check_reply(f"{contender} from {threads} threads", call())
        return rate


def _rotated(items: Sequence, by: int) -> list:
    shift = by % len(items)
    return list(items[shift:]) + list(items[:shift])


def _openssl_version() -> str:
    import ssl

    return ssl.OPENSSL_VERSION


# -- figures for the report, the targets and the ratios line ----------------------------------


def tls_ratios(results: TlsResults) -> str:
    """Every ratio of the section, for every measurement and condition."""
    return " ".join(
        f"tls {name} " + " ".join(
            f"{measurement} " + " ".join(
                f"{condition_name}={_figure(results.ratio(condition_name, measurement, numerator, denominator))}"
                for condition_name in TLS_CONDITIONS)
            for measurement in MEASUREMENTS)
        for name, numerator, denominator in RATIOS)


def tls_goals(results: TlsResults) -> list[tuple[str, float | None, float]]:
    """(label, value, at-least threshold) of the section's targets: vesk over TLS against redis-py over TLS, busy."""
    return [(f"vesk.Client over TLS calls/s vs redis-py over TLS, {measurement}, {BUSY}",
             results.ratio(BUSY, measurement, TLS_VESK, TLS_REDIS_PY), TLS_VS_REDIS_PY_GOAL)
            for measurement in MEASUREMENTS]


def _describe(measurement: str) -> str:
    threads = THREAD_COUNTS[MEASUREMENTS.index(measurement)]
    return f"single calls, {threads} thread{'s' if threads > 1 else ''}"


def report_section(results: TlsResults) -> list[str]:
    """Section 9 of results.md."""
    setup = results.setup
    lines = ["## 9. TLS: vesk over TLS against plain TCP and against redis-py over TLS", ""]
    if setup is None:
        return lines + ["_Not measured in this run._", ""]
    lines += [
        "One redis-server listens on a plain port and a TLS port (a throwaway CA's certificate, verified by "
        "every TLS client; no client certificate). Its measurements are a step of every round, in the same "
        "condition blocks as the other sections, contenders and measurements in rotating order. Each contender "
        "runs the fixed-window script of section 1 with its prefix and key hashing; N threads share one client "
        f"and call for {setup.seconds:g} s; calls/s counts all threads' calls. OpenSSL: {setup.openssl} (redis-py "
        "uses Python's `ssl` module, on the same library).",
        "",
        f"- **{LABELS[TLS_VESK]}**: `vesk.Client(host, tls_port, ssl=True, ssl_ca_certs=..., max_connections="
        f"{setup.pool_size}, key_prefix=...)`, `run(Script(src), [key], [limit, window])`.",
        f"- **{LABELS[PLAIN_VESK]}**: the same client on the plain port.",
        f"- **{LABELS[TLS_REDIS_PY]}**: `redis.Redis(ssl=True, ssl_ca_certs=...)` ({setup.redis_py_parser}), "
        "`register_script(src)` called with the key hashed by `hashlib.sha256`.",
        "",
    ]
    sub = iter("abcdefgh")
    for condition_name in TLS_CONDITIONS:
        lines += [f"### 9{next(sub)}. Condition: {condition_name}", ""]
        if condition_name not in results.runs:
            lines += ["_Not measured in this run (--smoke measures the idle condition only)._", ""]
            continue
        rows: list[Sequence[str]] = []
        for measurement in MEASUREMENTS:
            for contender in CONTENDERS:
                rates = results.series(condition_name, contender, measurement)
                rows.append((_describe(measurement), LABELS[contender],
                             _number(results.median(condition_name, contender, measurement), 0),
                             f"{min(rates):,.0f} – {max(rates):,.0f}" if rates else "n/a"))
        lines += _table(("measurement", "contender", "calls/s", "calls/s range over rounds"), rows)
        lines.append("")
    lines += [f"### 9{next(sub)}. Ratios", "",
              "Median of the per-round ratios of calls/s; the target is vesk over TLS at least "
              f"{TLS_VS_REDIS_PY_GOAL:g}× redis-py over TLS, busy.", ""]
    rows = [(_describe(measurement), f"{LABELS[numerator]} / {LABELS[denominator]}",
             *(_times(results.ratio(name, measurement, numerator, denominator)) for name in TLS_CONDITIONS))
            for measurement in MEASUREMENTS for _, numerator, denominator in RATIOS]
    lines += _table(("measurement", "ratio", *TLS_CONDITIONS), rows)
    lines.append("")
    return lines


def per_round_rows(results: TlsResults) -> list[tuple[str, ...]]:
    """Rows for the per-round table: calls/s of every measurement."""
    rows = []
    for condition_name in TLS_CONDITIONS:
        for measurement in MEASUREMENTS:
            for contender in CONTENDERS:
                series = results.series(condition_name, contender, measurement)
                if series:
                    rows.append((f"{condition_name} tls {contender} {measurement} calls/s",
                                 *(_number(rate, 0) for rate in series)))
    return rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Section 9 of the benchmark (TLS) on its own.")
    parser.add_argument("--smoke", action="store_true", help="one short round, idle only")
    parser.add_argument("--rounds", type=int, help="rounds (default 9; smoke 1)")
    parser.add_argument("--seconds", type=float, help="seconds per measurement (default 1.0; smoke 0.15)")
    args = parser.parse_args(argv)
    rounds = args.rounds if args.rounds is not None else (1 if args.smoke else 9)
    seconds = args.seconds if args.seconds is not None else (0.15 if args.smoke else 1.0)
    if rounds < 1 or not seconds > 0:
        parser.error("--rounds must be at least 1 and --seconds positive")
    script = (BENCH_DIR.parent / "examples" / "fixed_window.lua").read_text(encoding="utf-8")
    workload = Workload(script=script, sha=hashlib.sha1(script.encode()).hexdigest())
    parser_name = "hiredis parser" if _importable("hiredis") else "pure-Python parser (hiredis parser not installed)"
    bench = TlsBench(workload, seconds, 20, (IDLE,) if args.smoke else TLS_CONDITIONS, 5, 5.0, parser_name,
                     lambda message: print(message, file=sys.stderr, flush=True))
    run_rounds(bench, rounds)
    print("\n".join(report_section(bench.results)))
    for label, value, goal in tls_goals(bench.results):
        verdict = "not measured" if value is None else ("met" if value >= goal else "MISSED")
        print(f"target {label} ≥ {goal:.2f}: {verdict}" + ("" if value is None else f" ({value:.2f})"))
    print(tls_ratios(bench.results))
    return 0


def _importable(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


if __name__ == "__main__":
    sys.exit(main())
