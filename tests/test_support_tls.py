"""Self-tests of the TLS and ACL test support: the throwaway PKI, TLS-only servers, ACL users."""

from __future__ import annotations

import socket
import ssl
from collections.abc import Callable

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from support import RedisServer, TestPki, acl_user
from support.redis_server import port_accepts, tls_context

# Expected failures should surface at once instead of after redis-py's reconnect backoff.
NO_RETRY = Retry(NoBackoff(), 0)


def test_tls_server_serves_tls_only_across_restart_and_stop(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, _ = tls_redis
    with server.client() as client:
        assert client.ping() is True
        assert client.config_get("port") == {"port": "0"}
        assert client.config_get("tls-port") == {"tls-port": str(server.port)}
    with server.client(ssl=False, retry=NO_RETRY) as plain, pytest.raises(redis.ConnectionError):
        plain.ping()

    port, pid = server.port, server.pid
    server.restart()
    assert (server.port, server.running) == (port, True) and server.pid != pid
    with server.client() as client:
        assert client.ping() is True
    server.stop()
    assert not port_accepts(server.host, port)


@pytest.mark.parametrize(("auth_clients", "accepted"), [("yes", False), ("optional", True), ("no", True)])
def test_client_without_certificate_is_accepted_per_auth_clients(
    tls_redis_factory: Callable[..., RedisServer], auth_clients: str, accepted: bool
) -> None:
    server = tls_redis_factory(auth_clients)
    with server.client(ssl_certfile=None, ssl_keyfile=None, retry=NO_RETRY) as client:
        if accepted:
            assert client.ping() is True
        else:
            with pytest.raises(redis.ConnectionError):
                client.ping()


@pytest.mark.parametrize(
    ("server_name", "valid"), [("localhost", True), ("127.0.0.1", True), ("vesk.invalid", False)]
)
def test_server_certificate_names_localhost_and_loopback_ip_only(
    tls_redis: tuple[RedisServer, TestPki], server_name: str, valid: bool
) -> None:
    server, pki = tls_redis
    with socket.create_connection((server.host, server.port), timeout=2) as raw:
        if not valid:
            with pytest.raises(ssl.SSLCertVerificationError, match="mismatch"):
                tls_context(pki).wrap_socket(raw, server_hostname=server_name)
            return
        with tls_context(pki).wrap_socket(raw, server_hostname=server_name) as conn:
            conn.sendall(b"*1\r\n$4\r\nPING\r\n")
            assert conn.recv(64) == b"+PONG\r\n"


def test_client_trusting_only_the_other_ca_fails_verification(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, pki = tls_redis
    with server.client(ssl_ca_certs=str(pki.other_ca_cert), retry=NO_RETRY) as client:
        with pytest.raises(redis.ConnectionError, match="CERTIFICATE_VERIFY_FAILED"):
            client.ping()


def test_acl_user_reaches_only_its_key_pattern(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, _ = tls_redis
    acl_user(server, "alice", "s3cret", key_pattern="app:*")
    with server.client(username="alice", password="s3cret") as alice:
        assert alice.acl_whoami() == "alice"
        assert alice.ping() is True
        assert alice.set(b"app:1", b"v") is True
        with pytest.raises(redis.exceptions.NoPermissionError):
            alice.set(b"other:1", b"v")


@pytest.mark.parametrize(
    ("username", "password"),
    [("alice", "wrong"), ("alice", "old-secret"), ("bob", "s3cret")],
    ids=["wrong-password", "replaced-password", "unknown-user"],
)
def test_acl_user_rejects_other_credentials(
    tls_redis: tuple[RedisServer, TestPki], username: str, password: str
) -> None:
    server, _ = tls_redis
    acl_user(server, "alice", "old-secret")
    acl_user(server, "alice", "s3cret")  # defines the user afresh: the old password no longer works
    with server.client(username=username, password=password, retry=NO_RETRY) as client:
        with pytest.raises(redis.AuthenticationError):
            client.ping()
