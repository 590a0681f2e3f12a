"""A fixed-window rate limiter on the vesk package.

Checks one user's requests one by one with Client.run, then a batch for
several users at once with Client.run_many, and prints the client's counters.

Usage: python examples/client_example.py [REDIS_URL]   (default redis://127.0.0.1:6379/0)
"""

from __future__ import annotations

import sys
from pathlib import Path

import vesk

FIXED_WINDOW = vesk.Script((Path(__file__).resolve().parent / "fixed_window.lua").read_text())
LIMIT = 5  # requests per window
WINDOW_MS = 60_000


def allowed(reply: object) -> bool:
    """The script answers [allowed (1 or 0), requests seen in this window]."""
    match reply:
        case [int(verdict), int()]:
            return verdict == 1
        case _:
            raise TypeError(f"unexpected reply from the rate-limit script: {reply!r}")


def main(url: str) -> int:
    with vesk.Client.from_url(url, key_prefix="example:rl:", socket_timeout=0.5) as client:
        verdicts = [allowed(client.run(FIXED_WINDOW, ["user:alice"], [LIMIT, WINDOW_MS])) for _ in range(LIMIT + 2)]
        print(f"alice, one by one: {verdicts.count(True)} allowed, {verdicts.count(False)} denied")

        users = ["bob", "carol", "bob", "dave", "bob"]
        outcomes = client.run_many(FIXED_WINDOW, [([f"user:{user}"], [2, WINDOW_MS]) for user in users])
        for user, outcome in zip(users, outcomes, strict=True):
            if isinstance(outcome, vesk.VeskError):
                print(f"{user}: check failed ({outcome}); allowing by default")
            else:
                print(f"{user}: {'allowed' if allowed(outcome) else 'denied'}")

        stats = client.stats()
        print(f"calls={stats.calls} failures={stats.failures} reloads={stats.reloads}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "redis://127.0.0.1:6379/0"))
