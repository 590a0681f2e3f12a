"""vesk.web.django under Django's test clients (sync and async stacks) on a real server: the
middleware from settings.VESK (named policies, routes, identities, shadow mode, the failure
policies), the view decorator on sync and async views, exact answers and headers, bad settings,
and the example project."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
from support import RedisServer
from support import django_site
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

django_site.configure()

from django.core.exceptions import ImproperlyConfigured  # noqa: E402
from django.test import AsyncClient, Client, override_settings  # noqa: E402

import vesk  # noqa: E402
from vesk.metrics import CallbackMetrics  # noqa: E402

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "django_site"

Get = Callable[..., Any]


@pytest.fixture
def client(redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[vesk.Client]:
    with vesk.Client(port=redis_server.port) as client:
        yield client


@pytest.fixture
def limiter(client: vesk.Client) -> vesk.Limiter:
    return vesk.Limiter(client, prefix="test:", clock=clock)


@pytest.fixture
def vesk_settings(limiter: vesk.Limiter) -> Iterator[Callable[..., None]]:
    """Call with settings.VESK's keys (the test's limiter is added) to set them for the test."""
    overrides: list[Any] = []

    def set_vesk(**values: Any) -> None:
        override = override_settings(VESK={"limiter": limiter, **values})
        override.enable()
        overrides.append(override)

    yield set_vesk
    for override in reversed(overrides):
        override.disable()


class AsyncClientFrom(AsyncClient):
    """Django's AsyncClient, its requests coming from `peer`."""

    def __init__(self, peer: str) -> None:
        super().__init__()
        self.peer = peer

    def _base_scope(self, **request: Any) -> dict[str, Any]:
        scope: dict[str, Any] = super()._base_scope(**request)
        scope["client"] = [self.peer, 40000]
        return scope


@pytest.fixture(params=["sync", "async"])
def get(request: pytest.FixtureRequest) -> Get:
    """GET through Django's test client of either stack: get(path, peer=..., **headers)."""

    def sync_get(path: str, *, peer: str = CLIENT_A, **headers: str) -> Any:
        return Client(REMOTE_ADDR=peer).get(path, headers=headers)

    def async_get(path: str, *, peer: str = CLIENT_A, **headers: str) -> Any:
        return asyncio.run(AsyncClientFrom(peer).get(path, headers=headers))

    return sync_get if request.param == "sync" else async_get


def rate_limit_headers(response: Any) -> dict[str, str]:
    return {name.lower(): value for name, value in response.headers.items() if name.lower() in RATE_LIMIT_FIELDS}


def all_headers(response: Any) -> dict[str, str]:
    return {name.lower(): value for name, value in response.headers.items()}


# -- the middleware -------------------------------------------------------------------------


@pytest.mark.parametrize("prefix", ["", "/async"])
def test_each_client_has_its_own_budget_and_a_denial_is_answered_exactly(
    vesk_settings: Callable[..., None], get: Get, prefix: str
) -> None:
    records = Records()
    vesk_settings(policies={"default": "2/minute"}, routes={"*": "default"}, headers=True,
                  metrics=CallbackMetrics(records))  # fmt: skip

    answers = [get(f"{prefix}/page") for _ in range(3)]
    other = get(f"{prefix}/page", peer=CLIENT_B)

    assert [answer.status_code for answer in answers] == [200, 200, 429]
    assert rate_limit_headers(answers[0]) == quota_headers("2/minute", 2, 1)
    assert (answers[2].content.decode(), all_headers(answers[2])) == (TOO_MANY, denial_headers("2/minute", 2))
    assert other.status_code == 200
    assert records.records == [("default", "allowed")] * 2 + [("default", "denied"), ("default", "allowed")]


def test_routes_name_shared_policies_or_give_their_own_and_exempt_paths_pass(
    vesk_settings: Callable[..., None], get: Get
) -> None:
    vesk_settings(
        policies={"shared": "1/minute"},
        policy="3/minute",
        routes={"/a": "shared", "/b": "shared", "/c": "1/minute", "/gcra/*": "1/minute"},
        exempt=["/health"],
        algorithm="gcra",
    )

    assert [get(path).status_code for path in ("/a", "/b", "/c", "/c")] == [200, 429, 200, 429]
    assert [get("/health").status_code for _ in range(4)] == [200] * 4
    assert [get("/other").status_code for _ in range(4)] == [200, 200, 200, 429]


