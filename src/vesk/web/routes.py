"""Which policy a request path falls under: the app-wide policy, per-route policies, exempt paths.

A pattern is an exact path ("/login") or a prefix ending with "*" ("/api/*"
matches every path starting with "/api/"; "*" alone matches every path).
Matching is plain string comparison on the path, with no normalisation.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TypeAlias

from ..limits import Concurrency, Limit
from ..rates import Algorithm, parse

__all__ = ["APP_WIDE", "Policy", "PolicyLike", "Routes", "as_policy"]

# The app-wide policy's name: the pattern that matches every path.
APP_WIDE = "*"


@dataclass(frozen=True, slots=True)
class Policy:
    """Limits checked together, and the name they are counted and kept under."""

    name: str
    limits: tuple[Limit, ...]
    leases: bool = field(init=False, repr=False, compare=False)
    """True when a limit is a Concurrency limit: a request holds its lease until answered."""

    def __post_init__(self) -> None:
        object.__setattr__(self, "leases", any(isinstance(limit, Concurrency) for limit in self.limits))


PolicyLike: TypeAlias = str | Limit | Sequence[Limit] | Policy
"""A rate string ("10/second", parsed with vesk.parse under the middleware's `algorithm`),
one Limit, a sequence of Limits, or a Policy (which keeps its own name)."""


def as_policy(name: str, rates: PolicyLike, algorithm: Algorithm = "fixed") -> Policy:
    """The policy `rates` describes, named `name` unless it is a Policy already; a rate string
    is read with vesk.parse(rates, algorithm). TypeError or ValueError when it describes none."""
    if isinstance(rates, Policy):
        return rates
    if isinstance(rates, str):
        limits: tuple[Limit, ...] = tuple(parse(rates, algorithm))
    elif isinstance(rates, Limit):
        limits = (rates,)
    elif isinstance(rates, Sequence) and rates and all(isinstance(limit, Limit) for limit in rates):
        limits = tuple(limit for limit in rates if isinstance(limit, Limit))
    else:
        raise TypeError(
            f"policy for {name!r} must be a rate string, a Limit or a non-empty sequence of Limits, "
            f"not {rates!r}"
        )
    if len(set(limits)) != len(limits):
        raise ValueError(f"policy for {name!r} holds a limit twice")
    if len({limit.key_id for limit in limits}) != len(limits):
        raise ValueError(f"policy for {name!r} holds two limits that share one stored state")
    return Policy(name, limits)


@dataclass(frozen=True, slots=True)
class _Pattern:
    text: str
    prefix: bool

    @property
    def stem(self) -> str:
        return self.text[:-1] if self.prefix else self.text

    def matches(self, path: str) -> bool:
        return path.startswith(self.stem) if self.prefix else path == self.text


def _pattern(text: object, what: str) -> _Pattern:
    if not isinstance(text, str):
        raise TypeError(f"{what} patterns must be str, not {type(text).__name__}")
    prefix = text.endswith("*")
    body = text[:-1] if prefix else text
    if "*" in body:
        raise ValueError(f"{what} pattern {text!r}: '*' may only end a pattern")
    if not (body.startswith("/") or (prefix and body == "")):
        raise ValueError(f"{what} pattern {text!r} must start with '/' (or be '*')")
    return _Pattern(text, prefix)


class Routes:
    """Finds the policy of a path: None for an exempt path or one no policy covers; otherwise
    the route whose pattern matches exactly, else the matching prefix pattern that is longest,
    else the app-wide policy (named "*"). Policies are named after their pattern unless given
    as a Policy. Rate strings are read under `algorithm` ("fixed", "sliding", "log",
    "bucket" or "gcra"). Immutable once made; safe to share between threads."""

    def __init__(
        self,
        policy: PolicyLike | None,
        routes: Mapping[str, PolicyLike] | None,
        exempt: Iterable[str],
        algorithm: Algorithm = "fixed",
    ) -> None:
        if routes is None:
            routes = {}
        if not isinstance(routes, Mapping):
            raise TypeError(f"routes must be a mapping of path patterns to policies, not {type(routes).__name__}")
        if isinstance(exempt, str):
            raise TypeError("exempt must be a collection of path patterns, not a str")
        policies: dict[str, Policy] = {}
        patterns: list[_Pattern] = []
        for text, rates in routes.items():
            patterns.append(_pattern(text, "route"))
            policies[text] = as_policy(text, rates, algorithm)
        if policy is not None:
            if APP_WIDE in policies:
                raise ValueError("the app-wide policy is given twice: as policy and as routes['*']")
            patterns.append(_Pattern(APP_WIDE, prefix=True))
            policies[APP_WIDE] = as_policy(APP_WIDE, policy, algorithm)
        if not policies:
            raise ValueError("nothing to limit: give an app-wide policy or routes")
        self._policies = policies
        self._exact = frozenset(pattern.text for pattern in patterns if not pattern.prefix)
        # Longest first: the first prefix that matches is the most specific.
        self._prefixes = sorted((pattern for pattern in patterns if pattern.prefix), key=lambda p: -len(p.stem))
        self._exempt = tuple(_pattern(text, "exempt") for text in exempt)

    def match(self, path: str) -> Policy | None:
        if any(pattern.matches(path) for pattern in self._exempt):
            return None
        if path in self._exact:
            return self._policies[path]
        name = next((pattern.text for pattern in self._prefixes if pattern.matches(path)), None)
        return None if name is None else self._policies[name]
