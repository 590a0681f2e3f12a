"""Exceptions raised by vesk.

Every exception vesk raises about Redis derives from VeskError. Invalid
arguments raise the built-in ValueError and TypeError instead. The native
module raises these classes, so their names and this module are part of the
contract. No message ever contains a password.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .decision import Decision

__all__ = [
    "AuthenticationError",
    "CircuitOpenError",
    "ClusterDownError",
    "ConnectionError",
    "NoScriptError",
    "RateLimitExceeded",
    "ResponseError",
    "TimeoutError",
    "VeskError",
]


class VeskError(Exception):
    """Base class of every error vesk raises about Redis.

    Raised as such for a reply the rate-limit script should never give.
    """


class ConnectionError(VeskError):  # noqa: A001  (vesk.ConnectionError by design)
    """No usable answer came from the server.

    Raised when a connection cannot be opened or set up, breaks before its
    reply arrives, when a TLS certificate is refused (the message begins
    "certificate verify failed: " and the reason when the client refuses the
    server's; such a refusal is never retried), when the client is already
    closed, or (as ClusterDownError)
    when the servers answer that they cannot serve the call now. An operation
    raises it only after its retry attempts are used up. Within
    `Client.run_many`, items whose replies never came hold an instance of it.
    """


class TimeoutError(ConnectionError):  # noqa: A001  (vesk.TimeoutError by design)
    """A reply (or a TLS handshake) took longer than its timeout, on the last attempt.

    The command may still have run on the server. A TCP connect that times
    out raises ConnectionError ("Redis Connection Failed: Connection timed
    out"): nothing was sent.
    """


class AuthenticationError(ConnectionError):
    """The server refused the client's credentials while a connection was set up.

    Raised from the constructor, or from an operation that had to reopen a
    connection: a wrong username or password (WRONGPASS), or no password for
    a server that requires one (NOAUTH). The message holds the server's text,
    never the password.
    """


class ClusterDownError(ConnectionError):
    """The servers answered that they cannot serve the call now, and kept answering so.

    Raised for the "not now" answers that speak for the deployment rather
    than for one call: CLUSTERDOWN (the cluster is down, or no primary serves
    the keys' slot, as during a failover), TRYAGAIN (the slot is being moved
    between nodes) and MASTERDOWN (the server reached is a replica that lost
    its primary). Nothing ran: a call, an item of `Client.run_many` and a call
    of vesk.asyncio.Client alike, is sent again under its retry policy and
    raises (or holds) this once the attempts are used up. The message is the server's text
    (after "SCRIPT LOAD error: " when a load was refused).
    """


class ResponseError(VeskError):
    """The server answered with an error reply, or with a reply the client cannot read.

    For a script run, the message is the server's text unchanged, e.g. a
    script's own error or NOPERM for a key the user may not touch; a script
    the server refuses to load reads "SCRIPT LOAD error: " and the server's
    text. Such an answer is never retried, except the server's "not now"
    answers given before anything ran (BUSY, LOADING), which are retried like
    a lost connection; the "not now" answers of the cluster or replication
    (CLUSTERDOWN, TRYAGAIN, MASTERDOWN) are retried too and raise
    ClusterDownError instead.

    A reply that came but cannot be parsed (nested deeper than the reply
    reader takes, or malformed) raises it with the reader's reason, e.g.
    "No support for nested multi bulk replies with depth > 7": the command
    ran, so it is never sent again, and the connection is reopened before its
    next use.
    """


class CircuitOpenError(ConnectionError):
    """The server was unreachable for the last calls, so this one was not even tried.

    After `breaker_failures` consecutive calls to one server failed for want of it (no
    connection, a timeout, CLUSTERDOWN), the client's circuit breaker for that server opens:
    for `breaker_cooldown` seconds, calls to it raise this at once, without a network wait
    or a retry. Then one call is let through; its success closes the breaker, its failure
    opens it for another cooldown. Nothing was sent. The message names the server:
    "Redis at host:port unreachable: failing fast (circuit open)".
    """


class NoScriptError(ResponseError):
    """The server answered NOSCRIPT right after the script was loaded: the digest is not the
    script's (a Script's never is), or the server forgot it at once."""


class RateLimitExceeded(Exception):
    """Limiter.wait gave up: the request was not admitted before its timeout.

    Not a VeskError: Redis answered, and the answer was no. `decision` is
    the last denial, whose `retry_after` tells how much longer it would take.
    """

    def __init__(self, decision: Decision) -> None:
        super().__init__(f"rate limit exceeded; retry after {decision.retry_after:.3f} s")
        self.decision = decision