IDENTITY_CASES = {
    # identity, other settings, requests as (peer, headers) with the status each gets
    "header": ("header:X-Api-Key", {}, [((peer, {"X-Api-Key": key} if key else {}), status)
                                        for (peer, key), status in API_KEY_REQUESTS]),
    "user": ("user", {}, [
        ((CLIENT_A, {"X-User": "7"}), 200),
        ((CLIENT_B, {"X-User": "7"}), 429),  # the same user from elsewhere
        ((CLIENT_A, {"X-User": "8"}), 200),
        ((CLIENT_A, {}), 200),  # anonymous: the address
        ((CLIENT_A, {}), 429),
    ]),
    "callable": (lambda request: request.GET.get("team", "none"), {}, [
        ((CLIENT_A, {}), 200),
        ((CLIENT_B, {}), 429),
    ]),
    "proxies": ("ip", {"trusted_proxies": [TRUSTED_NETWORK]}, [
        ((PROXY, {"X-Forwarded-For": f"198.51.100.2, {CLIENT_A}"}), 200),
        ((CLIENT_A, {"X-Forwarded-For": "198.51.100.2"}), 429),  # the header of an untrusted peer is ignored
        ((PROXY, {"X-Forwarded-For": CLIENT_B}), 200),
    ]),
}  # fmt: skip


@pytest.mark.parametrize("case", IDENTITY_CASES)
def test_the_identity_comes_from_the_source_settings_name(
    vesk_settings: Callable[..., None], get: Get, case: str
) -> None:
    identity, settings, requests = IDENTITY_CASES[case]
    vesk_settings(policy="1/minute", identity=identity, **settings)

    answers = [get("/page", peer=peer, **headers).status_code for (peer, headers), _ in requests]

    assert answers == [status for _, status in requests]


def test_not_enforced_nothing_is_refused_and_denials_count_as_shadow(
    vesk_settings: Callable[..., None], get: Get
) -> None:
    records = Records()
    vesk_settings(policy="1/minute", headers=True, enforce=False, metrics=CallbackMetrics(records))

    answers = [get("/page") for _ in range(3)]

    assert [(answer.status_code, answer.content) for answer in answers] == [(200, b"ok")] * 3
    assert [rate_limit_headers(answer) for answer in answers] == [quota_headers("1/minute", 1, 0)] * 3
    assert records.records == [("*", "allowed"), ("*", "shadow_denied"), ("*", "shadow_denied")]


@pytest.mark.parametrize("down_from_the_start", [False, True])
@pytest.mark.parametrize(
    ("on_error", "status", "body", "outcome"),
    [("allow", 200, b"ok", "failed_open"), ("deny", 503, UNAVAILABLE.encode(), "failed_closed")],
)
def test_when_redis_is_down_the_failure_policy_answers(
    private_redis: RedisServer, get: Get, on_error: str, status: int, body: bytes, outcome: str,
    down_from_the_start: bool,
) -> None:
    url = f"redis://127.0.0.1:{private_redis.port}/0?socket_timeout=0.2&socket_connect_timeout=0.2"
    records = Records()
    settings = {"url": url, "policy": "2/minute", "on_error": on_error, "headers": True,
                "metrics": CallbackMetrics(records)}  # fmt: skip
    with override_settings(VESK=settings):
        if not down_from_the_start:
            assert get("/page").status_code == 200  # connects
        private_redis.stop()

        response = get("/page")

    assert (response.status_code, response.content) == (status, body)
    assert records.records[-1] == ("*", outcome)
    assert rate_limit_headers(response) == ({} if on_error == "allow" else {"retry-after": "1"})
    if on_error == "deny":
        assert all_headers(response) == UNAVAILABLE_HEADERS


# -- the decorator --------------------------------------------------------------------------

# The middleware's routes while a decorator is tested: none of the decorated views.
UNRELATED_ROUTES = {"/page": "1/minute"}


@pytest.mark.parametrize("view", ["search", "async_search"])
def test_a_decorated_view_is_limited_and_not_run_when_denied(
    vesk_settings: Callable[..., None], get: Get, view: str
) -> None:
    vesk_settings(routes=UNRELATED_ROUTES)
    django_site.calls.clear()
    path = "/search/" if view == "search" else "/async/search/"

    answers = [get(path) for _ in range(3)]

    assert [answer.status_code for answer in answers] == [201, 201, 429]
    assert rate_limit_headers(answers[0]) == quota_headers("2/minute", 2, 1)
    assert all_headers(answers[2]) == denial_headers("2/minute", 2)
    assert django_site.calls == [view] * 2


def test_a_decorator_naming_a_policy_shares_its_budget_with_routes(
    vesk_settings: Callable[..., None], get: Get
) -> None:
    vesk_settings(policies={"login": "2/minute"}, routes={"/signin": "login"})

    assert [get(path).status_code for path in ("/signin", "/login/", "/login/")] == [200, 200, 429]


