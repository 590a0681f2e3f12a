"""What the command line prints: decisions and load results, as text or JSON.

Nothing here prints the Redis URL or any credential: a server is described
by its host and port or its socket path only.
"""

from __future__ import annotations

import json
from typing import Any

from ..decision import Decision, LimitState
from .arguments import BenchArguments, DecideArguments
from .bench import BenchResult

__all__ = ["decision_json", "describe_server", "render_bench", "render_decision"]


def describe_server(connection: dict[str, Any]) -> str:
    """Where the client connects, without credentials: "host:port", the socket path, the
    sentinels asked for the service's primary, or a cluster's seed nodes."""
    sentinels = connection.get("sentinels")
    if sentinels:
        return f"sentinels {_addresses(sentinels)} of {connection.get('service_name')}"
    if connection.get("cluster"):
        first = (connection.get("host", "127.0.0.1"), connection.get("port", 6379))
        seeds = [first, *(seed for seed in connection.get("cluster_seeds", ()) if seed != first)]
        return f"cluster seeds {_addresses(seeds)}"
    path = connection.get("unix_socket_path")
    if path is not None:
        return str(path)
    return _address(connection.get("host", "127.0.0.1"), connection.get("port", 6379))


def _address(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _addresses(nodes: Any) -> str:
    return ",".join(_address(host, port) for host, port in nodes)


def _state_json(state: LimitState) -> dict[str, Any]:
    return {
        "name": state.limit.label,
        "allowed": state.allowed,
        "quota": state.quota,
        "remaining": state.remaining,
        "reset_after": state.reset_after,
        "retry_after": state.retry_after,
    }


def decision_json(arguments: DecideArguments, decision: Decision) -> dict[str, Any]:
    """The decision as a JSON object; times in seconds."""
    return {
        "command": arguments.command,
        "identity": arguments.identity,
        "rate": arguments.rate,
        "algorithm": arguments.algorithm,
        "allowed": decision.allowed,
        "limit": decision.limit,
        "remaining": decision.remaining,
        "reset_after": decision.reset_after,
        "retry_after": decision.retry_after,
        "denied_by": None if decision.denied_by is None else decision.denied_by.label,
        "limits": [_state_json(state) for state in decision.states],
        "headers": decision.headers(),
    }


def _seconds(value: float) -> str:
    return f"{value:.3f} s"


def render_decision(arguments: DecideArguments, decision: Decision) -> str:
    """The decision as printed, ending with a newline."""
    if arguments.json:
        return json.dumps(decision_json(arguments, decision), indent=2) + "\n"
    rows = [
        ("limit", str(decision.limit)),
        ("remaining", str(decision.remaining)),
        ("reset after", _seconds(decision.reset_after)),
        ("retry after", _seconds(decision.retry_after)),
    ]
    if decision.denied_by is not None:
        rows.append(("denied by", decision.denied_by.label))
    rows.append(("policy", f"{arguments.rate} ({arguments.algorithm})"))
    lines = [f"{'allowed' if decision.allowed else 'denied'}: {arguments.identity}"]
    lines += [f"  {name:<12} {value}" for name, value in rows]
    if len(decision.states) > 1:
        lines.append("  limits")
        width = max(len(state.limit.label) for state in decision.states)
        lines += [
            f"    {state.limit.label:<{width}}  {'allowed' if state.allowed else 'denied '}"
            f"  {state.remaining} of {state.quota} left, reset after {_seconds(state.reset_after)}"
            for state in decision.states
        ]
    lines.append("  headers")
    lines += [f"    {name}: {value}" for name, value in decision.headers().items()]
    return "\n".join(lines) + "\n"


def render_bench(arguments: BenchArguments, result: BenchResult) -> str:
    """The load result as printed, ending with a newline; latencies in milliseconds."""
    latency = result.latency
    latency_ms = (
        None
        if latency is None
        else {name: getattr(latency, name) / 1e6 for name in ("p50", "p90", "p99", "max")}
    )
    if arguments.json:
        document = {
            "command": "bench",
            "mode": result.mode,
            "workers": result.workers,
            "rate": arguments.rate,
            "algorithm": arguments.algorithm,
            "identities": arguments.identities,
            "duration": arguments.duration,
            "elapsed": result.elapsed,
            "calls": result.calls,
            "calls_per_second": result.calls_per_second,
            "allowed": result.allowed,
            "denied": result.denied,
            "latency_ms": latency_ms,
            "error": None if result.error is None else str(result.error),
        }
        return json.dumps(document, indent=2) + "\n"
    lines = [
        f"bench: {result.workers} {result.mode}, {arguments.rate} ({arguments.algorithm}), "
        f"{arguments.identities} identities",
        f"  {'elapsed':<10} {_seconds(result.elapsed)}",
        f"  {'calls':<10} {result.calls} ({result.calls_per_second:.1f} calls/s)",
        f"  {'allowed':<10} {result.allowed}",
        f"  {'denied':<10} {result.denied}",
    ]
    if latency_ms is None:
        lines.append(f"  {'latency':<10} no call completed")
    else:
        lines.append(f"  {'latency':<10} " + "  ".join(f"{name} {value:.3f} ms" for name, value in latency_ms.items()))
    if result.error is not None:
        lines.append(f"  {'stopped':<10} early: Redis failed (figures until then)")
    return "\n".join(lines) + "\n"
