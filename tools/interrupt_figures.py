#!/usr/bin/env python3
"""Prints, for whichever _vesk_core the interpreter imports (printed first):

- how long a call on the main thread, waiting on a paused redis-server, takes to end after
  SIGINT, per operation with timeout_ms 0 and 2000, and for a call waiting for the only
  pooled connection (each in a child process; waits are capped at 10 s), and what it ended with;
- how many times a script that INCRs a key and then answers an error runs per failing
  eval_sha call.

Usage: .venv/bin/python tools/interrupt_figures.py   (under a minute; loopback servers of its own)
"""

from __future__ import annotations

import gc
import hashlib
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import _vesk_core  # noqa: E402

from support import RedisServer  # noqa: E402
from support.interrupted_call import EXITED, OPERATIONS, interrupt_call  # noqa: E402

CAP_S = 10.0
TIMEOUTS_MS = (0, 2000)
FAILING_SCRIPT = "redis.call('INCR', KEYS[1]) return redis.error_reply('bad config')"
FAILING_CALLS = 5
COLUMN = 44


def interrupt_row(server: RedisServer, log_file: str, label: str, operation: str, hold_pool: bool = False) -> None:
    cells = []
    for timeout_ms in TIMEOUTS_MS:
        result = interrupt_call(
            server, operation, timeout_ms, hold_pool=hold_pool, wait_s=CAP_S, log_file=log_file, check_after=False
        )
        if result.ended is None or result.seconds is None:
            cells.append(f">{CAP_S:.0f} s".ljust(COLUMN))
        else:
            if result.ended["stage"] == EXITED:
                ended = f"child exited: {result.ended['message']}"
            else:
                ended = result.ended.get("raised") or f"returned {result.ended.get('returned')!r}"
            cells.append(f"{result.seconds * 1000:7.0f} ms  {ended}".ljust(COLUMN))
    print((f"{label:<38}" + "".join(cells)).rstrip(), flush=True)


def runs_per_failing_call(server: RedisServer, log_file: str) -> None:
    client = _vesk_core.RedisClient("127.0.0.1", server.port, pool_size=1, timeout_ms=200, log_file=log_file)
    sha = client.load_script(FAILING_SCRIPT)
    assert sha == hashlib.sha1(FAILING_SCRIPT.encode()).hexdigest()
    errors = set()
    for _ in range(FAILING_CALLS):
        try:
            client.eval_sha(sha, ["figures:runs"], [])
        except RuntimeError as error:
            errors.add(str(error))
    del client
    gc.collect()
    with server.client() as inspector:
        runs = int(inspector.get("figures:runs") or 0)
    print(
        f"script runs per failing eval_sha call: {runs / FAILING_CALLS:g} "
        f"({runs} runs in {FAILING_CALLS} calls; raised {sorted(errors)})"
    )


def main() -> int:
    print(f"_vesk_core: {_vesk_core.__file__}")
    print(f"SIGINT to the end of a call waiting on a paused server (cap {CAP_S:.0f} s):")
    print((f"{'call':<38}" + "".join(f"timeout_ms={timeout_ms}".ljust(COLUMN) for timeout_ms in TIMEOUTS_MS)).rstrip())
    with tempfile.TemporaryDirectory(prefix="vesk-interrupt-figures-") as directory:
        log_file = str(Path(directory) / "vesk.log")
        with RedisServer() as server:
            for operation in OPERATIONS:
                interrupt_row(server, log_file, f"{operation} (reply wait)", operation)
            interrupt_row(server, log_file, "eval_script (pooled-connection wait)", "eval_script", hold_pool=True)
            runs_per_failing_call(server, log_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
