"""vesk's sync and asyncio front ends behind one blocking face, for tests that run the same
checks through both (parametrise over FRONT_ENDS rather than copy a test).

BlockingClient and BlockingLimiter offer vesk.Client's and vesk.Limiter's operations; each
runs the vesk.asyncio coroutine to completion on one private event loop (the standard one
or uvloop), which the asyncio client stays bound to for its whole life. Drive one from one
thread, and not from inside a running event loop.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, TypeAlias, cast

import pytest
import redis
import redis.cluster
import uvloop

import vesk
import vesk.asyncio
from vesk.client import Arg, Call, Key

from .cluster import ClusterTopology
from .local_engine import LocalDb, LocalTarget
from .loops import LoopRunner
from .redis_server import RedisServer

SYNC, ASYNCIO, UVLOOP = "sync", "asyncio", "uvloop"
FRONT_ENDS = (SYNC, ASYNCIO, UVLOOP)
# The limiter's model tests also run on a Redis Cluster, through the sync client, and on the
# in-process engine (Limiter.local, on_error="local").
CLUSTER = "cluster"
LOCAL = "local"
MODEL_TARGETS = (*FRONT_ENDS, CLUSTER, LOCAL)
LOOP_FACTORIES: dict[str, Callable[[], asyncio.AbstractEventLoop]] = {
    ASYNCIO: asyncio.new_event_loop,
    UVLOOP: uvloop.new_event_loop,
}


class BlockingClient:
    """A vesk.asyncio.Client, made with Client.create on its own loop, with vesk.Client's methods."""

    def __init__(self, loop_factory: Callable[[], asyncio.AbstractEventLoop], **options: Any) -> None:
        self._runner = LoopRunner(loop_factory)
        try:
            self.client = self._runner.run(vesk.asyncio.Client.create(**options))
        except BaseException:
            self._runner.close()
            raise

    def wait(self, coroutine: Any) -> Any:
        """Runs `coroutine` (of this client or a limiter on it) on the client's loop."""
        return self._runner.run(coroutine)

    def run(
        self,
        script: vesk.Script,
        keys: Sequence[Key] = (),
        args: Sequence[Arg] = (),
        *,
        identity: Key | None = None,
        key_prefix: str | bytes | None = None,
    ) -> Any:
        return self.wait(self.client.run(script, keys, args, identity=identity, key_prefix=key_prefix))

    def run_many(self, script: vesk.Script, calls: Iterable[Call], **options: Any) -> list[Any]:
        return self.wait(self.client.run_many(script, calls, **options))

    def ping(self) -> str:
        return self.wait(self.client.ping())

    def load(self, script: vesk.Script) -> str:
        return self.wait(self.client.load(script))

    def hashed_keys(self, keys: Sequence[Key], identity: Key | None = None) -> list[bytes]:
        return self.client.hashed_keys(keys, identity)

    def stats(self) -> vesk.ClientStats:
        return self.client.stats()

    def close(self) -> None:
        try:
            self.wait(self.client.aclose())
        finally:
            self._runner.close()

    def __enter__(self) -> BlockingClient:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class BlockingLimiter:
    """A vesk.asyncio.Limiter on a BlockingClient, with vesk.Limiter's methods."""

    def __init__(self, client: BlockingClient, **options: Any) -> None:
        self._client = client
        self.limiter = vesk.asyncio.Limiter(client.client, **options)

    def hit(self, identity: str | bytes, *limits: vesk.Limit, **options: Any) -> vesk.Decision:
        return self._client.wait(self.limiter.hit(identity, *limits, **options))

    def peek(self, identity: str | bytes, *limits: vesk.Limit, **options: Any) -> vesk.Decision:
        return self._client.wait(self.limiter.peek(identity, *limits, **options))

    def hit_many(self, items: Iterable[tuple[str | bytes, int]], *limits: vesk.Limit) -> list[vesk.Decision]:
        return self._client.wait(self.limiter.hit_many(items, *limits))

    def wait(self, identity: str | bytes, *limits: vesk.Limit, **options: Any) -> vesk.Decision:
        return self._client.wait(self.limiter.wait(identity, *limits, **options))

    def reset(self, identity: str | bytes, *limits: vesk.Limit) -> vesk.Decision:
        return self._client.wait(self.limiter.reset(identity, *limits))

    def refund(self, identity: str | bytes, *limits: vesk.Limit, **options: Any) -> vesk.Decision:
        return self._client.wait(self.limiter.refund(identity, *limits, **options))

    @contextmanager
    def lease(self, identity: str | bytes, *limits: vesk.Limit, **options: Any) -> Iterator[vesk.Decision]:
        manager = self.limiter.lease(identity, *limits, **options)
        decision = self._client.wait(manager.__aenter__())
        try:
            yield decision
        except BaseException as error:
            if not self._client.wait(manager.__aexit__(type(error), error, error.__traceback__)):
                raise
        else:
            self._client.wait(manager.__aexit__(None, None, None))


AnyClient: TypeAlias = vesk.Client | BlockingClient | LocalTarget
AnyLimiter: TypeAlias = vesk.Limiter | BlockingLimiter


@contextmanager
def open_client(front_end: str, **options: Any) -> Iterator[AnyClient]:
    """A vesk.Client (SYNC) or a BlockingClient on the named loop, made with `options`; closed after."""
    client: AnyClient
    if front_end == SYNC:
        client = vesk.Client(**options)
    else:
        client = BlockingClient(LOOP_FACTORIES[front_end], **options)
    with client:
        yield client


def make_limiter(client: AnyClient, **options: Any) -> AnyLimiter:
    """The limiter of the client's front end (a local limiter for the local target)."""
    if isinstance(client, LocalTarget):
        return client.limiter(**options)
    if isinstance(client, BlockingClient):
        return BlockingLimiter(client, **options)
    return vesk.Limiter(client, **options)


@pytest.fixture(scope="module", params=MODEL_TARGETS)
def model_client(request: pytest.FixtureRequest) -> Iterator[AnyClient]:
    """For the limiter's model tests: the sync client, or the asyncio one (on either loop)
    behind the same blocking face, on the shared server; or the sync client on the shared
    cluster; or a LocalTarget (the in-process engine). Test modules import it, and `model_db`,
    to use them."""
    if request.param == LOCAL:
        yield LocalTarget()
        return
    if request.param == CLUSTER:
        cluster: ClusterTopology = request.getfixturevalue("cluster_topology")
        cluster.heal()
        with vesk.Client.from_url(cluster.url()) as client:
            yield client
        return
    redis_server: RedisServer = request.getfixturevalue("redis_server")
    with open_client(request.param, port=redis_server.port) as client:
        yield client


@pytest.fixture
def model_db(model_client: AnyClient, request: pytest.FixtureRequest) -> Iterator[redis.Redis]:
    """A redis-py client of the servers `model_client` talks to, emptied of keys and scripts;
    on the cluster, a RedisCluster (typed as redis.Redis: the tests use commands both have); for
    the local target, a LocalDb of its engine."""
    if isinstance(model_client, LocalTarget):
        local = LocalDb(model_client)
        local.flushall()
        yield cast(redis.Redis, local)
        return
    if request.node.callspec.params["model_client"] != CLUSTER:
        yield request.getfixturevalue("redis_db")
        return
    cluster: ClusterTopology = request.getfixturevalue("cluster_topology")
    host, port = cluster.seeds()[0]
    db = redis.cluster.RedisCluster(host=host, port=port)
    try:
        db.flushall()
        db.script_flush()
        yield cast(redis.Redis, db)
    finally:
        db.close()
