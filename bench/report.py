"""Writes results.md (every figure, the conditions, the machine) and throughput.png."""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import async_bench
import cluster_bench
import limiter_bench
import tls_bench
from formatting import number as _number, times as _times, table as _table
from conditions import BUSY, IDLE, PINNED
from results import (
    BATCH_TARGET_SIZE,
    BATCH_VS_FLOOR_GOAL,
    BATCH_VS_PIPELINE_GOAL,
    CLIENT,
    CLIENT_VS_FLOOR_GOAL,
    FIRST_CALL_AFTER_FLUSH_GOAL_MS,
    FLOOR,
    REDIS_PY,
    TARGET_CONDITION,
    VESK,
    Results,
    ratios_line,
    targets,
)
from stats import median

PLOT_NAME = "throughput.png"
LABELS = {VESK: "Vesk eval_script", CLIENT: "vesk.Client.run", FLOOR: "C floor (bare hiredis)",
          REDIS_PY: "redis-py Script"}
BATCH_LABELS = {CLIENT: "vesk.Client.run_many", FLOOR: "C batch floor (hiredis pipeline)",
                REDIS_PY: "redis-py pipeline"}
@dataclass(frozen=True)
class RunInfo:
    command: str
    smoke: bool
    rounds: int
    calls: int
    conditions: tuple[str, ...]
    thread_counts: tuple[int, ...]
    scaling_seconds: float
    noscript_samples: int
    proxy_delay_us: int
    pool_size: int
    key_prefix: str
    limit: int
    window_ms: int
    redis_py_label: str
    redis_py_parser: str
    batch_sizes: tuple[int, ...]
    batch_runs: dict[int, int]  # batch size -> timed script runs per measurement
    batch_key: str


def _goal(value: float | None, threshold: float, at_least: bool, condition: str, unit: str = "×") -> str:
    """The goal next to a figure: its verdict in the condition targets are judged in, else only the goal."""
    goal = f"{'≥' if at_least else '≤'} {threshold:.2f}{unit}"
    if condition != TARGET_CONDITION:
        return f"{goal} (judged in {TARGET_CONDITION})"
    if value is None:
        return f"{goal}: not measured"
    met = value >= threshold if at_least else value <= threshold
    return f"{goal}: {'met' if met else 'MISSED'}"


