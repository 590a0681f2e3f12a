"""A TCP relay on a loopback port that forwards every connection to a target and counts them.

It never looks at the bytes, so TLS passes through untouched: a test connects to the relay
to learn how many connections a client opened, handshakes that failed included (a server
counts only the connections it completed). Each connection is served by two threads, one
per direction; close() stops accepting and closes every socket.
"""

from __future__ import annotations

import socket
import threading


class CountingRelay:
    host = "127.0.0.1"

    def __init__(self, target: tuple[str, int]) -> None:
        self.target = target
        self._listener = socket.create_server((self.host, 0))
        self.port: int = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._accepted = 0
        self._ended = 0
        self._sockets: list[socket.socket] = []
        self._closed = False
        threading.Thread(target=self._accept_loop, name="relay-accept", daemon=True).start()

    @property
    def accepted(self) -> int:
        """Connections accepted so far."""
        with self._lock:
            return self._accepted

    def wait_for_ends(self, count: int, timeout: float = 5.0) -> None:
        """Waits until `count` relayed connections ended, by either side, and the other side
        was told (its socket shut down)."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._ended >= count, timeout):
                raise TimeoutError(f"{count} relayed connections did not end within {timeout} s")

    def close(self) -> None:
        with self._lock:
            self._closed = True
            sockets, self._sockets = self._sockets, []
        self._listener.close()
        for sock in sockets:
            sock.close()

    def __enter__(self) -> CountingRelay:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _accept_loop(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            try:
                upstream = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._closed:
                    client.close()
                    upstream.close()
                    return
                self._accepted += 1
                self._sockets += [client, upstream]
            ended: list[bool] = [False]  # shared by the connection's two directions
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(source, sink, ended), name="relay-pipe", daemon=True).start()

    def _pipe(self, source: socket.socket, sink: socket.socket, ended: list[bool]) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            # The other direction sees the end too.
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            with self._changed:
                if not ended[0]:
                    ended[0] = True
                    self._ended += 1
                    self._changed.notify_all()
