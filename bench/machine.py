"""What the figures were measured on: hardware, kernel, and the version of every piece involved."""

from __future__ import annotations

import importlib.metadata
import os
import platform
import subprocess
from pathlib import Path

from native import REPO, compiler_version


LIMITS_MACHINE_LABEL = "limits (rate-limit library, section 6)"


def _cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _command_output(command: list[str], cwd: Path | None = None) -> str:
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=10, cwd=cwd)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return result.stdout.strip() if result.returncode == 0 else "unknown"


def package_version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def importable_version(module: str) -> str | None:
    """The version of a package this interpreter can actually import, else None."""
    try:
        importlib.import_module(module)
    except ImportError:
        return None
    return package_version(module) or "unknown version"


def hiredis_parser_available() -> bool:
    """Whether redis-py found the hiredis parser package (it falls back to a pure-Python parser)."""
    import redis.utils

    return bool(redis.utils.HIREDIS_AVAILABLE)


def describe(redis_server_binary: str) -> dict[str, str]:
    """Ordered label -> value pairs for the report."""
    import redis

    load = ", ".join(f"{value:.2f}" for value in os.getloadavg())
    commit = _command_output(["git", "rev-parse", "--short", "HEAD"], cwd=REPO)
    return {
        "CPU model": _cpu_model(),
        "cores (online / usable by this process)": f"{os.cpu_count()} / {len(os.sched_getaffinity(0))}",
        "kernel": f"{platform.system()} {platform.release()}",
        "load average at start (1, 5, 15 min)": load,
        "Python": platform.python_version(),
        "vesk-core": package_version("vesk-core") or "unknown",
        "repository commit": commit,
        "redis-server": _command_output([redis_server_binary, "--version"]),
        "redis-py": redis.__version__,
        "hiredis (Python parser package)": importable_version("hiredis") or "not installed",
        LIMITS_MACHINE_LABEL: importable_version("limits") or "not installed",
        "matplotlib": importable_version("matplotlib") or "not installed",
        "C++ compiler (floor client)": compiler_version(),
    }
