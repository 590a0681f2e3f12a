"""Vesk's rate limiter at work.

Sends a burst of requests through each of the six algorithms and prints every
decision, the response headers of the first denial, a three-limit policy
parsed from a rate string, and the keys the server holds: prefixed, hash-
tagged and hashed, each with a time-to-live.

Starts a throwaway redis-server on a free loopback port unless --port is given.
"""

from __future__ import annotations

import argparse
import logging
import sys
from contextlib import ExitStack
from pathlib import Path

import vesk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from support.redis_server import RedisServer  # noqa: E402  (the test suite's throwaway server)

PREFIX = "demo:rl:"
BURST = 8

LIMITS: list[tuple[str, vesk.Limit]] = [
    ("FixedWindow(5, 60 s)", vesk.FixedWindow(5, 60, name="fixed")),
    ("SlidingWindow(5, 60 s)", vesk.SlidingWindow(5, 60, name="sliding")),
    ("SlidingLog(5, 60 s)", vesk.SlidingLog(5, 60, name="log")),
    ("TokenBucket(5 tokens, +1 per 2 s)", vesk.TokenBucket(5, 1, 2, name="bucket")),
    ("GCRA(1 per 2 s, burst 5)", vesk.GCRA(1, 2, burst=5, name="gcra")),
    ("Concurrency(5 in flight, 30 s leases)", vesk.Concurrency(5, 30, name="inflight")),
]


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="Redis host (with --port)")
    parser.add_argument("--port", type=int, help="use this Redis server instead of a throwaway one")
    return parser.parse_args()


def show(decision: vesk.Decision) -> str:
    verdict = "allowed" if decision.allowed else "denied "
    return (
        f"{verdict}  remaining={decision.remaining:<2} reset_after={decision.reset_after:6.2f}s"
        f"  retry_after={decision.retry_after:5.2f}s"
    )


def burst(limiter: vesk.Limiter, title: str, limit: vesk.Limit) -> None:
    print(f"\n{title}: {BURST} requests from user:alice at once")
    first_denial = None
    for number in range(1, BURST + 1):
        decision = limiter.hit("user:alice", limit)
        print(f"  #{number}  {show(decision)}")
        if not decision.allowed and first_denial is None:
            first_denial = decision
    if first_denial is not None:
        print("  headers of the first denial:")
        for name, value in first_denial.headers().items():
            print(f"    {name}: {value}")


def main() -> int:
    args = parse_args()
    # A Redis failure is reported below in one line; the client's retry lines would repeat it.
    logging.getLogger("vesk").addHandler(logging.NullHandler())
    try:
        return run_demo(args)
    except vesk.ConnectionError as error:
        where = f"{args.host}:{args.port}" if args.port is not None else "the throwaway server"
        print(f"rate_limit_demo: Redis at {where} is unreachable: {error}", file=sys.stderr)
        return 1


def run_demo(args: argparse.Namespace) -> int:
    with ExitStack() as stack:
        if args.port is None:
            server = stack.enter_context(RedisServer())
            host, port = server.address
            print(f"Started a throwaway redis-server on {host}:{port} (pid {server.pid})")
        else:
            host, port = args.host, args.port
            print(f"Using the Redis server at {host}:{port}")
        client = stack.enter_context(vesk.Client(host, port))
        client.ping()  # the client connects on first use: check the server first
        limiter = vesk.Limiter(client, prefix=PREFIX)

        for title, limit in LIMITS:
            limiter.reset("user:alice", limit)
            burst(limiter, title, limit)

        policy = vesk.parse("3/second; 20/minute; 100/hour")
        print("\nPolicy '3/second; 20/minute; 100/hour' for user:bob: all limits charge, or none")
        for _ in range(4):
            decision = limiter.hit("user:bob", *policy)
            denied = f" (denied by {decision.denied_by.label})" if decision.denied_by else ""
            per_limit = ", ".join(f"{state.limit.label} left {state.remaining}" for state in decision.states)
            print(f"  {'allowed' if decision.allowed else 'denied '}{denied}: {per_limit}")

        if args.port is None:
            print(f"\nKeys on the server under {PREFIX!r}: no identity's text, one hash tag per identity")
            with server.client() as inspector:
                for key in sorted(inspector.keys(f"{PREFIX}*")):
                    print(f"  {key.decode()}  ttl={inspector.pttl(key)} ms")
        print(f"\nClient counters: {client.stats()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
