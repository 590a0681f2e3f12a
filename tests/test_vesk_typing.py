"""The vesk package and its example pass mypy --strict, for the development Python and for
the oldest supported one, and the example runs."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
import redis
from support import RedisServer

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "client_example.py"


@pytest.mark.parametrize("target", [[], ["--python-version", "3.10"]], ids=["this python", "3.10"])
def test_package_and_example_pass_mypy_strict(target: list[str], tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", *target, "--cache-dir", str(tmp_path),
         str(ROOT / "src" / "vesk"), str(EXAMPLE)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
    )  # fmt: skip

    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found")


def test_example_runs(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    url = f"redis://{redis_server.host}:{redis_server.port}/0"

    result = subprocess.run(
        [sys.executable, str(EXAMPLE), url], cwd=ROOT, capture_output=True, text=True, timeout=60
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert "alice, one by one: 5 allowed, 2 denied" in result.stdout
    assert "bob: allowed\ncarol: allowed\nbob: allowed\ndave: allowed\nbob: denied\n" in result.stdout
    assert "calls=8 failures=0 reloads=1" in result.stdout
    assert len(redis_db.keys("example:rl:*")) == 4  # alice, bob, carol, dave
