"""vesk's own TLS (OpenSSL over each connection's socket) on every build: refused certificates
end a call at once and are never retried, a handshake that gets no answer ends at the connect
timeout, waits give way to signal handlers, large replies and long pipelines arrive intact,
the asyncio client, a cluster and a Sentinel setup with mutual TLS work, and a forked child
leaves the parent's TLS sessions alone. The plain cases of the settings (CA, name, client
certificate, URL) are in test_vesk_servers.py; unusable files in test_vesk_client.py."""

from __future__ import annotations

import asyncio
import os
import re
import signal
import socket
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from support import CountingRelay, RedisServer, TestPki, tls_unsupported_reason
from support.cluster import ClusterTopology
from support.sentinel import SentinelTopology

import vesk
import vesk.asyncio

# Adds ARGV[1] to the counter at KEYS[1] and returns the new count.
COUNT = vesk.Script("return redis.call('INCRBY', KEYS[1], ARGV[1])")
TEXT_OF_LENGTH = vesk.Script("return string.rep('x', tonumber(ARGV[1]))")
NUMBERS_UP_TO = vesk.Script("local t = {} for i = 1, tonumber(ARGV[1]) do t[i] = i end return t")
LENGTH_OF = vesk.Script("return #ARGV[1]")


def trusted(pki: TestPki) -> dict[str, Path]:
    """The files of a client that trusts the test CA and presents the client certificate."""
    return {"ssl_ca_certs": pki.ca_cert, "ssl_certfile": pki.client_cert, "ssl_keyfile": pki.client_key}


def verified(pki: TestPki) -> dict[str, Any]:
    return {"ssl": True, **trusted(pki)}


# -- refused certificates ------------------------------------------------------------------

# (case, server arguments, client options, the whole message as a pattern)
REFUSALS: list[tuple[str, list[str], Callable[[TestPki], dict[str, Any]], str]] = [
    ("wrong-ca", [], lambda pki: {"ssl_ca_certs": pki.other_ca_cert}, "certificate verify failed: .+"),
    ("wrong-name", [], lambda pki: {"ssl_server_name": "not-the-server.test"},
     "certificate verify failed: hostname mismatch"),
    ("wrong-address", [], lambda pki: {"ssl_server_name": "127.0.0.2"},
     "certificate verify failed: IP address mismatch"),
    # TLS 1.2 refuses a client certificate within the handshake, with an alert.
    ("client-certificate-of-another-ca", ["--tls-protocols", "TLSv1.2"],
     lambda pki: {"ssl_certfile": pki.stranger_cert, "ssl_keyfile": pki.stranger_key},
     "client certificate refused by the server: .+"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("server_args", "options", "message"), [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS]
)
def test_a_refused_certificate_is_a_connection_error_naming_the_reason_after_one_attempt(
    tls_redis_factory: Callable[..., RedisServer],
    tls_pki: TestPki,
    server_args: list[str],
    options: Callable[[TestPki], dict[str, Any]],
    message: str,
) -> None:
    server = tls_redis_factory(extra_args=server_args)
    with CountingRelay(server.address) as relay:
        with pytest.raises(vesk.ConnectionError) as raised:
            vesk.Client(port=relay.port, retry_attempts=3, **{**verified(tls_pki), **options(tls_pki)}).ping()
        attempts = relay.accepted

    assert re.fullmatch(message, str(raised.value))
    assert not isinstance(raised.value, (vesk.TimeoutError, vesk.AuthenticationError))
    assert attempts == 1


def test_a_server_certificate_refused_on_reopen_ends_the_call_without_a_retry(
    tls_redis: tuple[RedisServer, TestPki],
) -> None:
    server, pki = tls_redis
    with CountingRelay(server.address) as relay, server.client() as inspector:
        with vesk.Client(port=relay.port, max_connections=1, retry_attempts=3, **verified(pki)) as client:
            assert client.run(COUNT, ["k"], [1]) == 1
            # The server now presents a certificate of a CA the client does not trust.
            inspector.execute_command(
                "CONFIG", "SET", "tls-cert-file", str(pki.stranger_cert), "tls-key-file", str(pki.stranger_key)
            )
            inspector.client_kill_filter(_type="normal", skipme=True)
            # The client's end of the relay closes a moment later: a call made before would
            # find the connection open, lose it after the write and retry once.
            relay.wait_for_ends(1)
            with pytest.raises(vesk.ConnectionError, match="^certificate verify failed: "):
                client.run(COUNT, ["k"], [1])
            stats = client.stats()
        attempts = relay.accepted

    assert attempts == 2  # the first connection, and one reopen
    assert (stats.retries, stats.failures) == (0, 1)


# -- waits ---------------------------------------------------------------------------------


def test_a_handshake_that_gets_no_answer_ends_at_the_connect_timeout() -> None:
    # The kernel completes the TCP handshake for the backlog; nobody ever answers the TLS one.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        with pytest.raises(vesk.TimeoutError, match="TLS handshake timed out"):
            vesk.Client(
                port=silent.getsockname()[1], ssl=True, ssl_cert_reqs="none",
                socket_connect_timeout=0.2, socket_timeout=60, retry_attempts=1,
            ).ping()  # fmt: skip


class Stop(Exception):
    pass


def test_a_tls_reply_wait_gives_way_to_a_signal_handler(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, pki = tls_redis

    def stop(signum: int, frame: object) -> None:
        raise Stop

    previous = signal.signal(signal.SIGUSR1, stop)
    try:
        with vesk.Client(port=server.port, max_connections=1, socket_timeout=30, retry_attempts=1,
                         **verified(pki)) as client:  # fmt: skip
            assert client.ping() == "PONG"
            server.pause()
            signaller = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1))
            signaller.start()
            try:
                with pytest.raises(Stop):
                    client.ping()
            finally:
                signaller.join()
                server.resume()
            # The connection cut off mid-reply is reopened; its late PONG is never read.
            assert client.run(COUNT, ["after"], [7]) == 7
            assert client.stats().reopens == 1
    finally:
        signal.signal(signal.SIGUSR1, previous)


