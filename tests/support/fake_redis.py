"""A scripted RESP2 server on loopback: records every command byte-exactly and answers as told.

Each accepted connection gets a daemon thread that parses its commands in order and asks,
for each one, the FIFO queue and then the handler what to do. All public methods are
thread-safe. Handler exceptions close that connection and are re-raised by close().
"""

from __future__ import annotations

import contextlib
import selectors
import socket
import threading
import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass

from . import resp

JOIN_TIMEOUT = 2.0
RECV_SIZE = 65536


class _Marker:
    def __init__(self, name: str) -> None:
        self._name = name

    def __repr__(self) -> str:
        return self._name


CLOSE = _Marker("CLOSE")  # close the connection without replying
SILENT = _Marker("SILENT")  # never answer this command; keep reading the next ones


@dataclass(frozen=True)
class Partial:
    """Send data, then close: a connection cut in the middle of a reply."""

    data: bytes


@dataclass(frozen=True)
class Delay:
    """Carry out action after seconds; later commands on that connection wait behind it."""

    seconds: float
    action: Action


Action = bytes | _Marker | Partial | Delay
# Returning None from a handler falls back to default_handler.
Handler = Callable[[list[bytes], "FakeConnection"], Action | None]


class FakeRedisError(RuntimeError):
    pass


class ProtocolError(ValueError):
    pass


def default_handler(command: list[bytes], conn: FakeConnection) -> Action:
    """PING answers +PONG; anything else is an unknown command."""
    if command and command[0].upper() == b"PING":
        return resp.simple("PONG")
    name = command[0].decode(errors="replace") if command else ""
    return resp.error(f"ERR unknown command '{name}'")


def parse_commands(buffer: bytearray) -> list[list[bytes]]:
    """Remove and return every complete command at the start of buffer.

    Understands RESP arrays of bulk strings and inline commands split on whitespace;
    raises ProtocolError on anything else. An incomplete tail stays in buffer.
    """
    commands: list[list[bytes]] = []
    while buffer:
        parsed = _parse_one(buffer)
        if parsed is None:
            break
        command, consumed = parsed
        del buffer[:consumed]
        if command:
            commands.append(command)
    return commands


def _read_line(buffer: bytearray, start: int) -> tuple[bytes, int] | None:
    end = buffer.find(b"\r\n", start)
    if end < 0:
        return None
    return bytes(buffer[start:end]), end + 2


