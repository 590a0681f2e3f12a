"""vesk.Client against real redis-servers: passwords and ACL users, databases, Unix sockets,
restarts, lost scripts and TLS."""

from __future__ import annotations

import hashlib
import logging
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any
from urllib.parse import quote

import pytest
import redis
from support import RedisServer, TestPki, acl_user, read_log

import vesk

ADMIN_PASSWORD = "admin-Pw-1"
ALICE_PASSWORD = "alice-Pw-2"
# Adds ARGV[1] to the counter at KEYS[1] and returns the new count.
COUNT = vesk.Script("return redis.call('INCRBY', KEYS[1], ARGV[1])")


def server_name(key: str, prefix: str = "") -> bytes:
    return prefix.encode() + hashlib.sha256(key.encode()).hexdigest().encode()


# -- passwords and ACL users ---------------------------------------------------------------


@pytest.fixture(scope="module")
def auth_server() -> Iterator[RedisServer]:
    """Requires ADMIN_PASSWORD for the default user; user alice may only touch keys "rl:*"."""
    with RedisServer(["--requirepass", ADMIN_PASSWORD]) as server:
        acl_user(server, "alice", ALICE_PASSWORD, key_pattern="rl:*")
        yield server


CREDENTIALS = [
    ("default", None, ADMIN_PASSWORD, None),
    ("alice", "alice", ALICE_PASSWORD, None),
    ("default-wrong", None, "not-" + ADMIN_PASSWORD, "Redis authentication failed: WRONGPASS"),
    ("alice-wrong", "alice", "not-" + ALICE_PASSWORD, "Redis authentication failed: WRONGPASS"),
    ("alice-with-admin-password", "alice", ADMIN_PASSWORD, "Redis authentication failed: WRONGPASS"),
    ("missing", None, None, "Redis authentication failed: NOAUTH"),
]


@pytest.mark.parametrize(
    ("username", "password", "refusal"), [case[1:] for case in CREDENTIALS], ids=[case[0] for case in CREDENTIALS]
)
def test_credentials_are_checked_by_the_first_call(
    auth_server: RedisServer,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    username: str | None,
    password: str | None,
    refusal: str | None,
) -> None:
    caplog.set_level(logging.DEBUG, logger="vesk")
    log_file = tmp_path / "debug.log"
    options: dict[str, Any] = dict(
        port=auth_server.port, username=username, password=password, key_prefix="rl:",
        max_connections=2, client_name="vesk-auth-test", debug_log_file=log_file,
    )  # fmt: skip
    if refusal is None:
        with vesk.Client(**options) as client:
            assert client.ping() == "PONG"
            assert client.run(COUNT, ["user:1"], [5]) == 5
            users = [entry["user"] for entry in auth_server.client_list() if entry["name"] == "vesk-auth-test"]
            text = repr(client)
        assert users == [username or "default"] * 2
        with auth_server.client() as admin:
            assert admin.get(server_name("user:1", "rl:")) == b"5"
            admin.flushall()
    else:
        client = vesk.Client(**options)  # connects on first use
        with pytest.raises(vesk.AuthenticationError) as raised:
            client.ping()
        assert str(raised.value).startswith(refusal)
        text = f"{raised.value} {raised.value!r}"
    for secret in (ADMIN_PASSWORD, ALICE_PASSWORD):
        assert secret not in text
        assert secret not in caplog.text
        assert all(secret not in line for line in read_log(log_file))


def test_key_outside_the_users_pattern_is_a_response_error(auth_server: RedisServer) -> None:
    with vesk.Client(
        port=auth_server.port, username="alice", password=ALICE_PASSWORD, key_prefix="other:"
    ) as client:
        with pytest.raises(vesk.ResponseError, match="NOPERM") as raised:
            client.run(COUNT, ["user:1"], [1])
        assert client.stats().retries == 0

    assert not isinstance(raised.value, vesk.NoScriptError)


def test_restarted_server_is_used_again_with_the_same_password(
    redis_server_factory: Callable[..., RedisServer],
) -> None:
    server = redis_server_factory(["--requirepass", ADMIN_PASSWORD])
    with vesk.Client(port=server.port, password=ADMIN_PASSWORD, max_connections=1, retry_backoff_ms=0) as client:
        assert client.run(COUNT, ["user:1"], [3]) == 3
        before = client.stats()

        server.restart()  # same port and password, no data kept

        assert client.run(COUNT, ["user:1"], [2]) == 2
        after = client.stats()
    assert after.reopens > before.reopens
    assert after.reloads == before.reloads + 1
    assert after.failures == 0


# -- databases and sockets -------------------------------------------------------------------


