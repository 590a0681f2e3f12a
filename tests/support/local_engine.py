"""The limiter's local engine behind the faces the model tests use: a target that policy_reply
and make_limiter run on, and a redis-py-like view of its keys (keys, dump, pttl, zcard)."""

from __future__ import annotations

from typing import Any

import vesk
from vesk import _native


class LocalTarget:
    """A local engine, which policy_reply runs the policy on; make_limiter's limiters bring
    their own, which then becomes this target's."""

    def __init__(self, max_identities: int = 100_000) -> None:
        self.engine = _native.LocalEngine(max_identities)

    def limiter(self, **options: Any) -> vesk.Limiter:
        options.pop("prefix", None)  # a local limiter's state is its own: no prefix
        limiter = vesk.Limiter.local(**options)
        self.engine = limiter._local
        return limiter


class LocalDb:
    """The target's keys, answering as redis.Redis would for the commands the model tests use."""

    def __init__(self, target: LocalTarget) -> None:
        self._target = target

    def _keys(self) -> dict[bytes, tuple[str, int]]:
        return {key: (value, ttl) for key, value, ttl in self._target.engine.keys()}

    def flushall(self) -> None:
        self._target.engine.clear()

    def keys(self) -> list[bytes]:
        return list(self._keys())

    def dump(self, key: bytes) -> str | None:
        found = self._keys().get(key)
        return None if found is None else found[0]

    def pttl(self, key: bytes) -> int:
        found = self._keys().get(key)
        return -2 if found is None else found[1]

    def zcard(self, key: bytes) -> int:
        found = self._keys().get(key)
        return 0 if found is None else found[0].count("(")
