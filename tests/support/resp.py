"""RESP2 reply encoders for scripting the fake server. Every function returns bytes."""

from __future__ import annotations

CRLF = b"\r\n"


def _text(value: bytes | str) -> bytes:
    return value.encode() if isinstance(value, str) else bytes(value)


def simple(text: bytes | str) -> bytes:
    """`+text` status reply, e.g. simple("PONG")."""
    return b"+" + _text(text) + CRLF


def error(text: bytes | str) -> bytes:
    """`-text` error reply; text includes the code, e.g. error("NOSCRIPT No matching script")."""
    return b"-" + _text(text) + CRLF


def integer(n: int) -> bytes:
    return b":" + str(int(n)).encode() + CRLF


def bulk(value: bytes | str | None) -> bytes:
    """Bulk string; None encodes the nil bulk `$-1`."""
    if value is None:
        return nil()
    data = _text(value)
    return b"$" + str(len(data)).encode() + CRLF + data + CRLF


def nil() -> bytes:
    return b"$-1" + CRLF


def array(items: list[bytes] | None) -> bytes:
    """Array of already encoded items; None encodes the nil array `*-1`."""
    if items is None:
        return b"*-1" + CRLF
    return b"*" + str(len(items)).encode() + CRLF + b"".join(items)
