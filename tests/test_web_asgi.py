"""vesk.web.asgi under Starlette and FastAPI, through httpx on a real server: budgets per
identity and per policy, exact answers and headers, routes and exempt paths, X-Forwarded-For
from trusted proxies only, the failure policies, the endpoint decorator and its metrics."""

from __future__ import annotations

import asyncio
import contextlib
import subprocess
import sys
from collections.abc import Callable, Iterator
from typing import Any, TypeAlias

import httpx
import pytest
import redis
from fastapi import FastAPI
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.routing import Route
from support import RedisServer
from support.loops import LoopRunner
from support.web import (
    API_KEY_REQUESTS,
    CLIENT_A,
    CLIENT_B,
    PROXY,
    RATE_LIMIT_FIELDS,
    TOO_MANY,
    TRUSTED_NETWORK,
    UNAVAILABLE,
    UNAVAILABLE_HEADERS,
    Records,
    clock,
    denial_headers,
    quota_headers,
)

import vesk
import vesk.asyncio
from vesk.metrics import CallbackMetrics
from vesk.web.asgi import RateLimitMiddleware, limit

FRAMEWORKS = ("starlette", "fastapi")


@pytest.fixture(params=FRAMEWORKS)
def framework(request: pytest.FixtureRequest) -> str:
    return request.param


@pytest.fixture
def runner() -> Iterator[LoopRunner]:
    """The one event loop of a test: the asyncio client stays bound to it."""
    with LoopRunner() as runner:
        yield runner


def open_limiter(runner: LoopRunner, port: int, **options: Any) -> tuple[vesk.asyncio.Client, vesk.asyncio.Limiter]:
    client = runner.run(vesk.asyncio.Client.create(port=port, socket_timeout=0.2, retry_attempts=1))
    return client, vesk.asyncio.Limiter(client, prefix="test:", clock=clock, **options)


