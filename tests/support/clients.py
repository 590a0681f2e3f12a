"""The engine (`_vesk_core.RedisClient`) and `vesk.Client` behind one face, for tests that
run the same fault against both.

The two clients share their core but not their surface: the engine names its operations
ping, load_script, eval_sha and eval_script and raises RuntimeError with a fixed message;
vesk names them ping, load and run and raises vesk.VeskError subclasses. A ClientDriver
gives a test the operations by what they do, and turns every failure into a ClientFailure
that keeps the exception's class name and text and says whether any answer came.

The client modules are imported only when a client is opened, so importing this module
needs neither extension.
"""

from __future__ import annotations

import hashlib
import logging
import weakref
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import read_log

ENGINE, VESK = "engine", "vesk"
CLIENT_KINDS = (ENGINE, VESK)

# What an operation does.
PING, LOAD, RUN = "ping", "load", "run"

# Failure texts that are the same in both clients.
NO_REPLY_TO_PING = "Redis command failed (Network error?)"
NO_REPLY_TO_LOAD = "Redis SCRIPT LOAD command failed (Network error?)"
NO_REPLY_TO_EVALSHA = "Redis EVALSHA command failed (Network error?)"
NO_REPLY_MESSAGES = frozenset({NO_REPLY_TO_PING, NO_REPLY_TO_LOAD, NO_REPLY_TO_EVALSHA})
CONNECTION_FAILED = "Redis Connection Failed: "
CONNECTION_REFUSED = CONNECTION_FAILED + "Connection refused"
# vesk's failure when the command that confirms a (re)opened connection gets no answer in time.
SET_UP_TIMED_OUT = CONNECTION_FAILED + "Timed out waiting for a reply"

# How a failure came about, for expected_failure.
TIMED_OUT = "timed out"  # no reply within the timeout
LOST = "lost"  # the connection broke, or closed in the middle of a reply
REFUSED = "refused"  # no connection could be opened
ANSWERED = "answered"  # the server answered with an error
# A reply came that the reader cannot parse (server_text: the reader's reason). vesk takes it
# for the server's answer; the engine for a lost one.
UNREADABLE = "unreadable"

VESK_EXCEPTIONS = {
    TIMED_OUT: "TimeoutError",
    LOST: "ConnectionError",
    REFUSED: "ConnectionError",
    ANSWERED: "ResponseError",
    UNREADABLE: "ResponseError",
}


def hashed_key(key: str) -> str:
    """The name the server sees for `key` (no prefix) in eval_script and vesk's run."""
    return hashlib.sha256(key.encode()).hexdigest()


@dataclass(frozen=True)
class Operation:
    name: str  # the client's own method name
    does: str  # PING, LOAD or RUN
    no_reply: str  # its failure text when the reply to its own command never came


class ClientFailure(Exception):
    """A failure of either client: `type` names the exception the client raised, `message`
    is its text, and `no_reply` is true when no answer came from the server (a connect,
    transport or timeout failure) and false when the server answered with an error."""

    def __init__(self, type_name: str, message: str, no_reply: bool) -> None:
        super().__init__(f"{type_name}: {message}")
        self.type = type_name
        self.message = message
        self.no_reply = no_reply


