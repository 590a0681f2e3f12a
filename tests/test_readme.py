"""The README's first example runs as written and prints what the README says it prints."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import redis

from support import RedisServer

README = Path(__file__).resolve().parents[1] / "README.md"


def first_python_example() -> str:
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    return blocks[0]


def test_the_first_example_admits_ten_then_denies(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    example = first_python_example().replace("127.0.0.1:6379", f"127.0.0.1:{redis_server.port}")
    assert example != first_python_example(), "the example no longer names the default server"
    result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=60, check=True)
    lines = [line.split() for line in result.stdout.splitlines()]
    assert [line[1] for line in lines] == ["True"] * 10 + ["False"] * 2
    assert all(float(line[3]) > 0 for line in lines[10:])