def _parse_int(text: bytes, what: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ProtocolError(f"invalid {what} {text!r}") from None


def _parse_one(buffer: bytearray) -> tuple[list[bytes], int] | None:
    if buffer[:1] != b"*":
        newline = buffer.find(b"\n")
        if newline < 0:
            return None
        return [bytes(word) for word in bytes(buffer[:newline]).split()], newline + 1
    header = _read_line(buffer, 1)
    if header is None:
        return None
    count_text, position = header
    count = _parse_int(count_text, "multibulk length")
    command: list[bytes] = []
    for _ in range(max(count, 0)):
        if buffer[position : position + 1] == b"":
            return None
        if buffer[position : position + 1] != b"$":
            raise ProtocolError(f"expected '$', got {bytes(buffer[position : position + 1])!r}")
        length_line = _read_line(buffer, position + 1)
        if length_line is None:
            return None
        length_text, position = length_line
        length = _parse_int(length_text, "bulk length")
        if length < 0:
            raise ProtocolError(f"invalid bulk length {length}")
        if len(buffer) < position + length + 2:
            return None
        if buffer[position + length : position + length + 2] != b"\r\n":
            raise ProtocolError("bulk string not terminated by CRLF")
        command.append(bytes(buffer[position : position + length]))
        position += length + 2
    return command, position


class FakeConnection:
    """One accepted client connection. Attributes are safe to read from any thread."""

    def __init__(self, server: FakeRedis, sock: socket.socket, index: int) -> None:
        self.index = index
        self._server = server
        self._sock = sock
        self._commands: list[list[bytes]] = []
        self._closed = False
        self.closed_by_peer = False
        self._socket_lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, name=f"fake-redis-conn-{index}", daemon=True)

    @property
    def commands(self) -> list[list[bytes]]:
        """A snapshot of the commands received so far, in order."""
        with self._server._condition:
            return list(self._commands)

    @property
    def closed(self) -> bool:
        """True once either side closed the connection."""
        return self._closed

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"FakeConnection(index={self.index}, {state}, commands={len(self._commands)})"

    # -- runs on the connection thread ------------------------------------

    def _serve(self) -> None:
        buffer = bytearray()
        try:
            while not self._closed:
                data = self._sock.recv(RECV_SIZE)
                if not data:
                    self.closed_by_peer = not self._server._stopping.is_set()
                    return
                buffer += data
                for command in parse_commands(buffer):
                    self._server._record(self, command)
                    if not self._perform(self._server._choose_action(command, self)):
                        return
        except ProtocolError as exc:
            self._send(resp.error(f"ERR Protocol error: {exc}"))
        except ConnectionResetError:
            self.closed_by_peer = not self._server._stopping.is_set()
        except OSError:
            pass  # shut down by FakeRedis.close()
        except BaseException as exc:  # surfaced by FakeRedis.close()
            self._server._record_error(exc)
        finally:
            self._close_socket()

    def _perform(self, action: Action) -> bool:
        """Carry out action; False once the connection is closed."""
        if isinstance(action, Delay):
            if self._server._stopping.wait(action.seconds):
                return False
            return self._perform(action.action)
        if isinstance(action, (bytes, bytearray, memoryview)):
            self._send(bytes(action))
            return True
        if action is SILENT:
            return True
        if action is CLOSE:
            return False
        if isinstance(action, Partial):
            self._send(action.data)
            return False
        raise TypeError(f"unknown fake redis action {action!r}")

    def _send(self, data: bytes) -> None:
        with contextlib.suppress(OSError):  # the peer may be gone; the next recv notices
            self._sock.sendall(data)

    def _close_socket(self) -> None:
        with self._socket_lock:
            if not self._closed:
                self._closed = True
                self._sock.close()
        self._server._notify()

    # -- called from other threads ----------------------------------------

    def _shutdown(self) -> None:
        """Wake the connection thread; it closes the socket itself, so the fd is never reused under it."""
        with self._socket_lock:
            if not self._closed:
                with contextlib.suppress(OSError):
                    self._sock.shutdown(socket.SHUT_RDWR)


