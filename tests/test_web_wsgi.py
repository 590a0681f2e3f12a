"""vesk.web.wsgi under Flask, through its test client on a real server: budgets per identity and
per policy, exact answers and headers, routes and exempt paths, X-Forwarded-For from trusted
proxies only, the failure policies, and the view decorator. The rules both interfaces share
are tested once, in test_web_rules.py."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from typing import Any

import flask
import pytest
import redis
from support import RedisServer
from support.web import (
    API_KEY_REQUESTS,
    CLIENT_A,
    CLIENT_B,
    PROXY,
    RATE_LIMIT_FIELDS,
    RESET_AFTER_ONE_BY_ALGORITHM,
    TOO_MANY,
    TRUSTED_NETWORK,
    UNAVAILABLE,
    UNAVAILABLE_HEADERS,
    Records,
    clock,
    denial_headers,
    quota_headers,
)
from werkzeug.test import TestResponse

import vesk
from vesk.metrics import CallbackMetrics
from vesk.web.wsgi import RateLimitMiddleware, limit


def open_limiter(port: int, **options: Any) -> tuple[vesk.Client, vesk.Limiter]:
    client = vesk.Client(port=port, socket_timeout=0.2, retry_attempts=1)
    return client, vesk.Limiter(client, prefix="test:", clock=clock, **options)


@pytest.fixture
def limiter(redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[vesk.Limiter]:
    client, limiter = open_limiter(redis_server.port)
    with client:
        yield limiter


def app_with(**middleware: Any) -> flask.Flask:
    """A Flask app answering "ok" on every path, under RateLimitMiddleware(**middleware)."""
    app = flask.Flask(__name__)

    @app.get("/", defaults={"path": ""})
    @app.get("/<path:path>")
    def ok(path: str) -> str:
        return "ok"

    app.wsgi_app = RateLimitMiddleware(app.wsgi_app, **middleware)  # type: ignore[method-assign]
    return app


def get(
    app: flask.Flask, path: str, *, peer: str = CLIENT_A, forwarded_for: str | None = None, api_key: str | None = None
) -> TestResponse:
    headers = {} if forwarded_for is None else {"X-Forwarded-For": forwarded_for}
    if api_key is not None:
        headers["X-Api-Key"] = api_key
    return app.test_client().get(path, headers=headers, environ_base={"REMOTE_ADDR": peer})


def statuses(app: flask.Flask, path: str, count: int) -> list[int]:
    return [get(app, path).status_code for _ in range(count)]


def rate_limit_headers(response: TestResponse) -> dict[str, str]:
    return {name.lower(): value for name, value in response.headers.items() if name.lower() in RATE_LIMIT_FIELDS}


def all_headers(response: TestResponse) -> dict[str, str]:
    return {name.lower(): value for name, value in response.headers.items()}


# -- the middleware -------------------------------------------------------------------------


def test_each_client_has_its_own_budget_and_a_denial_is_answered_exactly(limiter: vesk.Limiter) -> None:
    records = Records()
    app = app_with(limiter=limiter, policy="2/minute", metrics=CallbackMetrics(records))

    assert statuses(app, "/", 2) == [200, 200]
    denied = get(app, "/")
    assert get(app, "/", peer=CLIENT_B).status_code == 200

    assert denied.status_code == 429
    assert denied.text == TOO_MANY
    assert all_headers(denied) == denial_headers("2/minute", 2)
    assert records.records == [("*", "allowed")] * 2 + [("*", "denied"), ("*", "allowed")]


@pytest.mark.parametrize("headers", [True, False])
def test_admitted_responses_carry_the_rate_limit_headers_when_asked(limiter: vesk.Limiter, headers: bool) -> None:
    app = app_with(limiter=limiter, policy="2/minute", headers=headers)

    response = get(app, "/")

    assert (response.status_code, response.text) == (200, "ok")
    assert rate_limit_headers(response) == (quota_headers("2/minute", 2, 1) if headers else {})


def test_routes_replace_the_app_policy_and_exempt_paths_are_never_limited(limiter: vesk.Limiter) -> None:
    routes = {"/login": "1/minute", "/api/*": "2/minute"}
    app = app_with(limiter=limiter, policy="3/minute", routes=routes, exempt=["/health"])

    assert statuses(app, "/login", 2) == [200, 429]
    assert statuses(app, "/api/one", 1) + statuses(app, "/api/two", 2) == [200, 200, 429]
    assert statuses(app, "/health", 4) == [200] * 4
    assert statuses(app, "/", 4) == [200, 200, 200, 429]


@pytest.mark.parametrize(
    ("peer", "forwarded_for", "same_client_as_first"),
    [
        (CLIENT_A, "198.51.100.2", True),  # not from a trusted proxy: ignored
        (PROXY, f"198.51.100.2, {CLIENT_A}", True),  # the right-most untrusted address
        (PROXY, CLIENT_B, False),
    ],
)
def test_forwarded_for_is_believed_only_from_trusted_proxies(
    limiter: vesk.Limiter, peer: str, forwarded_for: str, same_client_as_first: bool
) -> None:
    app = app_with(limiter=limiter, policy="1/minute", trusted_proxies=[TRUSTED_NETWORK])
    assert get(app, "/", peer=CLIENT_A, forwarded_for="198.51.100.1").status_code == 200

    second = get(app, "/", peer=peer, forwarded_for=forwarded_for)

    assert second.status_code == (429 if same_client_as_first else 200)


def test_a_custom_identity_sees_the_environ(limiter: vesk.Limiter) -> None:
    app = app_with(limiter=limiter, policy="1/minute", identity=lambda environ: environ.get("HTTP_X_API_KEY", "-"))

    answers = [app.test_client().get("/", headers={"X-Api-Key": key}).status_code for key in ("k1", "k1", "k2")]

    assert answers == [200, 429, 200]


def test_an_identity_from_a_header_falls_back_to_the_address(limiter: vesk.Limiter) -> None:
    app = app_with(limiter=limiter, policy="1/minute", identity="header:X-Api-Key")

    answers = [get(app, "/", peer=peer, api_key=key).status_code for (peer, key), _ in API_KEY_REQUESTS]

    assert answers == [status for _, status in API_KEY_REQUESTS]


@pytest.mark.parametrize(("header", "value"), [("Cafe", "b::1"), ("Dead", "beef::1"), ("X-Api-Key", "k1")])
def test_a_header_identity_is_named_so_that_no_address_shares_its_budget(
    limiter: vesk.Limiter, header: str, value: str
) -> None:
    app = app_with(limiter=limiter, policy="1/minute", identity=f"header:{header}")
    as_text = f"{header.lower()}:{value}"  # what an address could be, e.g. cafe:b::1

    by_header = app.test_client().get("/", headers={header: value}, environ_base={"REMOTE_ADDR": CLIENT_B})
    by_address = app.test_client().get("/", environ_base={"REMOTE_ADDR": as_text})

    assert (by_header.status_code, by_address.status_code) == (200, 200)
    (minute,) = vesk.parse("1/minute")
    assert limiter.peek(f"*\x00header:{as_text}", minute).remaining == 0  # the budget the header's value charged


@pytest.mark.parametrize(("algorithm", "reset_after"), RESET_AFTER_ONE_BY_ALGORITHM.items())
def test_rate_strings_are_read_under_the_algorithm(limiter: vesk.Limiter, algorithm: str, reset_after: int) -> None:
    app = app_with(limiter=limiter, policy="2/minute", routes={"/login": "2/minute"}, headers=True, algorithm=algorithm)

    for path in ("/", "/login"):
        assert get(app, path).headers["RateLimit"] == f'"2/minute";r=1;t={reset_after}'


def test_an_identity_that_gives_no_str_is_an_error(limiter: vesk.Limiter) -> None:
    app = app_with(limiter=limiter, policy="1/minute", identity=lambda environ: environ.get("HTTP_X_API_KEY"))

    with pytest.raises(TypeError, match="identity must return a str, not NoneType"):
        get(app, "/")


@pytest.mark.parametrize(
    ("enforce", "shadow"), [(False, False), (True, True)], ids=["enforce=False", "Limiter(shadow=True)"]
)
def test_shadow_denials_the_block_cache_answers_still_carry_the_headers(
    redis_server: RedisServer, redis_db: redis.Redis, enforce: bool, shadow: bool
) -> None:
    client, limiter = open_limiter(redis_server.port, block_cache=True, shadow=shadow)
    records = Records()
    app = app_with(limiter=limiter, policy="1/minute", headers=True, enforce=enforce, metrics=CallbackMetrics(records))

    with client:
        answers = [get(app, "/") for _ in range(3)]

    assert [outcome for _, outcome in records.records] == ["allowed", "shadow_denied", "shadow_denied"]
    assert [(answer.status_code, rate_limit_headers(answer)) for answer in answers] == [
        (200, quota_headers("1/minute", 1, 0))
    ] * 3  # the third is answered by the cache: the same quota, and no Retry-After


@pytest.mark.parametrize(
    ("on_error", "status", "text", "outcome"),
    [("allow", 200, "ok", "failed_open"), ("deny", 503, UNAVAILABLE, "failed_closed")],
)
def test_when_redis_is_down_the_failure_policy_answers(
    private_redis: RedisServer, on_error: vesk.limiter.OnError, status: int, text: str, outcome: str
) -> None:
    client, limiter = open_limiter(private_redis.port, on_error=on_error)
    records = Records()
    app = app_with(limiter=limiter, policy="2/minute", headers=True, metrics=CallbackMetrics(records))
    private_redis.stop()

    with client:
        response = get(app, "/")

    assert (response.status_code, response.text) == (status, text)
    if on_error == "deny":
        assert all_headers(response) == UNAVAILABLE_HEADERS
    else:
        assert rate_limit_headers(response) == {}  # no quota is known: none is claimed
    assert records.records == [("*", outcome)]


def test_when_redis_is_down_the_local_limiter_answers_with_its_share_in_the_headers(
    private_redis: RedisServer,
) -> None:
    client, limiter = open_limiter(private_redis.port, on_error="local")
    records = Records()
    app = app_with(limiter=limiter, policy="1/minute", headers=True, metrics=CallbackMetrics(records))
    private_redis.stop()

    with client:
        admitted, denied = get(app, "/"), get(app, "/")

    assert (admitted.status_code, rate_limit_headers(admitted)) == (200, quota_headers("1/minute", 1, 0))
    assert (denied.status_code, denied.text, all_headers(denied)) == (429, TOO_MANY, denial_headers("1/minute", 1))
    assert records.records == [("*", "local_allowed"), ("*", "local_denied")]


def test_when_redis_is_down_under_raise_the_error_reaches_the_server(private_redis: RedisServer) -> None:
    client, limiter = open_limiter(private_redis.port)
    records = Records()
    app = app_with(limiter=limiter, policy="2/minute", metrics=CallbackMetrics(records))
    private_redis.stop()

    with client, pytest.raises(vesk.ConnectionError):
        get(app, "/")

    assert records.records == [("*", "error")]


# A policy of one request in flight per client; its budget under the middleware's app-wide name.
IN_FLIGHT = vesk.Concurrency(1, 30, name="in flight")
IN_FLIGHT_KEY = f"*\x00{CLIENT_A}"
ENVIRON = {"REQUEST_METHOD": "GET", "PATH_INFO": "/", "REMOTE_ADDR": CLIENT_A}


def test_a_concurrency_lease_is_held_until_the_server_closes_the_response(limiter: vesk.Limiter) -> None:
    closed: list[bytes] = []

    class Body:
        def __iter__(self) -> Iterator[bytes]:
            yield b"ok"

        def close(self) -> None:
            closed.append(b"closed")

    def app(environ: dict[str, Any], start_response: Any) -> Body:
        start_response("200 OK", [("Content-Type", "text/plain")])
        return Body()

    middleware = RateLimitMiddleware(app, limiter, IN_FLIGHT)
    left: list[tuple[int, int]] = []
    for _ in range(3):
        body = middleware(dict(ENVIRON), lambda status, headers, exc_info=None: None)
        assert b"".join(body) == b"ok"
        sent = limiter.peek(IN_FLIGHT_KEY, IN_FLIGHT).remaining
        body.close()  # type: ignore[attr-defined]
        left.append((sent, limiter.peek(IN_FLIGHT_KEY, IN_FLIGHT).remaining))

    assert left == [(0, 1)] * 3  # held once the body is sent, given back at close()
    assert closed == [b"closed"] * 3  # the app's own body is closed too


def test_a_concurrency_lease_goes_back_when_the_app_raises(limiter: vesk.Limiter) -> None:
    def app(environ: dict[str, Any], start_response: Any) -> list[bytes]:
        raise RuntimeError("the app failed")

    middleware = RateLimitMiddleware(app, limiter, IN_FLIGHT)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="the app failed"):
            middleware(dict(ENVIRON), lambda status, headers, exc_info=None: None)

    assert limiter.peek(IN_FLIGHT_KEY, IN_FLIGHT).remaining == 1


# -- the decorator --------------------------------------------------------------------------


@pytest.mark.parametrize("headers", [True, False])
def test_a_decorated_view_is_limited_and_not_run_when_denied(limiter: vesk.Limiter, headers: bool) -> None:
    app = flask.Flask(__name__)
    calls: list[str] = []
    records = Records()

    @app.get("/search/<q>")
    @limit(limiter, "2/minute", headers=headers, metrics=CallbackMetrics(records))
    def search(q: str) -> tuple[str, int]:
        calls.append(q)
        return q, 201

    admitted = get(app, "/search/a")
    get(app, "/search/b")
    denied = get(app, "/search/c")

    assert (admitted.status_code, admitted.text) == (201, "a")
    assert rate_limit_headers(admitted) == (quota_headers("2/minute", 2, 1) if headers else {})
    assert (denied.status_code, denied.text) == (429, TOO_MANY)
    assert all_headers(denied) == denial_headers("2/minute", 2)
    assert calls == ["a", "b"]
    name = f"{__name__}.test_a_decorated_view_is_limited_and_not_run_when_denied.<locals>.search"
    assert records.records == [(name, "allowed")] * 2 + [(name, "denied")]


@pytest.mark.parametrize("algorithm", ["fixed", "gcra"])
def test_a_view_not_enforced_always_runs_and_its_denials_count_as_shadow(
    limiter: vesk.Limiter, algorithm: str
) -> None:
    app = flask.Flask(__name__)
    records = Records()

    @app.get("/search")
    @limit(limiter, "1/minute", headers=True, metrics=CallbackMetrics(records), enforce=False, algorithm=algorithm)
    def search() -> str:
        return "found"

    answers = [get(app, "/search") for _ in range(3)]

    assert [(answer.status_code, answer.text) for answer in answers] == [(200, "found")] * 3
    assert [answer.headers["RateLimit"].split(";")[1] for answer in answers] == ["r=0"] * 3
    assert not any("Retry-After" in answer.headers for answer in answers)
    assert [outcome for _, outcome in records.records] == ["allowed", "shadow_denied", "shadow_denied"]


def test_a_decorated_view_holds_a_concurrency_lease_until_its_response_is_closed(limiter: vesk.Limiter) -> None:
    app = flask.Flask(__name__)
    in_flight_seen: list[int] = []
    key = f"search\x00{CLIENT_A}"

    @app.get("/search")
    @limit(limiter, IN_FLIGHT, name="search")
    def search() -> str:
        in_flight_seen.append(limiter.peek(key, IN_FLIGHT).remaining)
        return "found"

    # buffered: the test client closes each response, as a server does.
    client = app.test_client()
    answers = [
        client.get("/search", buffered=True, environ_base={"REMOTE_ADDR": CLIENT_A}).status_code for _ in range(3)
    ]

    assert answers == [200] * 3
    assert in_flight_seen == [0, 0, 0]
    assert limiter.peek(key, IN_FLIGHT).remaining == 1


def test_decorated_views_keep_separate_budgets_unless_they_share_a_name(limiter: vesk.Limiter) -> None:
    app = flask.Flask(__name__)
    per_minute = limit(limiter, "1/minute")
    shared = limit(limiter, "1/minute", name="shared")

    @app.get("/one")
    @per_minute
    def one() -> str:
        return "one"

    @app.get("/two")
    @per_minute
    def two() -> str:
        return "two"

    @app.get("/three")
    @shared
    def three() -> str:
        return "three"

    @app.get("/four")
    @shared
    def four() -> str:
        return "four"

    answers = [get(app, path).status_code for path in ("/one", "/two", "/one", "/three", "/four")]

    assert answers == [200, 200, 429, 200, 429]


def test_the_decorator_names_the_extra_when_flask_is_missing(
    limiter: vesk.Limiter, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setitem(sys.modules, "flask", None)

    with pytest.raises(ImportError, match=r"pip install 'vesk-core\[flask\]'"):
        limit(limiter, "1/minute")
