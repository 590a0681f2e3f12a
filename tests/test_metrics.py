"""vesk.metrics: the outcome each decision counts as, the callback and Prometheus exports, and
the extra to install when prometheus_client is missing. The web tests check that every check
of the middleware and decorators is recorded."""

from __future__ import annotations

import re
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
import redis
from prometheus_client import CollectorRegistry
from support import RedisServer

import vesk
from vesk.metrics import OUTCOMES, CallbackMetrics, Metrics, PrometheusMetrics, outcome_of

LIMIT = vesk.FixedWindow(1, 60)


@pytest.fixture
def client(redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[vesk.Client]:
    with vesk.Client(port=redis_server.port) as client:
        yield client


def test_decisions_count_as_allowed_denied_and_cached(client: vesk.Client) -> None:
    limiter = vesk.Limiter(client, prefix="test:", block_cache=True)

    outcomes = [outcome_of(limiter.hit("u", LIMIT)) for _ in range(3)]

    assert outcomes == ["allowed", "denied", "cached"]


@pytest.mark.parametrize(("on_error", "outcome"), [("allow", "failed_open"), ("deny", "failed_closed")])
def test_decisions_of_the_failure_policy_count_as_failures(
    private_redis: RedisServer, on_error: vesk.limiter.OnError, outcome: str
) -> None:
    with vesk.Client(port=private_redis.port, socket_timeout=0.2, retry_attempts=1) as client:
        limiter = vesk.Limiter(client, on_error=on_error)
        private_redis.stop()

        assert outcome_of(limiter.hit("u", LIMIT)) == outcome


def test_callback_metrics_hands_every_record_on() -> None:
    records: list[tuple[str, str, float]] = []
    metrics = CallbackMetrics(lambda *record: records.append(record))

    metrics.record("/login", "denied", 0.002)
    metrics.record("*", "allowed", 0.001)

    assert isinstance(metrics, Metrics)
    assert records == [("/login", "denied", 0.002), ("*", "allowed", 0.001)]
    with pytest.raises(TypeError, match="callback must be callable, not str"):
        CallbackMetrics("print")  # type: ignore[arg-type]


@pytest.mark.parametrize("namespace", ["vesk", "shop"])
def test_prometheus_metrics_count_and_time_each_policy_and_outcome(namespace: str) -> None:
    registry = CollectorRegistry()
    metrics = PrometheusMetrics(registry, namespace=namespace)

    for outcome, seconds in [("allowed", 0.0002), ("allowed", 0.0004), ("denied", 0.003)]:
        metrics.record("/login", outcome, seconds)  # type: ignore[arg-type]
    metrics.record("*", "failed_open", 0.2)

    def sample(name: str, policy: str, outcome: str, **labels: str) -> float | None:
        return registry.get_sample_value(f"{namespace}_{name}", {"policy": policy, "outcome": outcome, **labels})

    assert sample("decisions_total", "/login", "allowed") == 2
    assert sample("decisions_total", "/login", "denied") == 1
    assert sample("decisions_total", "*", "failed_open") == 1
    assert sample("decisions_total", "*", "allowed") is None
    assert sample("decision_seconds_count", "/login", "allowed") == 2
    assert sample("decision_seconds_sum", "/login", "allowed") == pytest.approx(0.0006)
    assert sample("decision_seconds_bucket", "/login", "allowed", le="0.00025") == 1
    assert sample("decision_seconds_bucket", "*", "failed_open", le="0.1") == 0


def test_prometheus_metrics_take_a_registry_once_per_namespace() -> None:
    registry = CollectorRegistry()
    PrometheusMetrics(registry)
    PrometheusMetrics(registry, namespace="other")

    with pytest.raises(ValueError, match="Duplicated timeseries"):
        PrometheusMetrics(registry)


def test_prometheus_metrics_name_the_extra_when_prometheus_client_is_missing(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "prometheus_client", None)

    with pytest.raises(ImportError, match=r"^PrometheusMetrics needs prometheus_client: pip install 'vesk-core\[prometheus\]'$"):
        PrometheusMetrics(CollectorRegistry())


ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    ("document", "opening"), [("README.md", "one outcome of"), ("docs/policies-and-headers.md", "Outcomes:")]
)
def test_the_docs_list_every_outcome_a_check_can_record(document: str, opening: str) -> None:
    text = (ROOT / document).read_text(encoding="utf-8")
    listing = text[text.index(opening) :]
    listing = listing[: listing.index(".\n")]  # to the end of the sentence

    assert set(re.findall(r"`(\w+)`", listing)) == set(OUTCOMES)
