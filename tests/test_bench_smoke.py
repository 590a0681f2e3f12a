"""The benchmark suite runs end to end in --smoke mode and writes a complete report.

Figures are not judged here (benchmarks print ratios; tests do not time). What is
checked: exit status, every report section, the ratios line printed last with
every smoke-measured figure present (the cluster and TLS ones included), and graceful
degradation when the optional hiredis parser, matplotlib and the `limits` library
cannot be imported.
"""

from __future__ import annotations

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
RUN_ALL = REPO / "bench" / "run_all.py"
SECTIONS = (
    "## Machine",
    "## How it was measured",
    "## 1. Single-thread calls/s and latency",
    "### Condition: idle",
    "### Condition: busy",
    "### Condition: pinned",
    "## 2. Thread scaling through a latency proxy",
    "## 3. Client CPU per call",
    "## 4. Cost of one NOSCRIPT fallback",
    "## 5. vesk.Client",
    "### 5a. Single calls",
    "### 5b. Batches",
    "### 5c. First call after SCRIPT FLUSH",
    "## 6. Rate-limit checks: vesk.Limiter against limits",
    "### 6a. Condition: idle",
    "### 6b. Condition: busy",
    "### 6c. Condition: pinned",
    "### 6d. Ratios",
    "## 7. asyncio: vesk.asyncio under concurrent tasks",
    "### 7a. Condition: idle",
    "### 7b. Condition: busy",
    "### 7c. Ratios and targets",
    "## 8. Redis Cluster: vesk against redis-py on 3 primaries",
    "### 8a. Condition: idle",
    "### 8b. Condition: busy",
    "### 8c. Ratios",
    "## 9. TLS: vesk over TLS against plain TCP and against redis-py over TLS",
    "### 9a. Condition: idle",
    "### 9b. Condition: busy",
    "### 9c. Ratios",
    "## Targets",
    "## Per-round figures",
    "## Ratios",
)
NUMBER = r"\d+\.\d+"
# --smoke measures the idle condition only, so the busy and pinned figures are n/a.
IDLE_ONLY = rf"idle={NUMBER} busy=n/a pinned=n/a"
NOT_MEASURED = "idle=n/a busy=n/a pinned=n/a"
# Rate-limit check ratios: (name in the ratios line, whether it involves the `limits` library).
LIMITER_RATIOS = (
    ("hit1/run", False),
    ("hit1/limits", True),
    ("hit3/limits3", True),
    ("sliding hit/limits", True),
    ("log hit/limits-moving", True),
    ("hit+headers/hit", False),
    ("hit_many/run_many", False),
    ("hit3/hit1", False),
    ("limits3/limits1", True),
    # The server's µs per check over the bare script's.
    *((f"server {name}/bare", False) for name in ("fixed", "fixed3", "sliding", "log", "bucket", "gcra", "lease")),
)


# asyncio ratios: (name in the ratios line, task counts, whether it involves the pure-Python pipelining client,
# which needs hiredis).
ASYNCIO_RATIOS = (
    ("run/redis-py", (1, 8, 64), False),
    ("run/pipelining", (1, 8, 64), True),
    ("run/executor", (1, 8, 64), False),
    ("run/sync", (1,), False),
    ("hit/redis-py", (1, 8, 64), False),
    ("hit/pipelining", (1, 8, 64), True),
    ("hit/executor", (1, 8, 64), False),
    ("hit/run", (1, 8, 64), False),
    ("hit/sync-hit", (1,), False),
)


def smoke_asyncio_ratios(has_hiredis: bool) -> str:
    """The asyncio part of a smoke run's ratios line: idle only; ratios to the pipelining client are n/a
    without hiredis."""
    parts = []
    for name, task_counts, uses_hiredis in ASYNCIO_RATIOS:
        idle = NUMBER if has_hiredis or not uses_hiredis else "n/a"
        parts.append(rf" \| asyncio {re.escape(name)}"
                     + "".join(rf" {tasks}t idle={idle} busy=n/a" for tasks in task_counts))
    return "".join(parts) + rf" \| asyncio run1 latency/sync idle={NUMBER} busy=n/a"