def test_databases_are_isolated(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    url = f"redis://{redis_server.host}:{redis_server.port}/3"
    with vesk.Client.from_url(url) as db3, vesk.Client.from_url(url, db=0) as db0:
        assert db0.run(COUNT, ["user:1"], [10]) == 10
        assert db3.run(COUNT, ["user:1"], [3]) == 3
        assert db3.run(COUNT, ["user:1"], [3]) == 6
        assert "db=3" in repr(db3)

    name = server_name("user:1")
    with redis_server.client(db=3) as on_db3:
        assert on_db3.get(name) == b"6"
        on_db3.flushdb()
    assert redis_db.get(name) == b"10"


def test_unix_socket(redis_server_factory: Callable[..., RedisServer], tmp_path: Path) -> None:
    socket_path = tmp_path / "redis.sock"
    server = redis_server_factory(["--unixsocket", str(socket_path), "--unixsocketperm", "700"])

    with (
        vesk.Client(unix_socket_path=socket_path, max_connections=2) as direct,
        vesk.Client.from_url(f"unix://{quote(str(socket_path))}?db=2&max_connections=1") as from_url,
    ):
        assert direct.run(COUNT, ["user:1"], [1]) == 1
        assert from_url.run(COUNT, ["user:1"], [2]) == 2
        entries = server.client_list()
        assert repr(direct) == f"Client(unix_socket_path={str(socket_path)!r}, db=0, ssl=False)"

    # Connections are opened as calls need them: one call each.
    assert len(entries) == 2 and all("U" in entry["flags"] for entry in entries)
    with server.client() as on_db0, server.client(db=2) as on_db2:
        assert (on_db0.get(server_name("user:1")), on_db2.get(server_name("user:1"))) == (b"1", b"2")


# -- lost scripts ------------------------------------------------------------------------------


def test_script_flush_costs_one_reload_and_no_retry(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    with vesk.Client(port=redis_server.port, max_connections=1) as client:
        client.load(COUNT)
        assert client.run(COUNT, ["user:1"], [1]) == 1
        redis_db.script_flush()
        redis_db.config_resetstat()

        assert client.run(COUNT, ["user:1"], [1]) == 2
        stats = client.stats()

    assert (stats.reloads, stats.retries, stats.failures) == (1, 0, 0)
    # NOSCRIPT, SCRIPT LOAD, the EVALSHA that ran; and one INCRBY in all.
    assert redis_server.command_calls("script|load") == 1
    assert redis_server.command_calls("evalsha") == 2
    assert redis_server.command_calls("incrby") == 1


# -- TLS -------------------------------------------------------------------------------------


def tls_options(pki: TestPki, case: str) -> dict[str, Any]:
    verified = {
        "ssl": True, "ssl_ca_certs": pki.ca_cert, "ssl_certfile": pki.client_cert, "ssl_keyfile": pki.client_key,
    }  # fmt: skip
    return {
        "verified": verified,
        "verified-by-name": {**verified, "ssl_server_name": "localhost"},
        "unverified": {**verified, "ssl_ca_certs": None, "ssl_cert_reqs": "none"},
        "wrong-ca": {**verified, "ssl_ca_certs": pki.other_ca_cert},
        "wrong-name": {**verified, "ssl_server_name": "not-the-server.test"},
        "no-client-certificate": {**verified, "ssl_certfile": None, "ssl_keyfile": None},
        "plain-text": {},
    }[case]


@pytest.mark.parametrize(
    ("case", "works"),
    [
        ("verified", True),
        ("verified-by-name", True),
        ("unverified", True),
        ("wrong-ca", False),
        ("wrong-name", False),
        ("no-client-certificate", False),
        ("plain-text", False),
    ],
)
def test_tls(tls_redis: tuple[RedisServer, TestPki], case: str, works: bool) -> None:
    server, pki = tls_redis
    options = tls_options(pki, case)

    if not works:
        with pytest.raises(vesk.ConnectionError):
            vesk.Client(port=server.port, retry_attempts=1, **options).ping()
        return
    with vesk.Client(port=server.port, **options) as client:
        assert client.run(COUNT, ["user:1"], [4]) == 4
        assert "ssl=True" in repr(client)
    with server.client() as inspector:
        assert inspector.get(server_name("user:1")) == b"4"


def test_tls_from_url(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, pki = tls_redis
    files = {"ssl_ca_certs": pki.ca_cert, "ssl_certfile": pki.client_cert, "ssl_keyfile": pki.client_key}
    query = "&".join(f"{name}={quote(str(path), safe='')}" for name, path in files.items())
    with vesk.Client.from_url(f"rediss://localhost:{server.port}/0?{query}") as client:
        assert client.ping() == "PONG"