# -- volume ----------------------------------------------------------------------------------

LARGE = [
    ("1-MiB-reply", TEXT_OF_LENGTH, [2**20], b"x" * 2**20),
    ("100k-element-reply", NUMBERS_UP_TO, [100_000], list(range(1, 100_001))),
    # More than the socket takes at once: the write waits for the server to read.
    ("16-MiB-argument", LENGTH_OF, [b"y" * 2**24], 2**24),
]


@pytest.mark.parametrize(("script", "args", "expected"), [case[1:] for case in LARGE], ids=[case[0] for case in LARGE])
def test_large_replies_and_arguments_cross_tls_intact(
    tls_redis: tuple[RedisServer, TestPki], script: vesk.Script, args: list[Any], expected: object
) -> None:
    server, pki = tls_redis
    with vesk.Client(port=server.port, socket_timeout=10, **verified(pki)) as client:
        assert client.run(script, [], args) == expected
        assert client.ping() == "PONG"  # nothing of the reply is left over


def test_a_thousand_pipelined_calls_cross_tls_in_order(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, pki = tls_redis
    with vesk.Client(port=server.port, socket_timeout=10, **verified(pki)) as client:
        results = client.run_many(COUNT, [([f"k{i}"], [i]) for i in range(1000)])

    assert results == list(range(1000))


def test_the_asyncio_client_over_tls(tls_redis: tuple[RedisServer, TestPki]) -> None:
    server, pki = tls_redis

    async def main() -> list[object]:
        async with vesk.asyncio.Client(port=server.port, **verified(pki)) as client:
            return await asyncio.gather(*(client.run(COUNT, [f"k{i % 10}"], [1]) for i in range(200)))

    results = asyncio.run(main())

    assert sorted(results) == sorted(list(range(1, 21)) * 10)  # type: ignore[type-var]


def test_without_a_ca_the_system_store_decides_and_ssl_cert_file_overrides_it(
    tls_redis: tuple[RedisServer, TestPki], monkeypatch: pytest.MonkeyPatch
) -> None:
    server, pki = tls_redis
    client_files = {"ssl_certfile": pki.client_cert, "ssl_keyfile": pki.client_key}
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    with pytest.raises(vesk.ConnectionError, match="certificate verify failed"):
        vesk.Client(port=server.port, ssl=True, retry_attempts=1, **client_files).ping()
    monkeypatch.setenv("SSL_CERT_FILE", str(pki.ca_cert))
    with vesk.Client(port=server.port, ssl=True, **client_files) as client:
        assert client.ping() == "PONG"


# -- fork ------------------------------------------------------------------------------------


def test_a_forked_child_opens_its_own_tls_sessions_and_leaves_the_parents_alone(
    tls_redis: tuple[RedisServer, TestPki],
) -> None:
    server, pki = tls_redis
    with vesk.Client(port=server.port, max_connections=2, **verified(pki)) as client:
        assert client.run(COUNT, ["parent"], [1]) == 1
        pid = os.fork()  # noqa: the point of the test
        if pid == 0:
            try:
                answered = client.run(COUNT, ["child"], [1]) == 1
                client.close()
                os._exit(0 if answered else 1)
            finally:
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        # A close_notify or any byte sent on the inherited sessions would have ended them.
        assert [client.run(COUNT, ["parent"], [1]) for _ in range(4)] == [2, 3, 4, 5]
        assert client.stats().reopens == 0


# -- cluster -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tls_cluster(tls_pki: TestPki) -> Iterator[ClusterTopology]:
    """3 primaries with a replica each, TLS only (bus and replication too), client certificates required."""
    if (reason := tls_unsupported_reason()) is not None:
        pytest.skip(reason)
    with ClusterTopology(primaries=3, replicas=1, tls=tls_pki) as cluster:
        yield cluster


def test_a_cluster_over_mutual_tls_routes_calls_and_batches(tls_cluster: ClusterTopology, tls_pki: TestPki) -> None:
    keys = [f"user:{i}" for i in range(30)]
    with vesk.Client.from_url(tls_cluster.url(), key_prefix="tc:", **trusted(tls_pki)) as client:
        assert [client.run(COUNT, [key], [1]) for key in keys] == [1] * 30
        assert client.run_many(COUNT, [([key], [2]) for key in keys]) == [3] * 30
        names = [client.hashed_keys([key])[0] for key in keys]

    owners = {tls_cluster.node_for_key(name).port for name in names}
    assert len(owners) == 3  # every primary took part
    for name in names:
        with tls_cluster.node_for_key(name).client() as node:
            assert node.get(name) == b"3"


def test_a_cluster_over_mutual_tls_refuses_a_client_without_its_certificate(
    tls_cluster: ClusterTopology, tls_pki: TestPki
) -> None:
    with pytest.raises(vesk.ConnectionError):
        vesk.Client.from_url(tls_cluster.url(), ssl_ca_certs=tls_pki.ca_cert, retry_attempts=1).ping()


# -- Sentinel --------------------------------------------------------------------------------


def test_sentinels_and_their_primary_over_mutual_tls(tls_pki: TestPki) -> None:
    if (reason := tls_unsupported_reason()) is not None:
        pytest.skip(reason)
    with SentinelTopology(tls=tls_pki) as sentinel:
        with vesk.Client.from_url(sentinel.url(), key_prefix="ts:", **trusted(tls_pki)) as client:
            assert [client.run(COUNT, ["k"], [1]) for _ in range(3)] == [1, 2, 3]
            name = client.hashed_keys(["k"])[0]
        with sentinel.primary.client() as primary:
            assert primary.get(name) == b"3"
