"""Clients for the command line, from the checked URL.

The URL's options are checked in full only when a client is made (a port
out of range, TLS files without rediss://, TLS files that cannot be used:
missing, unreadable or not PEM); such a mistake is a bad argument, raised as
UsageError, not a Redis error.
"""

from __future__ import annotations

from typing import Any

from ..asyncio import Client as AsyncClient
from ..client import Client
from ..errors import ConnectionError
from .arguments import BenchArguments, DecideArguments
from .exits import UsageError

__all__ = ["async_client", "sync_client"]

# How the client's ConnectionError for TLS files that cannot be used begins: the files are
# loaded as the client is made, before anything connects.
_UNUSABLE_TLS_FILES = "TLS settings cannot be used: "


def sync_client(arguments: DecideArguments | BenchArguments, *, max_connections: int) -> Client:
    """A connected client; `max_connections` unless the URL names a pool size. Raises VeskError or UsageError."""
    options = dict(arguments.connection)
    options.setdefault("max_connections", max_connections)
    try:
        return Client(**options)
    except (TypeError, ValueError) as error:
        raise _bad_url(arguments, error) from None
    except ConnectionError as error:
        raise _bad_tls_files(arguments, error) from None


async def async_client(arguments: BenchArguments) -> AsyncClient:
    """A connected asyncio client, made without blocking the loop. Raises VeskError or UsageError."""
    options: dict[str, Any] = dict(arguments.connection)
    try:
        return await AsyncClient.create(**options)
    except (TypeError, ValueError) as error:
        raise _bad_url(arguments, error) from None
    except ConnectionError as error:
        raise _bad_tls_files(arguments, error) from None


def _bad_tls_files(arguments: DecideArguments | BenchArguments, error: ConnectionError) -> Exception:
    """A UsageError for TLS files that cannot be used; any other failure as it is."""
    return _bad_url(arguments, error) if str(error).startswith(_UNUSABLE_TLS_FILES) else error


def _bad_url(arguments: DecideArguments | BenchArguments, error: Exception) -> UsageError:
    # The client's messages name options and values, never the password.
    return UsageError(f"{arguments.url_source}: {error}")
