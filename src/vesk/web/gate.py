"""What every middleware and decorator does around one check, whatever the server interface:
whose budget a request charges, timing and recording the check, the headers an admitted
response gets, and a decorator's policy name."""

from __future__ import annotations

import time
from collections.abc import Iterable
from types import TracebackType
from typing import Generic, TypeVar

from ..decision import Decision
from ..metrics import Metrics, Outcome, outcome_of
from .proxies import ProxyLike, TrustedProxies
from .responses import quota_headers
from .routes import Policy, PolicyLike, as_policy

__all__ = ["Check", "EndpointPolicy", "Gate"]

# The type of an interface's identity callable.
_Identify = TypeVar("_Identify")


class Check:
    """Times one check and records it on leaving: the decision's outcome, or "error" when
    the check raised an exception (a cancelled or interrupted check is not recorded)."""

    def __init__(self, metrics: Metrics | None, policy: Policy) -> None:
        self._metrics = metrics
        self._policy = policy
        self._outcome: Outcome | None = None
        self._start = 0.0

    def __enter__(self) -> Check:
        self._start = time.perf_counter()
        return self

    def decided(self, decision: Decision) -> Decision:
        self._outcome = outcome_of(decision)
        return decision

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if self._metrics is None:
            return
        if error is not None:
            if not isinstance(error, Exception):
                return
            self._outcome = "error"
        if self._outcome is not None:
            self._metrics.record(self._policy.name, self._outcome, time.perf_counter() - self._start)


class Gate(Generic[_Identify]):
    """The settings of a middleware or decorator, whatever its interface; each interface adds
    its limiter and how it checks a request, and names the type of its identity callable.
    Immutable once made; safe to share between threads."""

    def __init__(
        self, *, identity: _Identify | None, trusted_proxies: Iterable[ProxyLike], headers: bool, metrics: Metrics | None
    ) -> None:
        if identity is not None and not callable(identity):
            raise TypeError(f"identity must be callable, not {type(identity).__name__}")
        if not isinstance(headers, bool):
            raise TypeError(f"headers must be a bool, not {type(headers).__name__}")
        if metrics is not None and not isinstance(metrics, Metrics):
            raise TypeError(
                f"metrics must have a record(policy, outcome, seconds) method, not {type(metrics).__name__}"
            )
        self.proxies = TrustedProxies(trusted_proxies)
        self.identity = identity
        self.headers = headers
        self.metrics = metrics

    def key(self, policy: Policy, identity: object) -> str:
        """The identity the limiter checks: the client's, within the policy, so that policies
        with equal limits keep separate budgets."""
        if not isinstance(identity, str):
            raise TypeError(f"identity must return a str, not {type(identity).__name__}")
        return f"{policy.name}\x00{identity}"

    def check(self, policy: Policy) -> Check:
        return Check(self.metrics, policy)

    def extra_headers(self, decision: Decision) -> list[tuple[str, str]]:
        """The headers an admitted response gets: the RateLimit fields when asked for."""
        return list(quota_headers(decision).items()) if self.headers else []


class EndpointPolicy:
    """A decorator's policy: named `name`, or after each endpoint it decorates (its module and
    qualified name), so that endpoints with equal limits keep separate budgets."""

    def __init__(self, rates: PolicyLike, name: str | None) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        as_policy(name or "endpoint", rates)  # a bad policy fails where it is written
        self._rates = rates
        self._name = name

    def of(self, endpoint: object) -> Policy:
        if not callable(endpoint):
            raise TypeError(f"limit() decorates a callable endpoint, not {type(endpoint).__name__}")
        name = self._name or f"{getattr(endpoint, '__module__', '')}.{getattr(endpoint, '__qualname__', '')}"
        return as_policy(name, self._rates)
