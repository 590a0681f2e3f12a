"""What the web integrations' tests share: a fixed clock, so that every header is known to the
second, the answers expected for it, and metrics that keep what they are given."""

from __future__ import annotations

from .policy import START_US

# The limiters in these tests run at START_US: 40 s into a minute, so a one-minute window
# has 20 s left.
LEFT_IN_MINUTE = 20

# Peers: two ordinary clients, and a proxy in the trusted network.
CLIENT_A, CLIENT_B = "203.0.113.7", "203.0.113.8"
TRUSTED_NETWORK, PROXY = "10.0.0.0/8", "10.1.2.3"

TOO_MANY = "Too many requests: retry in 20 seconds.\n"
UNAVAILABLE = "Rate limiting is unavailable: retry in 1 second.\n"


def clock() -> int:
    return START_US


def quota_headers(label: str, quota: int, remaining: int) -> dict[str, str]:
    """RateLimit-Policy and RateLimit of a one-minute limit at START_US."""
    return {
        "ratelimit-policy": f'"{label}";q={quota};w=60',
        "ratelimit": f'"{label}";r={remaining};t={LEFT_IN_MINUTE}',
    }


def denial_headers(label: str, quota: int) -> dict[str, str]:
    """Every header of the 429 answer for a one-minute limit at START_US."""
    return {
        **quota_headers(label, quota, 0),
        "retry-after": str(LEFT_IN_MINUTE),
        "content-type": "text/plain; charset=utf-8",
        "content-length": str(len(TOO_MANY)),
    }


UNAVAILABLE_HEADERS = {
    "retry-after": "1",
    "content-type": "text/plain; charset=utf-8",
    "content-length": str(len(UNAVAILABLE)),
}

RATE_LIMIT_FIELDS = ("ratelimit", "ratelimit-policy", "retry-after")


class Records:
    """A metrics callback that keeps (policy, outcome) of every record, checking the seconds."""

    def __init__(self) -> None:
        self.records: list[tuple[str, str]] = []

    def __call__(self, policy: str, outcome: str, seconds: float) -> None:
        assert isinstance(seconds, float) and seconds >= 0
        self.records.append((policy, outcome))


# identity="header:X-Api-Key" under "1/minute": (peer, X-Api-Key or None) and the status each
# request gets. A request without the header is its address; a key equal to an address is
# still a key, with its own budget.
API_KEY_REQUESTS = [
    ((CLIENT_A, "k1"), 200),
    ((CLIENT_B, "k1"), 429),
    ((CLIENT_A, "k2"), 200),
    ((CLIENT_A, None), 200),
    ((CLIENT_A, None), 429),
    ((CLIENT_B, CLIENT_A), 200),
]

# A policy of "2/minute" at START_US, read under each algorithm: the seconds until an
# identity's state is empty again after one request (the RateLimit header's t).
RESET_AFTER_ONE_BY_ALGORITHM = {
    "fixed": LEFT_IN_MINUTE,  # the window's end
    "log": 60,  # the entry's age-out
    "bucket": 30,  # one token back at 2 per minute
    "gcra": 30,  # one emission interval
}
