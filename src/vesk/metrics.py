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
exports them through prometheus_client (the "prometheus" extra).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Literal, Protocol, TypeAlias, runtime_checkable

from .decision import Decision

if TYPE_CHECKING:
    from prometheus_client import CollectorRegistry

__all__ = ["OUTCOMES", "CallbackMetrics", "Metrics", "Outcome", "PrometheusMetrics", "outcome_of"]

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
    - `<namespace>_decision_seconds`, a Histogram of the checks' times, labelled the same.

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

    def record(self, policy: str, outcome: Outcome, seconds: float) -> None:
        self._decisions.labels(policy, outcome).inc()
        self._seconds.labels(policy, outcome).observe(seconds)
