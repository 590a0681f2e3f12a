"""The benchmark's native helpers: building them into build/bench/ and running them.

Builds are skipped while the binary is newer than its sources, and a fresh
binary is renamed into place, so two runs at once never see half a file.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH_DIR = REPO / "bench"
BUILD_DIR = REPO / "build" / "bench"
ENGINE_SRC = REPO / "src" / "client"

FLOOR_SOURCES = [BENCH_DIR / "floor_client.cpp", ENGINE_SRC / "sha256.cpp", ENGINE_SRC / "sha256_x86.cpp",
                 ENGINE_SRC / "sha256.hpp", ENGINE_SRC / "sha256_x86.hpp"]
PROXY_SOURCES = [BENCH_DIR / "latency_proxy.c"]
STARTUP_TIMEOUT = 10.0


class BenchError(RuntimeError):
    pass


def _up_to_date(output: Path, sources: list[Path]) -> bool:
    if not output.exists():
        return False
    built = output.stat().st_mtime
    return all(source.stat().st_mtime <= built for source in sources)


def _build(output: Path, sources: list[Path], command: list[str]) -> Path:
    """Runs command (with "-o" and a temporary path appended) unless output is current."""
    if _up_to_date(output, sources):
        return output
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=output.name + ".", dir=BUILD_DIR)
    os.close(handle)
    try:
        result = subprocess.run([*command, "-o", temporary], capture_output=True, text=True, cwd=REPO)
        if result.returncode != 0:
            raise BenchError(f"building {output.name} failed:\n{result.stdout}{result.stderr}")
        os.chmod(temporary, 0o755)
        os.replace(temporary, output)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    return output


def build_floor_client() -> Path:
    """The bare-hiredis floor, compiled together with the engine's own SHA-256 routine."""
    compiled = [str(source) for source in FLOOR_SOURCES if source.suffix == ".cpp"]
    return _build(
        BUILD_DIR / "floor_client",
        FLOOR_SOURCES,
        ["g++", "-std=c++17", "-O2", f"-I{ENGINE_SRC}", *compiled, "-lhiredis", "-lcrypto"],
    )


def build_latency_proxy() -> Path:
    return _build(BUILD_DIR / "latency_proxy", PROXY_SOURCES, ["gcc", "-std=c11", "-O2", str(PROXY_SOURCES[0])])


def compiler_version() -> str:
    result = subprocess.run(["g++", "--version"], capture_output=True, text=True)
    return result.stdout.splitlines()[0] if result.returncode == 0 and result.stdout else "unknown"


def run_floor(binary: Path, host: str, port: int, sha: str, calls: int, warmup: int, key: str,
              prefix: str, limit: int, window_ms: int, batch: int = 0) -> dict[str, str]:
    """One floor run; returns its printed key=value pairs. Raises BenchError if it fails.

    batch 0: `calls` single calls on `key`. batch N: `calls` pipelined batches of N calls on the keys
    f"{key}:0" .. f"{key}:{N - 1}" (see floor_client.cpp).
    """
    command = [str(binary), host, str(port), sha, str(calls), str(warmup), key, prefix, str(limit), str(window_ms),
               str(batch)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise BenchError(f"floor client failed: {result.stderr.strip()}")
    return dict(pair.split("=", 1) for pair in result.stdout.split())


class LatencyProxy:
    """The delaying proxy as a context manager; `port` is where clients connect. Stopped by PID."""

    def __init__(self, binary: Path, upstream_host: str, upstream_port: int, delay_us: int) -> None:
        self._command = [str(binary), upstream_host, str(upstream_port), str(delay_us)]
        self._process: subprocess.Popen[str] | None = None
        self.port: int | None = None

    def __enter__(self) -> LatencyProxy:
        self._process = subprocess.Popen(
            self._command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        line = self._process.stdout.readline() if self._process.stdout else ""
        if not line.startswith("port "):
            self.__exit__(None, None, None)
            raise BenchError(f"latency proxy did not start: {line!r}")
        self.port = int(line.split()[1])
        return self

    def __exit__(self, *exc_info: object) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=STARTUP_TIMEOUT)
