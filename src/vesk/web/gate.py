"""What every middleware and decorator does around one check, whatever the server interface:
whose budget a request charges, timing and recording the check, whether a denial refuses the
request, the headers an admitted response gets, and a decorator's policy name."""

from __future__ import annotations

import time
from collections.abc import Iterable
from types import TracebackType
from typing import Generic, TypeVar

from ..decision import Decision
from ..metrics import Metrics, Outcome, outcome_of
from ..rates import Algorithm
from .proxies import ProxyLike, TrustedProxies
from .responses import Reply, quota_headers, refusal
from .routes import Policy, PolicyLike, as_policy

__all__ = ["Check", "EndpointPolicy", "Gate", "IdentitySource"]

# The type of an interface's identity callable.
_Identify = TypeVar("_Identify")

# The identity sources given by name: the client's address, a request header, the signed-in user.
ADDRESS = "ip"
_HEADER_PREFIX = "header:"
USER = "user"


class IdentitySource(Generic[_Identify]):
    """Where a request's identity comes from: "ip" (the client's address, the default),
    "header:<Name>" (that header's value, e.g. an API key; the client's address when the
    request has none), "user" where the interface knows users, or a callable on the request.
    A header's value is checked as "header:<name>:<value>" (name in lower case), a user
    as "user:<id>": no address starts with either word (an address starts with a digit,
    a hex digit or ":"), so that neither can pass for an address or for each other."""

    def __init__(self, identity: _Identify | str | None, *, user: bool = False) -> None:
        self.function: _Identify | None = None
        self.header: str | None = None
        self.user = False
        if identity is None or identity == ADDRESS:
            return
        if callable(identity):
            self.function = identity
            return
        if not isinstance(identity, str):
            raise TypeError(f"identity must be callable or a str, not {type(identity).__name__}")
        header = identity[len(_HEADER_PREFIX) :] if identity.startswith(_HEADER_PREFIX) else ""
        if _is_token(header):
            self.header = header.lower()
        elif user and identity == USER:
            self.user = True
        else:
            names = "'ip', 'header:<name>', 'user'" if user else "'ip', 'header:<name>'"
            raise ValueError(f"identity must be a callable or one of {names}, not {identity!r}")

    def of_header(self, value: str | None) -> str | None:
        """The identity a value of the header gives; None when there is no value."""
        return f"{_HEADER_PREFIX}{self.header}:{value}" if value else None


def _is_token(name: str) -> bool:
    """A header name: one or more of the characters HTTP allows in a field name."""
    return bool(name) and all(char.isascii() and (char.isalnum() or char in "!#$%&'*+-.^_`|~") for char in name)


class Check:
    """Times one check and records it on leaving: the decision's outcome, or "error" when
    the check raised an exception (a cancelled or interrupted check is not recorded)."""

    def __init__(self, metrics: Metrics | None, policy: Policy, *, enforce: bool = True) -> None:
        self._metrics = metrics
        self._policy = policy
        self._enforce = enforce
        self._outcome: Outcome | None = None
        self._start = 0.0

    def __enter__(self) -> Check:
        self._start = time.perf_counter()
        return self

    def decided(self, decision: Decision) -> Decision:
        outcome = outcome_of(decision)
        # Not enforced, a denial lets the request through: counted apart from real refusals.
        self._outcome = "shadow_denied" if not self._enforce and outcome in ("denied", "cached") else outcome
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
    With `enforce=False` nothing is refused: every check is made and recorded (a denial as
    "shadow_denied") and headers are sent as asked, but the request goes on.
    Immutable once made; safe to share between threads."""

    def __init__(
        self,
        *,
        identity: _Identify | str | None,
        trusted_proxies: Iterable[ProxyLike],
        headers: bool,
        metrics: Metrics | None,
        enforce: bool = True,
        users: bool = False,
    ) -> None:
        for name, flag in (("headers", headers), ("enforce", enforce)):
            if not isinstance(flag, bool):
                raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
        if metrics is not None and not isinstance(metrics, Metrics):
            raise TypeError(
                f"metrics must have a record(policy, outcome, seconds) method, not {type(metrics).__name__}"
            )
        self.source: IdentitySource[_Identify] = IdentitySource(identity, user=users)
        self.proxies = TrustedProxies(trusted_proxies)
        self.headers = headers
        self.metrics = metrics
        self.enforce = enforce

    def key(self, policy: Policy, identity: object) -> str:
        """The identity the limiter checks: the client's, within the policy, so that policies
        with equal limits keep separate budgets."""
        if not isinstance(identity, str):
            raise TypeError(f"identity must return a str, not {type(identity).__name__}")
        return f"{policy.name}\x00{identity}"

    def check(self, policy: Policy) -> Check:
        return Check(self.metrics, policy, enforce=self.enforce)

    def refusal(self, decision: Decision) -> Reply | None:
        """The answer that replaces the endpoint's; None when the request goes on."""
        return refusal(decision) if self.enforce else None

    def extra_headers(self, decision: Decision) -> list[tuple[str, str]]:
        """The headers a response that went on gets: the RateLimit fields when asked for
        (without Retry-After: a request let through by `enforce=False` need not wait)."""
        if not self.headers:
            return []
        return [(name, value) for name, value in quota_headers(decision).items() if name != "Retry-After"]


class EndpointPolicy:
    """A decorator's policy: named `name`, or after each endpoint it decorates (its module and
    qualified name), so that endpoints with equal limits keep separate budgets."""

    def __init__(self, rates: PolicyLike, name: str | None, algorithm: Algorithm = "fixed") -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        as_policy(name or "endpoint", rates, algorithm)  # a bad policy fails where it is written
        self._rates = rates
        self._name = name
        self._algorithm: Algorithm = algorithm

    def of(self, endpoint: object) -> Policy:
        if not callable(endpoint):
            raise TypeError(f"limit() decorates a callable endpoint, not {type(endpoint).__name__}")
        name = self._name or f"{getattr(endpoint, '__module__', '')}.{getattr(endpoint, '__qualname__', '')}"
        return as_policy(name, self._rates, self._algorithm)
