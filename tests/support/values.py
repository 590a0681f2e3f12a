"""Values and probes shared by the engine's tests."""

from __future__ import annotations

import socket


class Index:
    """Not an int, but convertible to one through __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


def raw_reply_line(host: str, port: int, *args: bytes) -> bytes:
    """The first reply line, without CRLF, of one command sent on a fresh socket."""
    command = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(arg), arg) for arg in args)
    with socket.create_connection((host, port), timeout=5) as sock:
        sock.sendall(command)
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = sock.recv(4096)
            assert chunk, "server closed before replying"
            data += chunk
    return data[:-2]