def test_a_request_a_route_and_its_view_both_check_is_charged_twice(
    vesk_settings: Callable[..., None], get: Get
) -> None:
    vesk_settings(policies={"login": "2/minute"}, routes={"/login/": "login"})

    assert [get("/login/").status_code for _ in range(2)] == [200, 429]


def test_a_view_not_enforced_always_runs(vesk_settings: Callable[..., None], get: Get) -> None:
    vesk_settings(routes=UNRELATED_ROUTES)

    answers = [get("/shadow/") for _ in range(2)]

    assert [(answer.status_code, answer.content) for answer in answers] == [(200, b"ok")] * 2
    assert rate_limit_headers(answers[1]) == quota_headers("1/minute", 1, 0)


# A policy of one request in flight per client.
IN_FLIGHT = vesk.Concurrency(1, 30, name="in flight")


@pytest.mark.parametrize(
    ("routes", "path", "key"),
    [
        ({"/probe/": IN_FLIGHT, "/async/probe/": IN_FLIGHT}, "probe/", "/{path}"),
        (UNRELATED_ROUTES, "limited/probe/", "in flight"),
    ],
    ids=["middleware", "decorator"],
)
@pytest.mark.parametrize("prefix", ["", "async/"])
def test_a_concurrency_lease_is_held_until_the_response_is_made(
    vesk_settings: Callable[..., None], limiter: vesk.Limiter, get: Get, routes: dict[str, Any], path: str,
    key: str, prefix: str,
) -> None:
    vesk_settings(policies={"in flight": IN_FLIGHT}, routes=routes)
    budget = f"{key.format(path=prefix + path)}\x00{CLIENT_A}"
    in_flight_seen: list[int] = []
    django_site.probes.append(lambda request: in_flight_seen.append(limiter.peek(budget, IN_FLIGHT).remaining))
    try:
        answers = [get(f"/{prefix}{path}").status_code for _ in range(3)]
    finally:
        django_site.probes.clear()

    assert answers == [200] * 3
    assert in_flight_seen == [0, 0, 0]  # held while the view ran
    assert limiter.peek(budget, IN_FLIGHT).remaining == 1


# -- settings -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"policy": "1/minute", "urls": "redis://"}, "unknown keys 'urls'"),
        ({}, 'the middleware needs "policy" or "routes"'),
        ({"routes": {"/a": "missing"}}, "'missing' names no policy of \"policies\" and is no rate"),
        ({"policy": "1/minute", "on_error": "ignore"}, "on_error must be 'raise', 'allow' or 'deny'"),
        ({"policy": "1/minute", "url": "http://127.0.0.1"}, "Redis URL must start with redis://"),
        ({"policy": "1/minute", "identity": "session"}, "identity must be a callable or one of 'ip', 'header:<name>', 'user'"),
        ({"policy": "1/minute", "limiter": "redis://", "url": "redis://"}, "limiter must be a vesk.Limiter, not str"),
        ({"policy": "1/minute", "prefix": 123}, "prefix must be a str, not int"),
        ({"routes": ["/login/"]}, "routes must be a dict of path patterns to policies, not list"),
        ({"routes": {"/login/": 5}}, "policy for '/login/' must be a rate string"),
        ({"policy": vesk.FixedWindow(5, 60), "algorithm": "bogus"}, "unknown algorithm 'bogus'"),
    ],
)  # fmt: skip
def test_bad_settings_are_improperly_configured(settings: dict[str, Any], message: str) -> None:
    with override_settings(VESK=settings), pytest.raises(ImproperlyConfigured, match=message):
        Client().get("/page")


# -- the example project --------------------------------------------------------------------


def test_the_example_project_limits_its_login_view(redis_server: RedisServer, redis_db: redis.Redis) -> None:
    script = (
        "import django\n"
        "django.setup()\n"
        "from django.test import Client\n"
        "client = Client()\n"
        "print([client.post('/login/').status_code for _ in range(6)], client.get('/').status_code)\n"
    )
    env = {**os.environ, "DJANGO_SETTINGS_MODULE": "site_settings",
           "VESK_URL": f"redis://127.0.0.1:{redis_server.port}/0"}  # fmt: skip

    result = subprocess.run(
        [sys.executable, "-c", script], cwd=EXAMPLE, env=env, capture_output=True, text=True, timeout=60
    )

    assert result.returncode == 0, result.stderr
    assert result.stdout == "[200, 200, 200, 200, 200, 429] 200\n"
