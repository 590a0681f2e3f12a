"""Lua scripts identified by their SHA1 digest, as EVALSHA names them."""

from __future__ import annotations

import hashlib
from typing import Any, NoReturn, final

__all__ = ["Script"]


@final
class Script:
    """An immutable Lua script: its source as bytes and the hex SHA1 digest of that source.

    A str source is encoded as UTF-8. Two scripts are equal, and hash alike,
    when their digests are equal, i.e. when their sources are the same bytes.
    """

    __slots__ = ("_sha", "_source")

    _source: bytes
    _sha: str

    def __init__(self, source: str | bytes) -> None:
        if isinstance(source, str):
            data = source.encode("utf-8")
        elif isinstance(source, bytes):
            data = source
        else:
            raise TypeError(f"Script source must be str or bytes, not {type(source).__name__}")
        object.__setattr__(self, "_source", data)
        object.__setattr__(self, "_sha", hashlib.sha1(data).hexdigest())

    @property
    def source(self) -> bytes:
        """The script's text as sent to SCRIPT LOAD."""
        return self._source

    @property
    def sha(self) -> str:
        """Lowercase hex SHA1 of `source`: the name EVALSHA uses."""
        return self._sha

    def __setattr__(self, name: str, value: object) -> NoReturn:
        raise AttributeError(f"Script is immutable; cannot set {name!r}")

    def __delattr__(self, name: str) -> NoReturn:
        raise AttributeError(f"Script is immutable; cannot delete {name!r}")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Script):
            return NotImplemented
        return self._sha == other._sha

    def __hash__(self) -> int:
        return hash(self._sha)

    def __repr__(self) -> str:
        return f"Script(sha={self._sha!r})"

    def __reduce__(self) -> tuple[type[Script], tuple[bytes]]:
        return (Script, (self._source,))

    def __copy__(self) -> Script:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> Script:
        return self