class FakeRedis:
    """A scripted RESP server on loopback.

    `max_connections`: after that many accepts the listener closes, so later
    connects are refused. The kernel completes handshakes from the backlog
    before the accept thread runs, so this only refuses a client that waits
    for a reply between connects; a RedisClient constructor connects back to
    back while holding the interpreter lock, and may get a queued connection
    that is reset afterwards instead of a refusal.
    """

    host = "127.0.0.1"

    def __init__(self, handler: Handler | None = None, max_connections: int | None = None) -> None:
        self._handler: Handler = handler or default_handler
        self.max_connections = max_connections
        self.port: int | None = None
        self._condition = threading.Condition(threading.RLock())
        self._connections: list[FakeConnection] = []
        self._arrivals: list[tuple[int, list[bytes]]] = []
        self._queued: deque[Action] = deque()
        self._errors: list[BaseException] = []
        self._stopping = threading.Event()
        self._listener: socket.socket | None = None
        self._wake_reader: socket.socket | None = None
        self._wake_writer: socket.socket | None = None
        self._accept_thread: threading.Thread | None = None

    # -- lifecycle --------------------------------------------------------

    def start(self) -> FakeRedis:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((self.host, 0))
        listener.listen(16)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._wake_reader, self._wake_writer = socket.socketpair()
        # Made here, so that every descriptor the server keeps exists once start() returns.
        selector = selectors.DefaultSelector()
        selector.register(listener, selectors.EVENT_READ)
        selector.register(self._wake_reader, selectors.EVENT_READ)
        self._accept_thread = threading.Thread(
            target=self._accept_loop, args=(selector,), name="fake-redis-accept", daemon=True
        )
        self._accept_thread.start()
        return self

    def close(self) -> None:
        """Close the listener and every connection, join the threads (bounded).

        Raises FakeRedisError if a handler raised or a thread did not finish.
        """
        if self._stopping.is_set():
            return
        self._stopping.set()
        if self._wake_writer is not None:
            self._wake_writer.send(b"x")
        threads = [self._accept_thread] if self._accept_thread else []
        for conn in self.connections:
            conn._shutdown()
            threads.append(conn._thread)
        deadline = time.monotonic() + JOIN_TIMEOUT
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        for sock in (self._wake_reader, self._wake_writer):
            if sock is not None:
                sock.close()
        stuck = [thread.name for thread in threads if thread.is_alive()]
        if self._errors:
            raise FakeRedisError(f"fake redis handler failed: {self._errors[0]!r}") from self._errors[0]
        if stuck:
            raise FakeRedisError(f"fake redis threads did not finish: {stuck}")

    def __enter__(self) -> FakeRedis:
        """Starts the server unless already started."""
        if self.port is None:
            self.start()
        return self

    def __exit__(self, exc_type: object, *rest: object) -> None:
        try:
            self.close()
        except FakeRedisError:
            if exc_type is None:
                raise

    # -- scripting --------------------------------------------------------

    def set_handler(self, handler: Handler | None) -> None:
        """Replace the handler (None restores default_handler); applies to the next command."""
        with self._condition:
            self._handler = handler or default_handler

    def queue(self, *actions: Action) -> None:
        """Actions used FIFO, one per received command on any connection, before the handler."""
        with self._condition:
            self._queued.extend(actions)

    # -- observation ------------------------------------------------------

    @property
    def connections(self) -> list[FakeConnection]:
        """Snapshot of accepted connections in accept order."""
        with self._condition:
            return list(self._connections)

    def all_commands(self) -> list[tuple[int, list[bytes]]]:
        """(connection index, command) pairs in arrival order across connections."""
        with self._condition:
            return list(self._arrivals)

    def open_connection_count(self) -> int:
        """Connections that neither side has closed yet."""
        with self._condition:
            return sum(not conn.closed for conn in self._connections)

    def wait_for(self, predicate: Callable[[], object], timeout: float = 5.0) -> object:
        """Block until predicate() is truthy and return its value; raises TimeoutError.

        predicate is re-checked whenever a connection or command arrives or a connection closes.
        """
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"condition not met within {timeout} s: {self!r}")
                self._condition.wait(min(remaining, 0.05))

    def __repr__(self) -> str:
        return f"FakeRedis({self.host}:{self.port}, connections={self.connections!r})"

    # -- internals --------------------------------------------------------

    def _accept_loop(self, selector: selectors.BaseSelector) -> None:
        assert self._listener is not None
        with selector:
            try:
                while not self._stopping.is_set():
                    ready = {key.fileobj for key, _ in selector.select()}
                    if self._listener not in ready or self._stopping.is_set():
                        continue
                    sock, _ = self._listener.accept()
                    conn = self._register(sock)
                    if self._limit_reached():
                        # Close before serving, so that a connect right after this one is refused.
                        self._listener.close()
                        conn._thread.start()
                        return
                    conn._thread.start()
            finally:
                self._listener.close()

    def _register(self, sock: socket.socket) -> FakeConnection:
        with self._condition:
            conn = FakeConnection(self, sock, len(self._connections))
            self._connections.append(conn)
            self._condition.notify_all()
            return conn

    def _limit_reached(self) -> bool:
        with self._condition:
            return self.max_connections is not None and len(self._connections) >= self.max_connections

    def _choose_action(self, command: list[bytes], conn: FakeConnection) -> Action:
        with self._condition:
            if self._queued:
                return self._queued.popleft()
            handler = self._handler
        action = handler(command, conn)
        return default_handler(command, conn) if action is None else action

    def _record(self, conn: FakeConnection, command: list[bytes]) -> None:
        with self._condition:
            conn._commands.append(command)
            self._arrivals.append((conn.index, command))
            self._condition.notify_all()

    def _record_error(self, exc: BaseException) -> None:
        with self._condition:
            self._errors.append(exc)
            self._condition.notify_all()

    def _notify(self) -> None:
        with self._condition:
            self._condition.notify_all()


def assert_pool_is_full(client: object, fake: FakeRedis, pool_size: int) -> None:
    """One round of pings on `client` uses pool_size distinct open connections, and no others stay open."""
    start = len(fake.all_commands())
    for _ in range(pool_size):
        assert client.ping() == "PONG"  # type: ignore[attr-defined]
    used = {index for index, _ in fake.all_commands()[start:]}
    assert len(used) == pool_size
    fake.wait_for(lambda: fake.open_connection_count() == pool_size)
    assert all(not fake.connections[index].closed for index in used)
