"""What the cluster and Sentinel topologies share: waiting with a deadline for a state to
be reached, one raw command to a node, and a node's replication state."""

from __future__ import annotations

import time
from collections.abc import Callable

from .redis_server import RedisServer

# How long a topology may take to settle after a change: a failover, a restart, a reshard.
CHANGE_TIMEOUT = 30.0
POLL_INTERVAL_S = 0.05


class TopologyError(RuntimeError):
    pass


def wait_until(problem: Callable[[], str | None], timeout: float, what: str) -> float:
    """Polls problem() until it returns None; returns the seconds that took. Raises
    TopologyError with the last problem once `timeout` seconds have passed."""
    started = time.monotonic()
    while (found := problem()) is not None:
        if time.monotonic() - started > timeout:
            raise TopologyError(f"{what}: not reached within {timeout:.0f} s; last seen: {found}")
        time.sleep(POLL_INTERVAL_S)
    return time.monotonic() - started


def ask(node: RedisServer, *command: object) -> object:
    """One command on a fresh connection to `node`. Its name and subcommand given apart
    ("CLUSTER", "NODES") get the raw reply, bytes not parsed by redis-py."""
    with node.client() as client:
        return client.execute_command(*command)


def info_fields(text: bytes) -> dict[str, str]:
    """"name:value" lines (as CLUSTER INFO answers) as a dict of str."""
    pairs = (line.partition(":") for line in text.decode().splitlines() if ":" in line)
    return {name: value for name, _, value in pairs}


def replication(node: RedisServer) -> dict[str, str]:
    """INFO replication of `node`, every value as str."""
    with node.client() as client:
        return {name: str(value) for name, value in client.info("replication").items()}