class ClientDriver:
    """One client of either kind. Operations block like the client's own and raise
    ClientFailure for the client's failures; anything else (a TypeError, say) propagates."""

    kind: str
    operations: tuple[Operation, ...]
    # The operation that runs a script by digest with keys hashed as `hashed_key` does,
    # and the one that also loads the script again when the server has lost it.
    by_digest: str
    reloading: str
    # True when every opened or reopened connection is confirmed with a command (PING for
    # a client without password, database or name) before it is lent.
    confirms_connections: bool

    def __init__(self, raw: Any) -> None:
        self.raw = raw

    @property
    def operation_names(self) -> tuple[str, ...]:
        return tuple(operation.name for operation in self.operations)

    def operation(self, name: str) -> Operation:
        for operation in self.operations:
            if operation.name == name:
                return operation
        raise ValueError(f"{self.kind} has no operation {name!r}")

    def ping(self) -> str:
        return self._guarded(self.raw.ping)

    def load(self, source: str) -> str:
        raise NotImplementedError

    def run(self, name: str, source: str, keys: Sequence[str], args: Sequence[int]) -> object:
        """Runs `source` by its digest with operation `name`; `keys` are caller keys."""
        raise NotImplementedError

    def log_lines(self) -> list[str]:
        """What the client logged: the engine's log file, line by line (it is process-wide
        and has every level); the text of each record the "vesk" logger passed on while this
        driver lived (warnings and errors)."""
        raise NotImplementedError

    def expected_failure(self, name: str, how: str, server_text: str = "", *, in_set_up: bool = False) -> tuple[str, str]:
        """(exception class name, message) of operation `name` failing `how` (TIMED_OUT, LOST,
        REFUSED, or ANSWERED or UNREADABLE with `server_text`). `in_set_up`: the last attempt's wait was for
        the answer to the command that confirms a reopened connection, not to the operation's own."""
        raise NotImplementedError

    @staticmethod
    def _guarded(call: Callable[[], Any]) -> Any:
        """call(), with the client's own failures raised as ClientFailure."""
        raise NotImplementedError


def _engine_guarded(call: Callable[[], Any]) -> Any:
    try:
        return call()
    except RuntimeError as exc:
        message = str(exc)
        no_reply = message in NO_REPLY_MESSAGES or message.startswith(CONNECTION_FAILED) or message == "Client is shutting down"
        raise ClientFailure(type(exc).__name__, message, no_reply) from exc


def _vesk_guarded(call: Callable[[], Any]) -> Any:
    import vesk

    try:
        return call()
    except vesk.VeskError as exc:
        # AuthenticationError and ClusterDownError are ConnectionErrors too, but the server answered them.
        answered = isinstance(exc, (vesk.AuthenticationError, vesk.ClusterDownError))
        no_reply = isinstance(exc, vesk.ConnectionError) and not answered
        raise ClientFailure(type(exc).__name__, str(exc), no_reply) from exc


def _sha1(source: str) -> str:
    return hashlib.sha1(source.encode()).hexdigest()


class EngineDriver(ClientDriver):
    kind = ENGINE
    operations = (
        Operation("ping", PING, NO_REPLY_TO_PING),
        Operation("load_script", LOAD, NO_REPLY_TO_LOAD),
        Operation("eval_sha", RUN, NO_REPLY_TO_EVALSHA),
        # eval_script passes eval_sha's failure on unchanged.
        Operation("eval_script", RUN, NO_REPLY_TO_EVALSHA),
    )
    by_digest = "eval_sha"
    reloading = "eval_script"
    confirms_connections = False

    def __init__(self, raw: Any, log_file: str) -> None:
        super().__init__(raw)
        self.log_file = log_file

    def load(self, source: str) -> str:
        return self._guarded(lambda: self.raw.load_script(source))

    def run(self, name: str, source: str, keys: Sequence[str], args: Sequence[int]) -> object:
        sha, args = _sha1(source), list(args)
        if name == "eval_sha":
            server_keys = [hashed_key(key) for key in keys]
            return self._guarded(lambda: self.raw.eval_sha(sha, server_keys, args))
        if name == "eval_script":
            return self._guarded(lambda: self.raw.eval_script(sha, source, list(keys), args))
        raise ValueError(f"{name!r} does not run a script")

    def log_lines(self) -> list[str]:
        return read_log(self.log_file)

    def expected_failure(self, name: str, how: str, server_text: str = "", *, in_set_up: bool = False) -> tuple[str, str]:
        if in_set_up:
            raise ValueError("the engine sends nothing to set a connection up")
        operation = self.operation(name)
        if how in (TIMED_OUT, LOST, UNREADABLE):
            return "RuntimeError", operation.no_reply
        if how == REFUSED:
            return "RuntimeError", CONNECTION_REFUSED
        if operation.does == LOAD:
            return "RuntimeError", f"SCRIPT LOAD error: {server_text}"
        if operation.does == RUN:
            return "RuntimeError", f"Lua error: {server_text}"
        raise ValueError(f"the engine's {name} reports no server error")

    _guarded = staticmethod(_engine_guarded)


