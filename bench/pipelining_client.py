"""A minimal pure-Python pipelining Redis client: the best a Python-only asyncio peer could do.

One connection, an asyncio.Protocol, hiredis.Reader to parse. Every command
issued within one turn of the event loop goes out in one transport.write;
replies are matched first-in first-out to the futures of the commands. It
knows nothing but sending prepared commands: no reconnection, no NOSCRIPT
fallback (the caller loads its script first), no timeouts.
"""

from __future__ import annotations

import asyncio
import socket
from collections import deque

import hiredis


def encode(*parts: bytes) -> bytes:
    """One command in RESP: an array of bulk strings."""
    return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(part), part) for part in parts)


class PipeliningClient(asyncio.Protocol):
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._reader = hiredis.Reader()
        self._waiting: deque[asyncio.Future[object]] = deque()  # sent or queued, oldest first
        self._queued: list[bytes] = []  # commands of this turn of the loop, not yet written
        self._transport: asyncio.Transport | None = None
        self._lost: Exception | None = None

    @classmethod
    async def connect(cls, host: str, port: int) -> PipeliningClient:
        loop = asyncio.get_running_loop()
        _, client = await loop.create_connection(lambda: cls(loop), host, port)
        return client

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._transport = transport  # type: ignore[assignment]

    def send(self, command: bytes) -> asyncio.Future[object]:
        """Queues one encoded command; the future gets its reply (a hiredis.ReplyError is raised)."""
        if self._lost is not None:
            raise self._lost
        future = self._loop.create_future()
        self._waiting.append(future)
        if not self._queued:
            self._loop.call_soon(self._flush)
        self._queued.append(command)
        return future

    def _flush(self) -> None:
        queued, self._queued = self._queued, []
        if self._transport is not None and self._lost is None:
            self._transport.write(b"".join(queued))

    def data_received(self, data: bytes) -> None:
        self._reader.feed(data)
        gets, popleft = self._reader.gets, self._waiting.popleft
        while (reply := gets()) is not False:
            future = popleft()
            if future.done():  # cancelled: its reply goes nowhere
                continue
            if isinstance(reply, hiredis.ReplyError):
                future.set_exception(reply)
            else:
                future.set_result(reply)

    def connection_lost(self, exc: Exception | None) -> None:
        self._lost = ConnectionError(f"connection lost: {exc}" if exc else "connection closed")
        while self._waiting:
            future = self._waiting.popleft()
            if not future.done():
                future.set_exception(self._lost)

    def close(self) -> None:
        if self._transport is not None:
            self._transport.close()
