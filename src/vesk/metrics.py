"""Counting decisions: per policy and outcome, with the time each check took.

The web middleware and decorators take `metrics=` and record every check
through `Metrics.record(policy, outcome, seconds)`. Outcomes:

- "allowed", "denied": Redis decided;
- "cached": a known block answered without Redis (Decision.fallback "cached");
- "failed_open", "failed_closed": Redis failed and on_error "allow" or "deny" decided;
- "local_allowed", "local_denied": Redis failed and the local insurance limiter decided
  (on_error "local");
- "error": Redis failed and the limiter raised (on_error "raise");
- "shadow_denied": the request would have been refused (denied by Redis or by a known
  block) but went through, as a middleware or decorator with `enforce=False`, or a
  limiter made with `shadow=True` (Decision.shadow), lets every request through: how a
  new limit is tried on live traffic before it is enforced.

`CallbackMetrics` hands each record to a plain function; `PrometheusMetrics`
exports them through prometheus_client (the "prometheus" extra), and, for the
clients it is told to watch, the state of each server's circuit breaker and
its changes (see `PrometheusMetrics.watch`, `Client.stats`).
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, runtime_checkable

from .decision import Decision

if TYPE_CHECKING:
    from prometheus_client import CollectorRegistry

    from .client import Client

__all__ = ["BREAKER_STATE_VALUES", "OUTCOMES", "CallbackMetrics", "Metrics", "Outcome", "PrometheusMetrics", "outcome_of"]

Outcome: TypeAlias = Literal[
    "allowed", "denied", "cached", "failed_open", "failed_closed", "local_allowed", "local_denied", "error",
    "shadow_denied",
]

OUTCOMES: tuple[Outcome, ...] = (
    "allowed", "denied", "cached", "failed_open", "failed_closed", "local_allowed", "local_denied", "error",
    "shadow_denied",
)  # fmt: skip

# Seconds; a check on a near Redis takes well under a millisecond, a failing one up to its timeouts.
LATENCY_BUCKETS = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0)

BREAKER_STATE_VALUES: dict[str, int] = {"closed": 0, "half-open": 1, "open": 2}
"""The value of `<namespace>_breaker_state` for each state: the higher, the worse."""

_FALLBACK_OUTCOMES: dict[str, Outcome] = {"cached": "cached", "open": "failed_open", "closed": "failed_closed"}


def outcome_of(decision: Decision) -> Outcome:
    """The outcome a decision counts as."""
    if decision.shadow:
        return "shadow_denied"
    if decision.fallback == "local":
        return "local_allowed" if decision.allowed else "local_denied"
    if decision.fallback is not None:
        return _FALLBACK_OUTCOMES[decision.fallback]
    return "allowed" if decision.allowed else "denied"


@runtime_checkable
class Metrics(Protocol):
    """Receives one record per rate-limit check. Called on the thread (or event loop)
    that made the check: keep it quick and never let it raise."""

    def record(self, policy: str, outcome: Outcome, seconds: float) -> None:
        """One check of `policy` (its name) ended with `outcome` after `seconds`."""
        ...


class CallbackMetrics:
    """Calls `callback(policy, outcome, seconds)` for every check."""

    def __init__(self, callback: Callable[[str, Outcome, float], object]) -> None:
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        self._callback = callback

    def record(self, policy: str, outcome: Outcome, seconds: float) -> None:
        self._callback(policy, outcome, seconds)


class PrometheusMetrics:
    """Exports checks through prometheus_client, in `registry` (its default REGISTRY when None):

    - `<namespace>_decisions_total`, a Counter labelled `policy` and `outcome`;
    - `<namespace>_decision_seconds`, a Histogram of the checks' times, labelled the same;
    - for each client given to `watch`, `<namespace>_breaker_state`, a Gauge per server
      (label `server`, "host:port") worth 0 closed, 1 half-open, 2 open, and
      `<namespace>_breaker_transitions_total`, a Counter labelled `server` and `to`
      ("open": the server became unreachable, "closed": it came back).

    A registry holds each name once: a second PrometheusMetrics on the same registry and
    namespace raises ValueError (prometheus_client's "Duplicated timeseries").
    Raises ImportError when prometheus_client is not installed.
    """

    def __init__(self, registry: CollectorRegistry | None = None, namespace: str = "vesk") -> None:
        try:
            import prometheus_client
        except ImportError as missing:
            raise ImportError(
                "PrometheusMetrics needs prometheus_client: pip install 'vesk-core[prometheus]'"
            ) from missing
        if not isinstance(namespace, str) or not namespace:
            raise ValueError(f"namespace must be a non-empty str, not {namespace!r}")
        if registry is None:
            registry = prometheus_client.REGISTRY
        labels = ("policy", "outcome")
        self._decisions = prometheus_client.Counter(
            "decisions", "Rate-limit checks, by policy and outcome.", labels, namespace=namespace, registry=registry
        )
        self._seconds = prometheus_client.Histogram(
            "decision_seconds", "Time of rate-limit checks, in seconds.", labels,
            namespace=namespace, registry=registry, buckets=LATENCY_BUCKETS,
        )  # fmt: skip
        self._breakers = _BreakerCollector(namespace)
        registry.register(self._breakers)

    def watch(self, client: Client) -> None:
        """Exports the circuit breakers of `client` (read from its stats at each scrape) until
        the client is closed or collected. The Limiter's client, for instance."""
        self._breakers.add(client)

    def record(self, policy: str, outcome: Outcome, seconds: float) -> None:
        self._decisions.labels(policy, outcome).inc()
        self._seconds.labels(policy, outcome).observe(seconds)


class _BreakerCollector:
    """The breakers of the watched clients, read when the registry is scraped."""

    def __init__(self, namespace: str) -> None:
        self._namespace = namespace
        self._lock = threading.Lock()
        self._clients: list[weakref.ref[Client]] = []

    def add(self, client: Client) -> None:
        with self._lock:
            if not any(ref() is client for ref in self._clients):
                self._clients.append(weakref.ref(client))

    def describe(self) -> list[Any]:
        # Names only, so that registering never reads a client.
        return list(self._families())

    def collect(self) -> Iterator[Any]:
        state, transitions = self._families()
        with self._lock:
            self._clients = [ref for ref in self._clients if (alive := ref()) is not None and not alive.closed]
            clients = [client for ref in self._clients if (client := ref()) is not None]
        # Two clients of one server make one series: the worse state, the changes added up.
        states: dict[str, int] = {}
        changes: dict[tuple[str, str], int] = {}
        for client in clients:
            try:
                breakers = client.stats().breakers
            except Exception:  # closed meanwhile: nothing to export
                continue
            for breaker in breakers:
                value = BREAKER_STATE_VALUES[breaker.state]
                states[breaker.address] = max(states.get(breaker.address, 0), value)
                for to, count in (("open", breaker.opened), ("closed", breaker.closed)):
                    changes[breaker.address, to] = changes.get((breaker.address, to), 0) + count
        for server, value in states.items():
            state.add_metric([server], value)
        for (server, to), count in changes.items():
            transitions.add_metric([server, to], count)
        yield state
        yield transitions

    def _families(self) -> tuple[Any, Any]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        state = GaugeMetricFamily(
            f"{self._namespace}_breaker_state",
            "Circuit breaker of each Redis server: 0 closed, 1 half-open, 2 open.",
            labels=["server"],
        )
        transitions = CounterMetricFamily(
            f"{self._namespace}_breaker_transitions",
            "Changes of each Redis server's circuit breaker, by the state changed to.",
            labels=["server", "to"],
        )
        return state, transitions