class _Records(logging.Handler):
    """Keeps the text of every record it is given."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.lines: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(record.getMessage())


class VeskDriver(ClientDriver):
    kind = VESK
    operations = (
        Operation("ping", PING, NO_REPLY_TO_PING),
        Operation("load", LOAD, NO_REPLY_TO_LOAD),
        Operation("run", RUN, NO_REPLY_TO_EVALSHA),
    )
    by_digest = "run"
    reloading = "run"
    confirms_connections = True

    def __init__(self, raw: Any) -> None:
        super().__init__(raw)
        self._scripts: dict[str, Any] = {}
        # Records of the "vesk" logger while this driver lives (vesk writes no file).
        self._records = _Records()
        logger = logging.getLogger("vesk")
        logger.addHandler(self._records)
        weakref.finalize(self, logger.removeHandler, self._records)

    def _script(self, source: str) -> Any:
        if source not in self._scripts:
            import vesk

            self._scripts[source] = vesk.Script(source)
        return self._scripts[source]

    def load(self, source: str) -> str:
        script = self._script(source)
        return self._guarded(lambda: self.raw.load(script))

    def run(self, name: str, source: str, keys: Sequence[str], args: Sequence[int]) -> object:
        if name != "run":
            raise ValueError(f"{name!r} does not run a script")
        script = self._script(source)
        return self._guarded(lambda: self.raw.run(script, list(keys), list(args)))

    def log_lines(self) -> list[str]:
        return list(self._records.lines)

    def expected_failure(self, name: str, how: str, server_text: str = "", *, in_set_up: bool = False) -> tuple[str, str]:
        operation = self.operation(name)
        exception = VESK_EXCEPTIONS[how]
        if how == TIMED_OUT:
            return exception, SET_UP_TIMED_OUT if in_set_up else operation.no_reply
        if how == LOST:
            return exception, operation.no_reply
        if how == REFUSED:
            return exception, CONNECTION_REFUSED
        if how == UNREADABLE:
            return exception, server_text
        if operation.does == LOAD:
            return exception, f"SCRIPT LOAD error: {server_text}"
        if operation.does == RUN:
            return exception, server_text
        raise ValueError(f"vesk's {name} reports no server error")

    _guarded = staticmethod(_vesk_guarded)


def open_client(kind: str, port: int, pool_size: int, timeout_ms: int, log_file: str | Path) -> ClientDriver:
    """A client of `kind` on 127.0.0.1:`port` with `pool_size` connections, `timeout_ms` for
    each connect and reply wait, and three attempts per operation with 50 ms, then 100 ms,
    between them. The engine logs to `log_file`; vesk logs to the "vesk" logger only.
    Raises ClientFailure when the client cannot be constructed."""
    if kind == ENGINE:
        from _vesk_core import RedisClient

        engine = _engine_guarded(
            lambda: RedisClient(
                host="127.0.0.1", port=port, pool_size=pool_size, timeout_ms=timeout_ms, log_file=str(log_file)
            )
        )
        return EngineDriver(engine, str(log_file))
    if kind == VESK:
        import vesk

        def connected() -> vesk.Client:
            client = vesk.Client(
                "127.0.0.1",
                port,
                max_connections=pool_size,
                socket_timeout=timeout_ms / 1000,
                retry_attempts=3,
                retry_backoff_ms=50,
                # The engine has no circuit breaker: both kinds meet each fault with their
                # retries alone (the breaker's own tests are in test_redis_down.py).
                breaker_failures=0,
            )
            # vesk connects on first use; the engine at construction. One PING per pooled
            # connection (lent in rotation) opens them all, so both kinds start alike.
            for _ in range(pool_size):
                client.ping()
            return client

        return VeskDriver(_vesk_guarded(connected))
    raise ValueError(f"unknown client kind {kind!r}")
