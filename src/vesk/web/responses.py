"""What a limited request is answered, in framework-free form.

- Denied (by Redis, by the block cache, or by the local insurance limiter
  under on_error="local"): 429 Too Many Requests with Retry-After,
  RateLimit-Policy and RateLimit (Decision.headers(); the local limiter's
  describe its share).
- Redis failed and on_error="deny" decided (fallback "closed"): 503 Service
  Unavailable with Retry-After only: the service cannot tell whether the
  client is over a limit, and a 429 would blame the client.
- The body is short plain text (text/plain; charset=utf-8) ending with a
  newline: "Too many requests: retry in 3 seconds.\\n", or for the 503
  "Rate limiting is unavailable: retry in 1 second.\\n"; Content-Length
  counts the newline.

On allowed responses the RateLimit headers are added when asked for (for a
local admission, its share's), except when Redis failed and on_error="allow"
let the request through: nothing is known of the client's quota then, and
made-up numbers would mislead clients.
Fields a response already has are kept: under both a middleware and an
endpoint's decorator, the endpoint's own policy speaks.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from http import HTTPStatus
from typing import AnyStr

from ..decision import Decision

__all__ = ["Reply", "merged", "quota_headers", "refusal"]


@dataclass(frozen=True, slots=True)
class Reply:
    """A whole answer: status, header fields and body."""

    status: HTTPStatus
    headers: tuple[tuple[str, str], ...]
    body: bytes

    @property
    def status_line(self) -> str:
        """As WSGI's start_response takes it: "429 Too Many Requests"."""
        return f"{self.status.value} {self.status.phrase}"


def refusal(decision: Decision) -> Reply | None:
    """The answer to a request the decision does not admit; None when it admits it."""
    if decision.allowed:
        return None
    seconds = math.ceil(decision.retry_after)
    wait = f"retry in {seconds} second{'' if seconds == 1 else 's'}."
    if decision.fallback == "closed":
        status = HTTPStatus.SERVICE_UNAVAILABLE
        headers = {"Retry-After": str(seconds)}
        text = f"Rate limiting is unavailable: {wait}\n"
    else:
        status = HTTPStatus.TOO_MANY_REQUESTS
        headers = decision.headers()
        text = f"Too many requests: {wait}\n"
    body = text.encode()
    fields = (*headers.items(), ("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(body))))
    return Reply(status, fields, body)


def quota_headers(decision: Decision) -> dict[str, str]:
    """The RateLimit headers for an admitted request; none when no quota is known."""
    if decision.fallback in ("open", "closed"):
        return {}
    return decision.headers()


def merged(
    headers: Iterable[tuple[AnyStr, AnyStr]], extra: Sequence[tuple[AnyStr, AnyStr]]
) -> list[tuple[AnyStr, AnyStr]]:
    """`headers` and the fields of `extra` they lack (by name, in any case). Fields already there
    stay: an endpoint's own limit, checked inside the middleware, is the more specific answer."""
    fields = list(headers)
    names = {name.lower() for name, _ in fields}
    return fields + [(name, value) for name, value in extra if name.lower() not in names]
