"""The smoke test of an installed vesk wheel, against a redis-server on the host's loopback.

Run by the interpreter of the environment the wheel is installed in (tools/wheel_smoke.sh runs
it inside clean Debian roots). Checks: `vesk.Limiter` admits and then denies; the asyncio
client answers a call; the `vesk check` command admits and then denies; TLS to the server's
TLS port, verified against the given CA, where this build has TLS (else reported skipped).
Prints one line per check ("ok", "FAILED" or "SKIPPED" first); exit status 1 when a check
fails.

Usage: python wheel_smoke.py --port PORT --tls-port PORT --ca CA_FILE
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import uuid
from collections.abc import Callable

import vesk
import vesk._native
import vesk.asyncio

HOST = "127.0.0.1"


class Skipped(Exception):
    pass


def limiter_admits_then_denies(options: argparse.Namespace) -> str:
    with vesk.Client(HOST, options.port) as client:
        limiter = vesk.Limiter(client, prefix=f"smoke:{uuid.uuid4().hex}:")
        limit = vesk.SlidingLog(2, 60)  # any 60 s, not a clock-aligned window the hits may straddle
        decisions = [limiter.hit("user", limit) for _ in range(3)]
    assert [bool(decision) for decision in decisions] == [True, True, False], decisions
    assert decisions[2].retry_after > 0, decisions[2]
    return "vesk.Limiter: 2 of 2 admitted, the third denied"


def asyncio_client_answers(options: argparse.Namespace) -> str:
    async def call() -> vesk.Decision:
        async with await vesk.asyncio.Client.create(HOST, options.port) as client:
            limiter = vesk.asyncio.Limiter(client, prefix=f"smoke:{uuid.uuid4().hex}:")
            return await limiter.hit("user", vesk.GCRA(10, 1))

    decision = asyncio.run(call())
    assert decision.allowed, decision
    return "vesk.asyncio: one call admitted"


def command_admits_then_denies(options: argparse.Namespace) -> str:
    command = os.path.join(os.path.dirname(sys.executable), "vesk")
    # A sliding log counts any minute: the two runs cannot straddle a window boundary.
    arguments = [command, "check", "--url", f"redis://{HOST}:{options.port}/0", "--rate", "1/minute",
                 "--algorithm", "sliding-log", "--prefix", f"smoke:{uuid.uuid4().hex}:", "user"]  # fmt: skip
    codes = [subprocess.run(arguments, capture_output=True, text=True, timeout=60) for _ in range(2)]
    assert [run.returncode for run in codes] == [0, 1], [(run.returncode, run.stdout, run.stderr) for run in codes]
    assert codes[0].stdout.startswith("allowed: user"), codes[0].stdout
    return "vesk check: exit 0 (allowed), then exit 1 (denied)"


def tls_call(options: argparse.Namespace) -> str:
    if not vesk._native.HAS_TLS:
        raise Skipped(f"TLS: this build has none ({vesk._native.TLS_UNAVAILABLE_REASON})")
    with vesk.Client(HOST, options.tls_port, ssl=True, ssl_ca_certs=options.ca) as client:
        decision = vesk.Limiter(client, prefix=f"smoke:{uuid.uuid4().hex}:").hit("user", vesk.FixedWindow(1, 60))
    assert decision.allowed, decision
    return "TLS: a limiter call over TLS, the server verified against the test CA"


CHECKS: list[Callable[[argparse.Namespace], str]] = [
    limiter_admits_then_denies,
    asyncio_client_answers,
    command_admits_then_denies,
    tls_call,
]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    options = parser.parse_args()
    failed = False
    for check in CHECKS:
        try:
            print(f"ok {check(options)}", flush=True)
        except Skipped as reason:
            print(f"SKIPPED {reason}", flush=True)
        except Exception as error:  # noqa: BLE001 - every failure is reported
            print(f"FAILED {check.__name__}: {type(error).__name__}: {error}", flush=True)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