def plot_throughput(results: Results, info: RunInfo, path: Path) -> str | None:
    """Draws calls/s against threads for both clients; returns why it was skipped, or None."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "plot skipped: matplotlib not installed"
    thread_counts = list(info.thread_counts)
    figure, axes = plt.subplots(figsize=(7, 4.5), dpi=110)
    for contender, label, marker in ((VESK, f"Vesk eval_script (pool_size {info.pool_size})", "o"),
                                     (REDIS_PY, LABELS[REDIS_PY], "s")):
        values = [results.scaling_median(contender, threads) for threads in thread_counts]
        axes.plot(thread_counts, [v or 0 for v in values], marker=marker, label=label)
    one_thread = results.scaling_median(VESK, 1)
    if one_thread:
        # With pool_size connections, no more than pool_size calls can be in flight.
        ceiling = [one_thread * min(threads, info.pool_size) for threads in thread_counts]
        axes.plot(thread_counts, ceiling, linestyle=":", color="grey",
                  label=f"Vesk 1-thread figure × min(threads, {info.pool_size})")
    axes.set_xscale("log", base=2)
    axes.set_xticks(thread_counts, [str(t) for t in thread_counts])
    axes.set_xlabel("Python threads sharing one client")
    axes.set_ylabel("calls/s (median of rounds)")
    axes.set_title(f"Fixed-window script through a +{info.proxy_delay_us / 1000:g} ms-each-way proxy")
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return None


def _header(info: RunInfo, machine: dict[str, str]) -> list[str]:
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mode = "smoke run (tiny samples: figures are not meaningful)" if info.smoke else "full run"
    lines = [
        "# Vesk benchmark results",
        "",
        f"{mode}, {when}: `{info.command}`",
        "",
        "## Machine",
        "",
    ]
    lines += _table(("item", "value"), ((label, value) for label, value in machine.items()))
    return lines


def _method(info: RunInfo) -> list[str]:
    conditions = ", ".join(info.conditions)
    return [
        "",
        "## How it was measured",
        "",
        "In sections 1 to 5 all contenders run the same fixed-window Lua script (`examples/fixed_window.lua`: INCR the key, PEXPIRE "
        "it on the first hit, return `{allowed, count}`) with one key and two integer arguments "
        f"(limit {info.limit}, window {info.window_ms} ms, so every call is allowed and takes the same path). "
        f"Every call hashes the key: `\"{info.key_prefix}\" + sha256(key).hexdigest()`. Section 6 compares "
        "whole rate-limit checks: vesk.Limiter against the `limits` library. Section 8 runs the same script on a "
        "3-primary Redis Cluster that lives through the whole run.",
        "",
        "- **Vesk**: `RedisClient.eval_script(sha, script, [key], [limit, window], "
        f"key_prefix=\"{info.key_prefix}\")`, pool_size {info.pool_size}; its log file is in a temporary directory.",
        "- **vesk.Client**: `Client(host, port, max_connections="
        f"{info.pool_size}, key_prefix=\"{info.key_prefix}\").run(Script(src), [key], [limit, window])`, "
        "default logging (warnings to the \"vesk\" logger, no debug log file); see section 5.",
        "- **C floor**: `bench/floor_client.cpp`, bare hiredis on one blocking connection, the engine's own "
        "`vesk::sha256_hex` for the key, EVALSHA sent length-counted with `redisCommandArgv`, per-call latency with "
        "`clock_gettime`. A fresh process per measurement; it times only its own loop. Its batch mode is in "
        "section 5.",
        f"- **redis-py**: `{info.redis_py_label}`; `r.register_script(src)` called with "
        "the key hashed by `hashlib.sha256`.",
        "",
        f"One process run, {info.rounds} round(s). Each round runs every contender once per measurement, in an "
        "order that rotates from round to round, so drift of the machine hits all alike. Tables show the median of "
        "the rounds; ratios are the median of the per-round ratios. Python-side latency is measured with "
        f"`time.perf_counter_ns` around each call; {info.calls} timed calls per contender per round after a short "
        "warm-up.",
        "",
        f"Conditions: {conditions}. **idle**: nothing else started by the benchmark. **busy**: one extra "
        "lowest-priority process (`nice 19` Python busy loop, pinned to the last vCPU) runs during the measurement "
        "and is killed after it. The reason: on a small VM an idle vCPU takes tens of microseconds to wake, about "
        "as long as a whole loopback round trip to Redis. On an idle machine the scheduler spreads the client and "
        "redis-server over both vCPUs, so every request and every reply pays a wake-up; that cost is the same for "
        "every client and hides each client's own cost. With the spinner holding one vCPU, the client and the "
        "server stay together on the other, a woken task preempts the spinner at once, and the round trip is the "
        "two programs' own work. (While this suite was written, on a 2-vCPU KVM guest: the floor made about "
        "10,000 calls/s with client and server on different vCPUs and about 60,000 with both on one.) Which "
        "placement a measurement gets is the scheduler's choice, so a round can land in the other regime: the "
        "\"calls/s range over rounds\" column shows it, and the medians absorb a minority of such rounds.",
        "",
        "**pinned** (not a target condition, here to take the scheduler out of the figures): the measuring thread, "
        "the floor client it starts, and redis-server's main thread all run on the first vCPU, so every "
        "measurement gets the same placement and the round trip is client work plus server work. Its ratios "
        "are the steadiest account of each client's own cost on this machine.",
    ]


def _single_thread(results: Results, info: RunInfo) -> list[str]:
    lines = ["", "## 1. Single-thread calls/s and latency", ""]
    for condition in (IDLE, BUSY, PINNED):
        lines += [f"### Condition: {condition}", ""]
        if condition not in info.conditions:
            lines += ["_Not measured in this run (--smoke measures the idle condition only)._", ""]
            continue
        rows = []
        for contender, label in LABELS.items():
            rates = [run.calls_per_s for run in results.single[condition][contender]]
            rows.append((
                label,
                _number(results.single_median(condition, contender, "calls_per_s"), 0),
                f"{min(rates):,.0f} – {max(rates):,.0f}" if rates else "n/a",
                _number(results.single_median(condition, contender, "p50_us")),
                _number(results.single_median(condition, contender, "p99_us")),
                _times(results.single_ratio(condition, contender, FLOOR)),
                _times(results.single_ratio(condition, contender, VESK)),
                _times(results.single_ratio(condition, contender, REDIS_PY)),
            ))
        lines += _table(("contender", "calls/s", "calls/s range over rounds", "p50 µs", "p99 µs", "calls/s vs floor",
                         "calls/s vs eval_script", "calls/s vs redis-py"), rows)
        lines.append("")
    return lines


def _scaling(results: Results, info: RunInfo, plot_note: str | None) -> list[str]:
    one_thread = results.scaling_median(VESK, 1)
    call_time = f"{1e6 / one_thread:,.0f} µs" if one_thread else "n/a"
    lines = [
        "## 2. Thread scaling through a latency proxy",
        "",
        f"One redis-server reached through `bench/latency_proxy.c` (one thread, epoll + timerfd), which holds "
        f"every chunk {info.proxy_delay_us} µs in each direction. Python threads share one Vesk client "
        f"(pool_size {info.pool_size}) or one redis-py client (its own connection pool), and call for "
        f"{info.scaling_seconds:g} s per measurement. One Vesk call at 1 thread takes {call_time} on average. "
        "Speed-up is the median of the per-round ratio to the 1-thread figure. With "
        f"pool_size {info.pool_size}, at most {info.pool_size} Vesk calls are in flight at once, so no thread "
        f"count can pass {info.pool_size}× the 1-thread figure; redis-py opens a connection per thread.",
        "",
    ]
    rows = []
    for threads in info.thread_counts:
        rows.append((
            str(threads),
            _number(results.scaling_median(VESK, threads), 0),
            _times(results.speedup(VESK, threads)),
            _number(results.scaling_median(REDIS_PY, threads), 0),
            _times(results.speedup(REDIS_PY, threads)),
            _times(results.scaling_ratio(threads, VESK, REDIS_PY)),
        ))
    lines += _table(
        ("threads", "Vesk calls/s", "Vesk speed-up", "redis-py calls/s", "redis-py speed-up", "Vesk / redis-py"), rows
    )
    lines += ["", f"_{plot_note}._" if plot_note else f"![calls/s against threads]({PLOT_NAME})", ""]
    return lines


def _cpu(results: Results, info: RunInfo) -> list[str]:
    lines = [
        "## 3. Client CPU per call",
        "",
        "User + system CPU time of the benchmark process (`resource.getrusage(RUSAGE_SELF)`) over an untimed "
        f"loop of {info.calls} calls, divided by the calls; direct connection. The target compares the idle "
        "condition, where the kernel's share of waking the other vCPU is in every client's figure; the busy and "
        "pinned rows show the same loop without most of it. The floor's "
        "figure is its own getrusage over its timed loop in the single-thread measurement, for reference.",
        "",
    ]
    rows = []
    for condition in info.conditions:
        for contender in (VESK, CLIENT, REDIS_PY):
            rows.append((
                condition,
                LABELS[contender],
                _number(results.cpu_median(condition, contender, "user_us_per_call"), 2),
                _number(results.cpu_median(condition, contender, "system_us_per_call"), 2),
                _number(results.cpu_median(condition, contender, "total_us_per_call"), 2),
                _times(results.cpu_ratio(condition, contender, REDIS_PY)),
                _number(results.cpu_median(condition, contender, "calls_per_s"), 0),
            ))
        floor_cpu = median(results.floor_cpu_us.get(condition, []))
        rows.append((condition, LABELS[FLOOR], "", "", _number(floor_cpu, 2), "", ""))
    lines += _table(("condition", "client", "user µs/call", "system µs/call", "total µs/call", "vs redis-py",
                     "calls/s in this loop"), rows)
    lines.append("")
    return lines


def _noscript(results: Results, info: RunInfo) -> list[str]:
    lines = [
        "## 4. Cost of one NOSCRIPT fallback",
        "",
        "Latency of the first call made right after `SCRIPT FLUSH` (the server has lost the script), median of "
        f"{info.noscript_samples} sample(s) per round, against the same client's idle p50. The command counts come "
        "from INFO commandstats around one such call.",
        "",
    ]
    rows = []
    for contender in (VESK, CLIENT, REDIS_PY):
        first = median(results.noscript_us.get(contender, []))
        normal = results.single_median(IDLE, contender, "p50_us")
        commands = results.noscript_commands.get(contender, {})
        rows.append((
            LABELS[contender],
            _number(first / 1e3 if first is not None else None, 2),
            _number(normal),
            _number((first - normal) / 1e3 if first is not None and normal is not None else None, 2),
            str(commands.get("evalsha", "n/a")),
            str(commands.get("script|load", "n/a")),
        ))
    lines += _table(("client", "first call after flush, ms", "normal call p50, µs", "extra, ms",
                     "EVALSHA sent", "SCRIPT LOAD sent"), rows)
    lines.append("")
    vesk_evalsha = results.noscript_commands.get(VESK, {}).get("evalsha", 0)
    if vesk_evalsha > 2:
        lines += [
            f"Vesk sent {vesk_evalsha} EVALSHA for one fallback: its eval_sha treats NOSCRIPT like any failure, "
            "with three attempts and 50 ms and 100 ms pauses between them, before eval_script loads the script "
            "and runs EVALSHA once more; the pauses are most of the cost. redis-py loads the script on the "
            "first NOSCRIPT.",
            "",
        ]
    return lines


def _client(results: Results, info: RunInfo) -> list[str]:
    where = TARGET_CONDITION
    lines = [
        "## 5. vesk.Client",
        "",
        f"`vesk.Client` with max_connections {info.pool_size}, `key_prefix=\"{info.key_prefix}\"` and default "
        "logging, running `vesk.Script(src)`. Its measurements run in the same rounds and conditions as the other "
        f"contenders, in rotating order. Targets are judged in the {where} condition; every condition's figures "
        "are shown with the goal next to them.",
        "",
        "### 5a. Single calls",
        "",
        "`client.run(script, [key], [limit, window])`, measured exactly as section 1 (the figures there are the "
        "same measurements).",
        "",
    ]
    rows = []
    for condition in info.conditions:
        vs_floor = results.single_ratio(condition, CLIENT, FLOOR)
        rows.append((
            condition,
            _number(results.single_median(condition, CLIENT, "calls_per_s"), 0),
            _number(results.single_median(condition, FLOOR, "calls_per_s"), 0),
            _number(results.single_median(condition, CLIENT, "p50_us")),
            _times(vs_floor),
            _goal(vs_floor, CLIENT_VS_FLOOR_GOAL, True, condition),
            _times(results.single_ratio(condition, CLIENT, VESK)),
            _times(results.single_ratio(condition, CLIENT, REDIS_PY)),
        ))
    lines += _table(("condition", "vesk.Client.run calls/s", "C floor calls/s", "p50 µs", "vs C floor",
                     "target", "vs eval_script", "vs redis-py Script"), rows)
    runs = ", ".join(f"{info.batch_runs[size]} for {size}" for size in info.batch_sizes)
    lines += [
        "",
        "### 5b. Batches",
        "",
        f"A batch of N runs the script once on each of N distinct keys (`{info.batch_key}:0` .. "
        f"`{info.batch_key}:N-1`, same arguments), every key hashed per batch. **vesk.Client.run_many**: "
        "`client.run_many(script, calls)` with a prebuilt list of N `([key], [limit, window])` calls, pipelined "
        "by the client on one connection. **C batch floor**: `floor_client` in batch mode on one blocking "
        "connection: per batch, N `redisAppendCommandArgv` of EVALSHA (key hashed with `vesk::sha256_hex`), "
        "then N `redisGetReply`; a fresh process per measurement. **redis-py pipeline**: per batch "
        "`r.pipeline(transaction=False)`, N `pipe.evalsha(...)` with hashlib-hashed keys, `execute()` "
        f"({info.redis_py_parser}). Timed script runs per measurement: {runs}. "
        "Before each measurement every counter of the batch is set to 1 without expiry, and after it each must "
        "have counted every warm-up and timed run, so a failed item cannot go unnoticed. calls/s counts script "
        "runs; p50 is per batch.",
        "",
    ]
    rows = []
    for condition in info.conditions:
        for size in info.batch_sizes:
            vs_floor = results.batch_ratio(condition, size, CLIENT, FLOOR)
            vs_pipeline = results.batch_ratio(condition, size, CLIENT, REDIS_PY)
            target_size = size == BATCH_TARGET_SIZE
            rows.append((
                condition,
                str(size),
                *(_number(results.batch_median(condition, contender, size, "calls_per_s"), 0)
                  for contender in (CLIENT, FLOOR, REDIS_PY)),
                _number(results.batch_median(condition, CLIENT, size, "p50_us")),
                _times(vs_floor),
                _goal(vs_floor, BATCH_VS_FLOOR_GOAL, True, condition) if target_size else "",
                _times(vs_pipeline),
                _goal(vs_pipeline, BATCH_VS_PIPELINE_GOAL, True, condition) if target_size else "",
            ))
    lines += _table(("condition", "N", "run_many calls/s", "C batch floor calls/s", "redis-py pipeline calls/s",
                     "run_many p50 µs/batch", "vs C batch floor", "target", "vs redis-py pipeline", "target"), rows)
    first_ms = results.noscript_median_ms(CLIENT)
    normal_us = results.single_median(IDLE, CLIENT, "p50_us")
    samples = len(results.noscript_us.get(CLIENT, []))
    commands = results.noscript_commands.get(CLIENT, {})
    lines += [
        "",
        "### 5c. First call after SCRIPT FLUSH",
        "",
        f"`client.run` right after `SCRIPT FLUSH`: median of {samples} sample(s) ({info.noscript_samples} per "
        "round), against a normal call (its idle p50 from section 1). Commands from INFO commandstats around one "
        "such call.",
        "",
    ]
    lines += _table(
        ("first call after flush, ms", "normal call p50, µs", "extra, ms", "target", "EVALSHA sent",
         "SCRIPT LOAD sent"),
        [(
            _number(first_ms, 2),
            _number(normal_us),
            _number(first_ms - normal_us / 1e3 if first_ms is not None and normal_us is not None else None, 2),
            _goal(first_ms, FIRST_CALL_AFTER_FLUSH_GOAL_MS, False, TARGET_CONDITION, " ms"),
            str(commands.get("evalsha", "n/a")),
            str(commands.get("script|load", "n/a")),
        )],
    )
    lines.append("")
    return lines


def _targets(results: Results) -> list[str]:
    lines = ["## Targets", ""]
    rows = [(t.label, t.describe_goal(), _number(t.value, 2), t.verdict()) for t in targets(results)]
    lines += _table(("target", "goal", "measured", "verdict"), rows)
    lines.append("")
    return lines


def _per_round(results: Results, info: RunInfo) -> list[str]:
    lines = ["## Per-round figures", ""]
    header = ["measurement", *(f"round {i + 1}" for i in range(info.rounds))]
    rows: list[Sequence[str]] = []
    for condition in info.conditions:
        for contender in (VESK, CLIENT, FLOOR, REDIS_PY):
            for attribute, unit in (("calls_per_s", "calls/s"), ("p50_us", "p50 µs"), ("p99_us", "p99 µs")):
                values = [getattr(r, attribute) for r in results.single[condition][contender]]
                rows.append((f"{condition} {contender} {unit}", *(_number(v) for v in values)))
    for condition in info.conditions:
        for size in info.batch_sizes:
            for contender in (CLIENT, FLOOR, REDIS_PY):
                values = [r.calls_per_s for r in results.batches[condition][contender][size]]
                rows.append((f"{condition} batch {size} {contender} calls/s", *(_number(v, 0) for v in values)))
    for condition in info.conditions:
        for contender in (VESK, CLIENT, REDIS_PY):
            values = [r.total_us_per_call for r in results.cpu[condition][contender]]
            rows.append((f"{condition} CPU {contender} µs/call", *(_number(v, 2) for v in values)))
        rows.append((f"{condition} CPU floor µs/call", *(_number(v, 2) for v in results.floor_cpu_us[condition])))
    rows += limiter_bench.per_round_rows(results.limiter_results)
    for contender in (VESK, REDIS_PY):
        for threads in info.thread_counts:
            values = results.scaling[contender][threads]
            rows.append((f"proxy {contender} {threads}t calls/s", *(_number(v, 0) for v in values)))
    rows += async_bench.per_round_rows(results.asyncio_results)
    rows += cluster_bench.per_round_rows(results.cluster_results)
    rows += tls_bench.per_round_rows(results.tls_results)
    lines += _table(header, rows)
    lines += ["", "NOSCRIPT first-call samples (ms):", ""]
    for contender in (VESK, CLIENT, REDIS_PY):
        samples = ", ".join(f"{v / 1e3:.2f}" for v in results.noscript_us.get(contender, []))
        lines.append(f"- {contender}: {samples or 'none'}")
    lines.append("")
    return lines


def write_report(results: Results, info: RunInfo, machine: dict[str, str], out_dir: Path) -> str | None:
    """Writes results.md and the plot into out_dir; returns why the plot was skipped, or None."""
    out_dir.mkdir(parents=True, exist_ok=True)
    plot_path = out_dir / PLOT_NAME
    plot_note = plot_throughput(results, info, plot_path)
    if plot_note is not None:
        # An old picture next to new tables would show figures of another run.
        plot_path.unlink(missing_ok=True)
    lines = _header(info, machine)
    lines += _method(info)
    lines += _single_thread(results, info)
    lines += _scaling(results, info, plot_note)
    lines += _cpu(results, info)
    lines += _noscript(results, info)
    lines += _client(results, info)
    lines += limiter_bench.report_section(results.limiter_results)
    lines += async_bench.report_section(results.asyncio_results)
    lines += cluster_bench.report_section(results.cluster_results)
    lines += tls_bench.report_section(results.tls_results)
    lines += _targets(results)
    lines += _per_round(results, info)
    lines += ["## Ratios", "", "```", ratios_line(results), "```", ""]
    (out_dir / "results.md").write_text("\n".join(lines), encoding="utf-8")
    return plot_note