# The cluster ratios at the end of a smoke run's ratios line: idle only; the sync clients', then the asyncio
# clients'.
SMOKE_CLUSTER_RATIOS = "".join(
    rf" \| cluster {re.escape(name)}"
    + "".join(rf" {measurement} idle={NUMBER} busy=n/a" for measurement in measurements)
    for name, measurements in (("client/redis-py", ("1t", "4t", "batch16", "batch64")),
                               ("asyncio/redis-py-asyncio", ("1task", "64tasks")))
)


# The TLS ratios, last in a smoke run's ratios line: idle only.
SMOKE_TLS_RATIOS = "".join(
    rf" tls {name}" + "".join(rf" {measurement} idle={NUMBER} busy=n/a" for measurement in ("1t", "4t"))
    for name in ("tls/redis-py-tls", "tls/plain")
)


def smoke_ratios(has_limits: bool, has_hiredis: bool = True) -> re.Pattern[str]:
    """The ratios line of a smoke run; ratios to `limits` are n/a when that library cannot be imported."""
    limiter = "".join(
        rf" \| limiter {re.escape(name)} {IDLE_ONLY if has_limits or not uses_limits else NOT_MEASURED}"
        for name, uses_limits in LIMITER_RATIOS
    )
    return re.compile(
        rf"ratios: vesk/floor {IDLE_ONLY} \| vesk/redis-py idle={NUMBER} busy=n/a"
        rf" \| cpu vesk/redis-py={NUMBER} pinned=n/a \| scaling 4t={NUMBER}x 8t={NUMBER}x"
        rf" \| client/floor {IDLE_ONLY} \| client/eval_script {IDLE_ONLY} \| client/redis-py {IDLE_ONLY}"
        + "".join(rf" \| batch{size} client/floor {IDLE_ONLY} client/pipeline {IDLE_ONLY}" for size in (1, 16, 64))
        + rf" \| client after flush={NUMBER}ms"
        + limiter
        + smoke_asyncio_ratios(has_hiredis)
        + SMOKE_CLUSTER_RATIOS
        + r" \|" + SMOKE_TLS_RATIOS
    )


# Runs the suite in this interpreter with the optional packages made unimportable.
WITHOUT_OPTIONAL_PACKAGES = """
import runpy, sys

class HideOptionalPackages:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in ("hiredis", "matplotlib", "limits"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, HideOptionalPackages())
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
# A bound on a run that normally takes seconds: "did not hang".
RUN_LIMIT_S = 180


def run_smoke(out_dir: Path, hide_optional: bool) -> subprocess.CompletedProcess[str]:
    prefix = [sys.executable, "-c", WITHOUT_OPTIONAL_PACKAGES] if hide_optional else [sys.executable]
    return subprocess.run(
        [*prefix, str(RUN_ALL), "--smoke", "--out-dir", str(out_dir)],
        capture_output=True,
        text=True,
        timeout=RUN_LIMIT_S,
        cwd=REPO,
        stdin=subprocess.DEVNULL,
    )


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


@pytest.mark.parametrize("hide_optional", [False, True],
                         ids=["as-installed", "without-hiredis-matplotlib-and-limits"])
def test_smoke_run_writes_every_section_and_prints_the_ratios_last(tmp_path, hide_optional):
    result = run_smoke(tmp_path, hide_optional)

    assert result.returncode == 0, result.stderr[-3000:]
    report = (tmp_path / "results.md").read_text(encoding="utf-8")
    missing = [title for title in SECTIONS if f"\n{title}\n" not in report]
    assert not missing, f"sections missing from results.md: {missing}"
    has_limits = installed("limits") and not hide_optional
    last_line = result.stdout.strip().splitlines()[-1]
    has_hiredis = installed("hiredis") and not hide_optional
    assert smoke_ratios(has_limits, has_hiredis).fullmatch(last_line), last_line
    assert last_line in report
    assert ("limits not installed" in report) is not has_limits
    assert ("limits not installed" in result.stdout) is not has_limits

    has_parser = installed("hiredis") and not hide_optional
    assert ("hiredis parser not installed" in report) is not has_parser
    assert ("hiredis parser not installed" in result.stdout) is not has_parser
    # Section 7's pure-Python pipelining client parses with hiredis: left out without it, and said so.
    assert ("Pure-Python pipelining client not measured" in report) is not has_hiredis
    assert ("vesk.asyncio.Client.run, 64 tasks, calls/s, idle" in result.stdout)

    has_plot = installed("matplotlib") and not hide_optional
    assert (tmp_path / "throughput.png").exists() is has_plot
    assert ("plot skipped" in report) is not has_plot
