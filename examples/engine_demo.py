"""The engine module alone: a fixed-window rate limiter on _vesk_core.

Loads a small Lua script, sends a burst of requests for a few users through
RedisClient.eval_script, and prints how many each was allowed and denied.
Then shows that the server holds only hashed key names, and the engine's log.

Starts a throwaway redis-server on a free loopback port unless --port is given.
"""

from __future__ import annotations

import argparse
import hashlib
import sys
import tempfile
from contextlib import ExitStack
from pathlib import Path

import _vesk_core

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from support.redis_server import RedisServer  # noqa: E402  (the test suite's throwaway server)

SCRIPT = (HERE / "fixed_window.lua").read_text()
KEY_PREFIX = "demo:rl:"


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="Redis host (with --port)")
    parser.add_argument("--port", type=int, help="use this Redis server instead of a throwaway one")
    parser.add_argument("--limit", type=int, default=10, help="requests allowed per window")
    parser.add_argument("--window-ms", type=int, default=60_000, help="window length in milliseconds")
    parser.add_argument("--burst", type=int, default=25, help="requests sent per user")
    return parser.parse_args()


def run_burst(client: _vesk_core.RedisClient, users: dict[str, int], limit: int, window_ms: int) -> dict[str, list[int]]:
    """Sends each user's requests interleaved; returns [allowed, denied] per user."""
    sha = hashlib.sha1(SCRIPT.encode()).hexdigest()
    tally = {user: [0, 0] for user in users}
    for round_number in range(max(users.values())):
        for user, requests in users.items():
            if round_number >= requests:
                continue
            allowed, _count = client.eval_script(sha, SCRIPT, [f"user:{user}"], [limit, window_ms], key_prefix=KEY_PREFIX)
            tally[user][0 if allowed else 1] += 1
    return tally


def main() -> int:
    args = parse_args()
    with ExitStack() as stack:
        workdir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vesk-demo-")))
        if args.port is None:
            server = stack.enter_context(RedisServer())
            host, port = server.host, server.port
            print(f"Started a throwaway redis-server on {host}:{port} (pid {server.pid})")
        else:
            host, port = args.host, args.port
            print(f"Using the Redis server at {host}:{port}")

        log_file = workdir / "vesk.log"
        users = {"alice": args.burst, "bob": args.limit // 2, "carol": args.limit + 3}
        try:
            client = _vesk_core.RedisClient(host, port, pool_size=2, timeout_ms=500, log_file=str(log_file))
            print(f"PING -> {client.ping()}")
            # The script is not loaded beforehand: the first call finds it missing
            # and eval_script loads it by itself.
            tally = run_burst(client, users, args.limit, args.window_ms)
        except RuntimeError as error:  # the engine's connection and reply failures
            print(f"engine_demo: Redis at {host}:{port} is unreachable: {error}", file=sys.stderr)
            return 1

        print(f"\nFixed window: {args.limit} requests per {args.window_ms} ms")
        print(f"{'user':<8}{'sent':>6}{'allowed':>9}{'denied':>8}")
        for user, (allowed, denied) in tally.items():
            print(f"{user:<8}{users[user]:>6}{allowed:>9}{denied:>8}")

        if args.port is None:
            print("\nKeys on the server (the caller's key names never reach it):")
            with server.client() as inspector:
                for key in sorted(inspector.keys(f"{KEY_PREFIX}*")):
                    print(f"  {key.decode()}")
            print(f"  sha256('user:alice') = {hashlib.sha256(b'user:alice').hexdigest()}")

        # The start of the log shows the first call: the server did not hold
        # the script, so the engine loaded it and ran the call again.
        lines = log_file.read_text().splitlines()
        print(f"\nEngine log ({log_file.name}, {len(lines)} lines), first lines:")
        for line in lines[:10]:
            print(f"  {line}")
        del client
    return 0


if __name__ == "__main__":
    sys.exit(main())