@pytest.fixture
def limiter(runner: LoopRunner, redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[vesk.asyncio.Limiter]:
    client, limiter = open_limiter(runner, redis_server.port)
    yield limiter
    runner.run(client.aclose())


def app_with(framework: str, **middleware: Any) -> Any:
    """An app of the framework answering "ok" on every path, under RateLimitMiddleware(**middleware)."""

    async def ok(request: Request) -> Response:
        return PlainTextResponse("ok")

    app: Starlette | FastAPI
    if framework == "starlette":
        app = Starlette(routes=[Route("/{path:path}", ok)])
    else:
        app = FastAPI()
        app.get("/{path:path}")(ok)
    app.add_middleware(RateLimitMiddleware, **middleware)
    return app


def get(
    runner: LoopRunner,
    app: Any,
    path: str,
    *,
    peer: str = CLIENT_A,
    forwarded_for: str | None = None,
    root_path: str = "",
    raise_errors: bool = True,
    api_key: str | None = None,
) -> httpx.Response:
    """GET `path` from `peer`, the app mounted at `root_path`; with raise_errors=False an
    exception leaving the app is left to the framework's error handling, as a server would."""

    async def request() -> httpx.Response:
        transport = httpx.ASGITransport(
            app=app, client=(peer, 40000), root_path=root_path, raise_app_exceptions=raise_errors
        )
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            headers = {} if forwarded_for is None else {"X-Forwarded-For": forwarded_for}
            if api_key is not None:
                headers["X-Api-Key"] = api_key
            return await client.get(path, headers=headers)

    return runner.run(request())


def statuses(runner: LoopRunner, app: Any, path: str, count: int, **options: Any) -> list[int]:
    return [get(runner, app, path, **options).status_code for _ in range(count)]


def rate_limit_headers(response: httpx.Response) -> dict[str, str]:
    return {name: value for name, value in response.headers.items() if name in RATE_LIMIT_FIELDS}


# -- the middleware -------------------------------------------------------------------------


def test_each_client_has_its_own_budget_and_a_denial_is_answered_exactly(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    records = Records()
    app = app_with(framework, limiter=limiter, policy="2/minute", metrics=CallbackMetrics(records))

    assert statuses(runner, app, "/", 2) == [200, 200]
    denied = get(runner, app, "/")
    assert get(runner, app, "/", peer=CLIENT_B).status_code == 200

    assert denied.status_code == 429
    assert denied.text == TOO_MANY
    assert dict(denied.headers) == denial_headers("2/minute", 2)
    assert records.records == [("*", "allowed")] * 2 + [("*", "denied"), ("*", "allowed")]


@pytest.mark.parametrize("headers", [True, False])
def test_admitted_responses_carry_the_rate_limit_headers_when_asked(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter, headers: bool
) -> None:
    app = app_with(framework, limiter=limiter, policy="2/minute", headers=headers)

    response = get(runner, app, "/")

    assert (response.status_code, response.text) == (200, "ok")
    assert rate_limit_headers(response) == (quota_headers("2/minute", 2, 1) if headers else {})


ROUTES = {"/login": "2/minute", "/api/*": "3/minute", "/api/slow": "1/minute"}
EXEMPT = ["/health", "/static/*"]


@pytest.mark.parametrize(
    ("path", "admitted"),
    [
        ("/", 4),  # the app-wide policy
        ("/login", 2),  # an exact route
        ("/login/again", 4),  # an exact route is not a prefix
        ("/api/items", 3),  # a prefix route
        ("/api/slow", 1),  # an exact route beats a prefix
        ("/health", None),  # exempt
        ("/static/app.js", None),  # exempt by prefix
    ],
)
def test_routes_replace_the_app_policy_and_exempt_paths_are_never_limited(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter, path: str, admitted: int | None
) -> None:
    app = app_with(framework, limiter=limiter, policy="4/minute", routes=ROUTES, exempt=EXEMPT)

    answers = statuses(runner, app, path, 6)

    expected = [200] * 6 if admitted is None else [200] * admitted + [429] * (6 - admitted)
    assert answers == expected


def test_each_policy_keeps_its_own_budget(framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter) -> None:
    # The same rate everywhere: still one budget per pattern.
    app = app_with(framework, limiter=limiter, policy="2/minute", routes={"/login": "2/minute", "/api/*": "2/minute"})

    assert statuses(runner, app, "/login", 3) == [200, 200, 429]
    assert statuses(runner, app, "/api/one", 1) + statuses(runner, app, "/api/two", 2) == [200, 200, 429]
    assert statuses(runner, app, "/", 3) == [200, 200, 429]


def test_paths_are_matched_within_the_app_where_it_is_mounted(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    app = app_with(framework, limiter=limiter, routes={"/login": "1/minute"})

    answers = statuses(runner, app, "/shop/login", 2, root_path="/shop")

    assert answers == [200, 429]
    assert statuses(runner, app, "/shop/other", 2, root_path="/shop") == [200, 200]


@pytest.mark.parametrize(
    ("peer", "forwarded_for", "same_client_as_first"),
    [
        # Not from a trusted proxy: the header, whatever it says, is ignored.
        (CLIENT_A, "198.51.100.2", True),
        (CLIENT_A, None, True),
        # From a trusted proxy: the right-most address that is not a trusted proxy.
        (PROXY, CLIENT_A, True),
        (PROXY, f"{CLIENT_A}, 10.9.9.9", True),
        (PROXY, f"198.51.100.2, {CLIENT_A}", True),  # what a client forged on the left changes nothing
        (PROXY, CLIENT_B, False),
        (PROXY, None, False),  # the proxy itself
    ],
)
def test_forwarded_for_is_believed_only_from_trusted_proxies(
    framework: str,
    runner: LoopRunner,
    limiter: vesk.asyncio.Limiter,
    peer: str,
    forwarded_for: str | None,
    same_client_as_first: bool,
) -> None:
    app = app_with(framework, limiter=limiter, policy="1/minute", trusted_proxies=[TRUSTED_NETWORK])
    # First: CLIENT_A, directly, with a header claiming another address.
    assert get(runner, app, "/", peer=CLIENT_A, forwarded_for="198.51.100.1").status_code == 200

    second = get(runner, app, "/", peer=peer, forwarded_for=forwarded_for)

    assert second.status_code == (429 if same_client_as_first else 200)


def test_a_custom_identity_may_be_async_and_sees_the_scope(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    async def api_key(scope: dict[str, Any]) -> str:
        return dict(scope["headers"]).get(b"x-api-key", b"anonymous").decode()

    app = app_with(framework, limiter=limiter, policy="1/minute", identity=api_key)

    async def with_key(key: str) -> int:
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            return (await client.get("/", headers={"X-Api-Key": key})).status_code

    assert [runner.run(with_key(key)) for key in ("k1", "k1", "k2")] == [200, 429, 200]


def test_an_identity_from_a_header_falls_back_to_the_address(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    app = app_with(framework, limiter=limiter, policy="1/minute", identity="header:X-Api-Key")

    answers = [get(runner, app, "/", peer=peer, api_key=key).status_code for (peer, key), _ in API_KEY_REQUESTS]

    assert answers == [status for _, status in API_KEY_REQUESTS]


def test_not_enforced_nothing_is_refused_and_denials_count_as_shadow(
    framework: str, runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    records = Records()
    app = app_with(
        framework, limiter=limiter, policy="1/minute", headers=True, metrics=CallbackMetrics(records), enforce=False
    )

    answers = [get(runner, app, "/") for _ in range(3)]

    assert [(answer.status_code, answer.text) for answer in answers] == [(200, "ok")] * 3
    assert [rate_limit_headers(answer) for answer in answers] == [
        quota_headers("1/minute", 1, 0)
    ] * 3  # the quota as it stands, and no Retry-After
    assert records.records == [("*", "allowed"), ("*", "shadow_denied"), ("*", "shadow_denied")]


@pytest.mark.parametrize(
    ("on_error", "status", "text", "outcome"),
    [
        ("allow", 200, "ok", "failed_open"),
        ("deny", 503, UNAVAILABLE, "failed_closed"),
        ("raise", 500, "Internal Server Error", "error"),
    ],
)
def test_when_redis_is_down_the_failure_policy_answers(
    framework: str,
    runner: LoopRunner,
    private_redis: RedisServer,
    on_error: vesk.limiter.OnError,
    status: int,
    text: str,
    outcome: str,
) -> None:
    client, limiter = open_limiter(runner, private_redis.port, on_error=on_error)
    records = Records()
    app = app_with(framework, limiter=limiter, policy="2/minute", headers=True, metrics=CallbackMetrics(records))
    private_redis.stop()

    response = get(runner, app, "/", raise_errors=False)
    runner.run(client.aclose())

    assert (response.status_code, response.text) == (status, text)
    if on_error == "deny":
        assert dict(response.headers) == UNAVAILABLE_HEADERS
    else:
        assert rate_limit_headers(response) == {}  # no quota is known: none is claimed
    assert records.records == [("*", outcome)]


@pytest.mark.parametrize("scope_type", ["websocket", "lifespan"])
def test_other_scopes_pass_through_unlimited(
    runner: LoopRunner, limiter: vesk.asyncio.Limiter, scope_type: str
) -> None:
    seen: list[tuple[object, ...]] = []

    async def inner(scope: Any, receive: Any, send: Any) -> None:
        seen.append((scope, receive, send))

    async def receive() -> dict[str, Any]:
        return {}

    async def send(message: Any) -> None:
        pass

    middleware = RateLimitMiddleware(inner, limiter, "1/minute")
    scope = {"type": scope_type, "path": "/", "client": (CLIENT_A, 1), "headers": []}
    for _ in range(3):
        runner.run(middleware(scope, receive, send))

    assert seen == [(scope, receive, send)] * 3  # a limited scope would have been refused twice


# A policy of one request in flight per client; its budget under the middleware's app-wide name.
IN_FLIGHT = vesk.Concurrency(1, 30, name="in flight")
IN_FLIGHT_KEY = f"*\x00{CLIENT_A}"


@pytest.mark.parametrize("ending", ["returns", "raises", "is cancelled"])
def test_a_concurrency_lease_is_held_until_the_app_is_done(
    runner: LoopRunner, limiter: vesk.asyncio.Limiter, ending: str
) -> None:
    in_flight_seen: list[int] = []
    started: list[asyncio.Event] = []

    async def app(scope: Any, receive: Any, send: Any) -> None:
        in_flight_seen.append((await limiter.peek(IN_FLIGHT_KEY, IN_FLIGHT)).remaining)
        started[-1].set()
        if ending == "raises":
            raise RuntimeError("the app failed")
        if ending == "is cancelled":  # as when the client goes away
            await asyncio.Event().wait()
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    async def receive() -> dict[str, Any]:
        return {"type": "http.request", "body": b""}

    async def send(message: Any) -> None:
        pass

    middleware = RateLimitMiddleware(app, limiter, IN_FLIGHT)
    scope = {"type": "http", "path": "/", "client": (CLIENT_A, 40000), "headers": []}

    async def request() -> int:
        started.append(asyncio.Event())
        task = asyncio.ensure_future(middleware(scope, receive, send))
        if ending == "is cancelled":
            await asyncio.wait([task, asyncio.ensure_future(started[-1].wait())], return_when=asyncio.FIRST_COMPLETED)
            task.cancel()
        with contextlib.suppress(RuntimeError, asyncio.CancelledError):
            await task
        return (await limiter.peek(IN_FLIGHT_KEY, IN_FLIGHT)).remaining

    left_after = [runner.run(request()) for _ in range(3)]

    assert in_flight_seen == [0, 0, 0]  # each request held the one slot while the app ran
    assert left_after == [1, 1, 1]  # and gave it back however the app ended


# -- the decorator --------------------------------------------------------------------------

Build: TypeAlias = Callable[[vesk.asyncio.Limiter, list[str]], Any]


def starlette_endpoint(limiter: vesk.asyncio.Limiter, calls: list[str], **options: Any) -> Any:
    @limit(limiter, "2/minute", **options)
    async def search(request: Request) -> Response:
        calls.append(request.query_params["q"])
        return PlainTextResponse(request.query_params["q"])

    return Starlette(routes=[Route("/search", search)])


def fastapi_sync_endpoint(limiter: vesk.asyncio.Limiter, calls: list[str], **options: Any) -> Any:
    app = FastAPI()

    @app.get("/search")
    @limit(limiter, "2/minute", **options)
    def search(q: str, page: int = 1) -> dict[str, Any]:
        calls.append(q)
        return {"q": q, "page": page}

    return app


def fastapi_async_endpoint(limiter: vesk.asyncio.Limiter, calls: list[str], **options: Any) -> Any:
    app = FastAPI()

    @app.get("/search")
    @limit(limiter, "2/minute", **options)
    async def search(request: Request, q: str) -> Response:
        calls.append(q)
        return PlainTextResponse(request.query_params["q"])

    return app


ENDPOINTS = {"starlette": starlette_endpoint, "fastapi-sync": fastapi_sync_endpoint, "fastapi-async": fastapi_async_endpoint}


@pytest.mark.parametrize("build", ENDPOINTS.values(), ids=ENDPOINTS.keys())
@pytest.mark.parametrize("headers", [True, False])
def test_a_decorated_endpoint_is_limited_and_not_run_when_denied(
    runner: LoopRunner, limiter: vesk.asyncio.Limiter, build: Callable[..., Any], headers: bool
) -> None:
    calls: list[str] = []
    records = Records()
    app = build(limiter, calls, headers=headers, name="search", metrics=CallbackMetrics(records))

    admitted = get(runner, app, "/search?q=a")
    get(runner, app, "/search?q=b")
    denied = get(runner, app, "/search?q=c")

    assert admitted.status_code == 200 and "a" in admitted.text
    assert rate_limit_headers(admitted) == (quota_headers("2/minute", 2, 1) if headers else {})
    assert (denied.status_code, denied.text) == (429, TOO_MANY)
    assert dict(denied.headers) == denial_headers("2/minute", 2)
    assert calls == ["a", "b"]
    assert records.records == [("search", "allowed")] * 2 + [("search", "denied")]


@pytest.mark.parametrize("fails", [False, True])
def test_a_decorated_endpoint_holds_a_concurrency_lease_while_it_runs(
    runner: LoopRunner, limiter: vesk.asyncio.Limiter, fails: bool
) -> None:
    in_flight_seen: list[int] = []
    key = f"search\x00{CLIENT_A}"

    @limit(limiter, IN_FLIGHT, name="search")
    async def search(request: Request) -> Response:
        in_flight_seen.append((await limiter.peek(key, IN_FLIGHT)).remaining)
        if fails:
            raise RuntimeError("the endpoint failed")
        return PlainTextResponse("found")

    app = Starlette(routes=[Route("/search", search)])

    answers = [get(runner, app, "/search", raise_errors=False).status_code for _ in range(3)]

    assert answers == [500 if fails else 200] * 3
    assert in_flight_seen == [0, 0, 0]
    assert runner.run(limiter.peek(key, IN_FLIGHT)).remaining == 1


def test_decorated_endpoints_keep_separate_budgets_by_their_names(
    runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    app = FastAPI()
    per_minute = limit(limiter, "1/minute")

    @app.get("/one")
    @per_minute
    async def one() -> str:
        return "one"

    @app.get("/two")
    @per_minute
    async def two() -> str:
        return "two"

    assert [get(runner, app, path).status_code for path in ("/one", "/two", "/one", "/two")] == [200, 200, 429, 429]


def test_a_starlette_endpoint_without_a_request_is_refused_at_the_call(
    runner: LoopRunner, limiter: vesk.asyncio.Limiter
) -> None:
    endpoint = limit(limiter, "1/minute")(lambda: PlainTextResponse("ok"))

    with pytest.raises(TypeError, match="needs its Request"):
        runner.run(endpoint())


def test_the_decorator_names_the_extra_when_starlette_is_missing(
    limiter: vesk.asyncio.Limiter, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setitem(sys.modules, "starlette.requests", None)

    with pytest.raises(ImportError, match=r"pip install 'vesk-core\[asgi\]'"):
        limit(limiter, "1/minute")


def test_importing_the_web_modules_imports_no_framework() -> None:
    code = (
        "import sys\n"
        "for name in ('starlette', 'fastapi', 'flask', 'werkzeug', 'prometheus_client'):\n"
        "    sys.modules[name] = None\n"
        "import vesk, vesk.web.asgi, vesk.web.wsgi, vesk.metrics\n"
        "print('imported')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)

    assert (result.returncode, result.stdout) == (0, "imported\n"), result.stderr


@pytest.mark.filterwarnings("ignore:Using `httpx` with `starlette.testclient` is deprecated")
def test_one_asyncio_client_serves_successive_test_client_contexts(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    from starlette.testclient import TestClient

    # Made at import time, as an app module makes it: each TestClient context runs its own loop.
    client = vesk.asyncio.Client(port=redis_server.port)
    calls: list[str] = []
    app = starlette_endpoint(vesk.asyncio.Limiter(client, prefix="test:", clock=clock), calls)
    for attempt in ("first", "second"):
        with TestClient(app) as http:
            assert http.get("/search", params={"q": attempt}).status_code == 200
    with TestClient(app) as http:
        assert http.get("/search", params={"q": "third"}).status_code == 429  # the same limit's budget
    with LoopRunner() as runner:
        runner.run(client.aclose())
    assert calls == ["first", "second"]
