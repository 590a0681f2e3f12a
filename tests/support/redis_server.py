"""A throwaway redis-server process on a loopback port, owned and stopped by PID.

With a TestPki the server listens for TLS only: `port` is then its TLS port. A config
file, a port picker and the log line that says "ready" can be given, for the processes
of a cluster or of a Sentinel setup (see support.cluster, support.sentinel).

Not thread-safe: drive one RedisServer from one thread.
"""

from __future__ import annotations

import functools
import itertools
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import redis

from .tls import TestPki

REDIS_SERVER_BINARY = os.environ.get("VESK_TEST_REDIS_SERVER", "redis-server")
STARTUP_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0
READY_LOG_LINE = b"Ready to accept connections"
PORT_IN_USE_LOG_LINE = b"Address already in use"
# A password-protected server answers PING with NOAUTH: it is up all the same.
UP_REPLY_PREFIXES = (b"+PONG", b"-NOAUTH")
PORT_ATTEMPTS = 3
TLS_AUTH_CLIENTS = ("yes", "no", "optional")
CONFIG_FILE_NAME = "redis.conf"


class RedisServerError(RuntimeError):
    pass


def free_loopback_port() -> int:
    """A port that was free a moment ago; a start on it retries if another process takes it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_accepts(host: str, port: int, timeout: float = 0.5) -> bool:
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


@functools.cache
def tls_unsupported_reason() -> str | None:
    """Why redis-server cannot serve TLS, or None if it can (a build without TLS rejects tls-* options)."""
    probe = subprocess.run(
        [REDIS_SERVER_BINARY, "--tls-port", "not-a-port"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=STARTUP_TIMEOUT,
    )
    if b"Bad directive" in probe.stdout + probe.stderr:
        return f"{REDIS_SERVER_BINARY} was built without TLS support (it rejects --tls-port)"
    return None


def acl_user(server: RedisServer, name: str, password: str, key_pattern: str = "*") -> None:
    """Defines ACL user `name` from scratch: enabled, only this password, keys matching
    `key_pattern`, all commands. Connect as it with server.client(username=name, password=password)."""
    with server.client() as admin:
        admin.execute_command(
            "ACL", "SETUSER", name, "reset", "on", f">{password}", f"~{key_pattern}", "+@all"
        )  # fmt: skip


def tls_context(pki: TestPki) -> ssl.SSLContext:
    """Client context that trusts the test CA, checks the server name and presents the client certificate."""
    context = ssl.create_default_context(cafile=pki.ca_cert)
    context.load_cert_chain(pki.client_cert, pki.client_key)
    return context


def _ping_reply(host: str, port: int, tls: ssl.SSLContext | None = None) -> bytes:
    """First reply line to a raw PING (over TLS with a context), b"" if nothing answered in time."""
    try:
        with socket.create_connection((host, port), timeout=0.5) as raw:
            conn = tls.wrap_socket(raw, server_hostname=host) if tls is not None else raw
            with conn:
                conn.sendall(b"*1\r\n$4\r\nPING\r\n")
                return conn.recv(64)
    except OSError:  # ssl.SSLError included
        return b""


class RedisServer:
    host = "127.0.0.1"

    def __init__(
        self,
        extra_args: list[str] | None = None,
        *,
        tls: TestPki | None = None,
        tls_auth_clients: str = "yes",
        config: str | None = None,
        port_picker: Callable[[], int] = free_loopback_port,
        ready_log_line: bytes = READY_LOG_LINE,
    ) -> None:
        """`tls`: listen for TLS only, with the PKI's server certificate; clients are checked against
        its CA as `tls_auth_clients` says ("yes": certificate required, "optional", "no").

        `config`: the text of a config file, written into the server's directory at its first
        start and named first on the command line; the server may rewrite it (a sentinel does),
        and a restart keeps what it wrote. `port_picker`: where a start without a port takes
        one (called again if another process takes it first). `ready_log_line`: what the
        server logs once it accepts connections (a sentinel logs no "Ready to accept")."""
        if tls_auth_clients not in TLS_AUTH_CLIENTS:
            raise ValueError(f"tls_auth_clients must be one of {TLS_AUTH_CLIENTS}, not {tls_auth_clients!r}")
        self.extra_args = list(extra_args or [])
        self.tls = tls
        self.tls_auth_clients = tls_auth_clients
        self.config = config
        self.port_picker = port_picker
        self.ready_log_line = ready_log_line
        self.port: int | None = None
        self._dir: Path | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._paused = False

    # -- identity ---------------------------------------------------------

    @property
    def pid(self) -> int | None:
        return self._process.pid if self._process is not None else None

    @property
    def password(self) -> str | None:
        """The value of `--requirepass` among extra_args, if any."""
        args = self.extra_args
        for flag, value in itertools.pairwise(args):
            if flag == "--requirepass":
                return value
        return None

    @property
    def directory(self) -> Path | None:
        return self._dir

    @property
    def log_path(self) -> Path | None:
        return self._dir / "redis.log" if self._dir is not None else None

    @property
    def config_path(self) -> Path | None:
        """The config file named on the command line, if a config was given and a start chose the directory."""
        return self._dir / CONFIG_FILE_NAME if self._dir is not None and self.config is not None else None

    @property
    def address(self) -> tuple[str, int]:
        """(host, port); raises RedisServerError before the first start picked a port."""
        if self.port is None:
            raise RedisServerError("redis-server has no port yet: start it first")
        return self.host, self.port

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def log_tail(self, lines: int = 30) -> str:
        path = self.log_path
        if path is None or not path.exists():
            return "<no log>"
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])

    # -- lifecycle --------------------------------------------------------

    def start(self) -> RedisServer:
        """Blocks until the server answers PING; raises RedisServerError with the log tail otherwise."""
        if self._process is not None:
            raise RedisServerError(f"redis-server already started (pid {self.pid})")
        if self._dir is None:
            self._dir = Path(tempfile.mkdtemp(prefix="vesk-redis-"))
        config_path = self.config_path
        if config_path is not None and not config_path.exists():
            config_path.write_text(self.config or "", encoding="utf-8")
        keep_port = self.port is not None
        for attempt in range(1 if keep_port else PORT_ATTEMPTS):
            if not keep_port:
                self.port = self.port_picker()
            self._spawn()
            if self._wait_until_up():
                return self
            self._process.kill()
            self._reap_process()
            # Losing a freshly picked port to another process is worth another try.
            lost_port = PORT_IN_USE_LOG_LINE in self.log_path.read_bytes()
            if keep_port or not lost_port or attempt == PORT_ATTEMPTS - 1:
                raise RedisServerError(
                    f"redis-server did not come up on {self.host}:{self.port}; log tail:\n{self.log_tail()}"
                )
        return self

    def stop(self) -> None:
        """SIGTERM, then SIGKILL if it lingers; returns once the port refuses connections."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            if self._paused:
                # A stopped process keeps SIGTERM pending until it runs again.
                self._process.send_signal(signal.SIGCONT)
            try:
                self._process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._process.kill()
        self._reap_process()
        self._wait_until_port_refuses()

    def kill(self) -> None:
        """SIGKILL: a crash, no shutdown work."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.kill()
        self._reap_process()
        self._wait_until_port_refuses()

    def restart(self) -> RedisServer:
        """Stop, then start on the same port (data is not kept)."""
        self.stop()
        return self.start()

    def pause(self) -> None:
        """SIGSTOP: the kernel still accepts TCP connections but nothing is ever answered."""
        self._require_running().send_signal(signal.SIGSTOP)
        self._paused = True

    def resume(self) -> None:
        self._require_running().send_signal(signal.SIGCONT)
        self._paused = False

    def close(self) -> None:
        """Stop and delete the temporary directory. Idempotent."""
        self.stop()
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self) -> RedisServer:
        """Starts the server unless already running; a failed start leaves nothing behind."""
        if self._process is None:
            try:
                self.start()
            except BaseException:
                self.close()
                raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"RedisServer({self.host}:{self.port}, pid={self.pid})"

    # -- inspection -------------------------------------------------------

    def client(self, **overrides: Any) -> redis.Redis:
        """A fresh redis-py client speaking RESP2; the caller closes it.

        For a TLS server it verifies the server against the test CA and presents the client
        certificate. `overrides` replace or add redis.Redis arguments, e.g. username/password,
        ssl_ca_certs, or ssl_certfile=None and ssl_keyfile=None for no client certificate.
        """
        arguments: dict[str, Any] = dict(
            host=self.host,
            port=self.port,
            password=self.password,
            decode_responses=False,
            socket_timeout=5,
            protocol=2,
        )
        if self.tls is not None:
            arguments.update(
                ssl=True,
                ssl_ca_certs=str(self.tls.ca_cert),
                ssl_certfile=str(self.tls.client_cert),
                ssl_keyfile=str(self.tls.client_key),
            )
        arguments.update(overrides)
        return redis.Redis(**arguments)

    def client_list(self) -> list[dict[str, str]]:
        """CLIENT LIST entries (values as str) without the connection doing the asking."""
        with self.client() as inspector:
            own_id = str(inspector.client_id())
            return [entry for entry in inspector.client_list() if entry["id"] != own_id]

    def command_calls(self, command: str) -> int:
        """Calls recorded in INFO commandstats, e.g. "evalsha" or "script|load" ("SCRIPT LOAD" works too).

        Calls that failed while running (e.g. NOSCRIPT) are included; rejected ones are not.
        """
        key = "cmdstat_" + "|".join(command.lower().split())
        with self.client() as inspector:
            stats = inspector.info("commandstats").get(key)
        return int(stats["calls"]) if stats else 0

    def script_load_count(self) -> int:
        return self.command_calls("script|load")

    def reset_stats(self) -> None:
        """CONFIG RESETSTAT: zeroes commandstats among others."""
        with self.client() as inspector:
            inspector.config_resetstat()

    # -- internals --------------------------------------------------------

    def _command_line(self) -> list[str]:
        if self.tls is None:
            listen = ["--port", str(self.port)]
        else:
            listen = [
                "--port", "0",
                "--tls-port", str(self.port),
                "--tls-cert-file", str(self.tls.server_cert),
                "--tls-key-file", str(self.tls.server_key),
                "--tls-ca-cert-file", str(self.tls.ca_cert),
                "--tls-auth-clients", self.tls_auth_clients,
            ]  # fmt: skip
        config = [] if self.config_path is None else [str(self.config_path)]
        return [
            REDIS_SERVER_BINARY,
            *config,
            *listen,
            "--bind", self.host,
            "--dir", str(self._dir),
            "--save", "",
            "--appendonly", "no",
            "--daemonize", "no",
            *self.extra_args,
        ]  # fmt: skip

    def _spawn(self) -> None:
        assert self.log_path is not None
        with open(self.log_path, "ab") as log:
            self._process = subprocess.Popen(
                self._command_line(),
                cwd=self._dir,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        self._paused = False

    def _wait_until_up(self) -> bool:
        """True once this process logged readiness (so it owns the port) and answers PING."""
        assert self._process is not None and self.port is not None and self.log_path is not None
        context = tls_context(self.tls) if self.tls is not None else None
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            logged_ready = self.ready_log_line in self.log_path.read_bytes()
            if logged_ready and _ping_reply(self.host, self.port, context).startswith(UP_REPLY_PREFIXES):
                return True
            time.sleep(0.01)
        return False

    def _reap_process(self) -> None:
        """Wait for the signalled process to exit (SIGKILL after a grace period)."""
        assert self._process is not None
        try:
            self._process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None
        self._paused = False

    def _wait_until_port_refuses(self) -> None:
        assert self.port is not None
        deadline = time.monotonic() + STOP_TIMEOUT
        while port_accepts(self.host, self.port, timeout=0.2):
            if time.monotonic() > deadline:
                raise RedisServerError(f"port {self.port} still accepts after redis-server exited")
            time.sleep(0.01)

    def _require_running(self) -> subprocess.Popen[bytes]:
        if not self.running:
            raise RedisServerError("redis-server is not running")
        assert self._process is not None
        return self._process
