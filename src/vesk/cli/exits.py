"""The command line's exit codes."""

from __future__ import annotations

from enum import IntEnum

__all__ = ["Exit"]


class Exit(IntEnum):
    """What `vesk` exits with; `--help` lists the same codes."""

    OK = 0
    """Done; for check and peek: the request is (or would be) allowed."""
    DENIED = 1
    """check and peek: the request is (or would be) denied."""
    USAGE = 2
    """A bad argument: an unknown algorithm, a rate or URL that does not parse, TLS files the URL
    names that cannot be used, a cost too high."""
    REDIS = 3
    """The server could not be reached, refused the credentials or answered with an error."""
    INTERRUPTED = 130
    """Ctrl-C."""


class UsageError(Exception):
    """A bad argument that shows only once used; reported as one line with Exit.USAGE."""
