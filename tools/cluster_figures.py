#!/usr/bin/env python3
"""Runs each scenario of tests/cluster_scenarios.py once, on a Redis Cluster (3 primaries,
1 replica each) and a Sentinel setup (a primary, a replica, 3 sentinels) of its own on
loopback, and prints the table of tools/fault_figures.py, one row per scenario, then what
each scenario measured of the topology (promotion times, keys moved, ASK redirects taken).
Exits 1 when a call got a wrong answer or failed outside a fault; a client that cannot be
opened at all is an error with its traceback.

Usage: .venv/bin/python tools/cluster_figures.py [--client redis-py|vesk]   (about 30 s;
redis-py's RedisCluster and Sentinel clients by default)
"""

from __future__ import annotations

import argparse
import functools
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import cluster_scenarios as scenarios  # noqa: E402
from fault_figures import table_header, table_row  # noqa: E402
from fault_scenarios import CallLog  # noqa: E402
from support.cluster import ClusterTopology  # noqa: E402
from support.sentinel import SentinelTopology  # noqa: E402
from support.topology_clients import (  # noqa: E402
    REDIS_PY,
    TOPOLOGY_CLIENT_KINDS,
    ClientSettings,
    open_cluster_client,
    open_sentinel_client,
)


def run_all(kind: str) -> list[CallLog]:
    """Every scenario in turn; the topology is healed between them."""
    logs = []
    with ClusterTopology(primaries=3, replicas=1) as cluster:
        for scenario in scenarios.CLUSTER_SCENARIOS:
            cluster.heal()
            logs.append(scenario(cluster, functools.partial(open_cluster_client, kind)))
            print(table_row(logs[-1].figures()), flush=True)
    with SentinelTopology() as sentinel:
        logs.append(scenarios.sentinel_failover(sentinel, functools.partial(open_sentinel_client, kind)))
        print(table_row(logs[-1].figures()), flush=True)
    return logs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--client", choices=TOPOLOGY_CLIENT_KINDS, default=REDIS_PY, help="the client to drive (default: redis-py)"
    )
    kind = parser.parse_args().client
    settings = ClientSettings()
    print(
        f"{kind}: timeout {settings.timeout_s * 1000:.0f} ms, {settings.attempts} attempts, "
        f"{settings.backoff_ms} ms before the first retry; {scenarios.THREADS} threads in the fault scenarios"
    )
    print(table_header())
    logs = run_all(kind)
    print()
    for log in logs:
        facts = ", ".join(f"{name}: {value}" for name, value in log.facts.items())
        print(f"{log.name}: {facts or '-'}")
    bad = any(log.wrong or scenarios.failed_outside_the_fault(log) for log in logs)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
