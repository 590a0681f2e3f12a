"""Fixtures for real and fake Redis servers, a Redis Cluster and a Sentinel setup. Does not import _vesk_core."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import ExitStack

import os

import pytest
import redis
from hypothesis import settings

# CI explores the same examples on every run, so a result never depends on luck;
# local runs keep searching new ones.
settings.register_profile("ci", derandomize=True, print_blob=True)
if os.environ.get("CI"):
    settings.load_profile("ci")

from support import FakeRedis, RedisServer, TestPki, make_test_pki, tls_unsupported_reason
from support.cluster import ClusterTopology
from support.fake_redis import Handler
from support.sentinel import SentinelTopology


@pytest.fixture(scope="session")
def redis_server() -> Iterator[RedisServer]:
    """One redis-server for the whole run; tests must not stop, pause or reconfigure it."""
    with RedisServer() as server:
        yield server


@pytest.fixture
def redis_db(redis_server: RedisServer) -> Iterator[redis.Redis]:
    """A client of the shared server, emptied of keys, scripts and command statistics."""
    with redis_server.client() as client:
        client.flushall()
        client.script_flush()
        client.config_resetstat()
        yield client


@pytest.fixture
def private_redis() -> Iterator[RedisServer]:
    """A redis-server of this test's own, free to stop, restart, kill or pause."""
    with RedisServer() as server:
        yield server


@pytest.fixture
def redis_server_factory() -> Iterator[Callable[..., RedisServer]]:
    """Call with extra_args (e.g. ["--requirepass", "pw"]) for a started server; all closed at teardown."""
    with ExitStack() as servers:

        def make(extra_args: list[str] | None = None) -> RedisServer:
            return servers.enter_context(RedisServer(extra_args))

        yield make


@pytest.fixture(scope="session")
def cluster_topology() -> Iterator[ClusterTopology]:
    """One Redis Cluster (3 primaries, 1 replica each) for the run, formed when a test first asks.
    Tests use it through `redis_cluster`."""
    with ClusterTopology(primaries=3, replicas=1) as cluster:
        yield cluster


@pytest.fixture
def redis_cluster(cluster_topology: ClusterTopology) -> ClusterTopology:
    """The run's cluster, healthy, every node running (one that an earlier test left down is
    started again first). Tests may kill, restart and reshard it, and must not assume which
    node serves which slots; key names of their own keep them apart."""
    cluster_topology.heal()
    return cluster_topology


@pytest.fixture(scope="session")
def sentinel_topology() -> Iterator[SentinelTopology]:
    """One primary, replica and three sentinels for the run, started when a test first asks.
    Tests use them through `redis_sentinel`."""
    with SentinelTopology() as sentinel:
        yield sentinel


@pytest.fixture
def redis_sentinel(sentinel_topology: SentinelTopology) -> SentinelTopology:
    """The run's Sentinel setup, ready (a primary killed by an earlier test is back as the
    replica). Tests may fail it over."""
    sentinel_topology.heal()
    return sentinel_topology


@pytest.fixture(scope="session")
def tls_pki(tmp_path_factory: pytest.TempPathFactory) -> TestPki:
    """One throwaway PKI for the whole run (see support.tls.make_test_pki)."""
    return make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def tls_redis_factory(tls_pki: TestPki) -> Iterator[Callable[..., RedisServer]]:
    """Call with (auth_clients="yes", extra_args=None) for a started TLS-only server using tls_pki;
    all closed at teardown. Skips the test if redis-server cannot serve TLS."""
    if (reason := tls_unsupported_reason()) is not None:
        pytest.skip(reason)
    with ExitStack() as servers:

        def make(auth_clients: str = "yes", extra_args: list[str] | None = None) -> RedisServer:
            return servers.enter_context(RedisServer(extra_args, tls=tls_pki, tls_auth_clients=auth_clients))

        yield make


@pytest.fixture
def tls_redis(tls_redis_factory: Callable[..., RedisServer], tls_pki: TestPki) -> tuple[RedisServer, TestPki]:
    """A TLS-only redis-server of this test's own that requires a client certificate, and its PKI."""
    return tls_redis_factory(), tls_pki


@pytest.fixture
def fake_redis() -> Iterator[FakeRedis]:
    with FakeRedis() as fake:
        yield fake


@pytest.fixture
def fake_redis_factory() -> Iterator[Callable[..., FakeRedis]]:
    """Call with (handler=None, max_connections=None) for a started FakeRedis; all closed at teardown."""
    with ExitStack() as fakes:

        def make(handler: Handler | None = None, max_connections: int | None = None) -> FakeRedis:
            return fakes.enter_context(FakeRedis(handler, max_connections))

        yield make


@pytest.fixture
def log_file(tmp_path) -> str:
    """A path for the engine's log file; the file does not exist yet."""
    return str(tmp_path / "vesk.log")
