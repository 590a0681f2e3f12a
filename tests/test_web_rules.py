"""The rules vesk.web's ASGI and WSGI sides share, without a framework: which policy a path
falls under, the client's address behind proxies, and the errors for bad settings."""

from __future__ import annotations

import ipaddress
from collections.abc import Iterator
from typing import Any

import pytest
from support import RedisServer
from support.loops import LoopRunner

import vesk
import vesk.asyncio
from vesk.web import asgi, wsgi
from vesk.web.proxies import TrustedProxies
from vesk.web.routes import Routes, as_policy

# -- routes ---------------------------------------------------------------------------------

ROUTES = Routes(
    "100/hour",
    {"/login": "5/minute", "/api/*": "50/minute", "/api/v2/*": "20/minute", "/api/v2/bulk": "1/minute", "/files*": "9/hour"},
    exempt=["/health", "/static/*"],
)


@pytest.mark.parametrize(
    ("path", "policy"),
    [
        ("/", "*"),
        ("/login", "/login"),
        ("/login/", "*"),  # exact means exact
        ("/api/", "/api/*"),
        ("/api", "*"),  # "/api/*" covers what starts with "/api/"
        ("/api/v1/users", "/api/*"),
        ("/api/v2/users", "/api/v2/*"),  # the longest prefix
        ("/api/v2/bulk", "/api/v2/bulk"),  # exact beats any prefix
        ("/files", "/files*"),
        ("/filesystem", "/files*"),
        ("/health", None),
        ("/healthz", "*"),
        ("/static/app.js", None),
    ],
)
def test_the_most_specific_pattern_decides(path: str, policy: str | None) -> None:
    match = ROUTES.match(path)

    assert (match.name if match else None) == policy


def test_without_an_app_policy_only_routes_are_limited() -> None:
    routes = Routes(None, {"/login": "5/minute"}, exempt=())

    assert [routes.match(path) is not None for path in ("/login", "/", "/other")] == [True, False, False]


@pytest.mark.parametrize(
    ("rates", "labels"),
    [
        ("10/second; 500 per hour", ["10/second", "500 per hour"]),
        (vesk.GCRA(10, 1, name="steady"), ["steady"]),
        ([vesk.FixedWindow(5, 60, name="a"), vesk.SlidingWindow(50, 3600, name="b")], ["a", "b"]),
    ],
)
def test_a_policy_is_a_rate_string_a_limit_or_limits(rates: Any, labels: list[str]) -> None:
    assert [limit.label for limit in as_policy("p", rates).limits] == labels


@pytest.mark.parametrize(
    ("policy", "routes", "exempt", "error", "message"),
    [
        (None, None, (), ValueError, "nothing to limit: give an app-wide policy or routes"),
        ("1/second", {"*": "2/second"}, (), ValueError, "the app-wide policy is given twice"),
        (None, {"login": "1/second"}, (), ValueError, "route pattern 'login' must start with '/'"),
        (None, {"/a/*/b": "1/second"}, (), ValueError, "route pattern '/a/\\*/b': '\\*' may only end a pattern"),
        (None, {"/a": "ten per second"}, (), ValueError, "cannot parse rate 'ten per second'"),
        (None, {"/a": []}, (), TypeError, "policy for '/a' must be a rate string, a Limit or a non-empty sequence"),
        (None, {"/a": [vesk.FixedWindow(1, 1)] * 2}, (), ValueError, "policy for '/a' holds a limit twice"),
        (None, {"/a": "10/minute; 10 per minute"}, (), ValueError, "policy for '/a' holds two limits that share"),
        (None, [("/a", "1/second")], (), TypeError, "routes must be a mapping of path patterns to policies, not list"),
        ("1/second", None, "/health", TypeError, "exempt must be a collection of path patterns, not a str"),
        ("1/second", None, ["health"], ValueError, "exempt pattern 'health' must start with '/'"),
    ],
)
def test_bad_routes_are_refused_with_what_is_wrong(
    policy: Any, routes: Any, exempt: Any, error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        Routes(policy, routes, exempt)


# -- the client's address -------------------------------------------------------------------

PROXIES = TrustedProxies(["10.0.0.0/8", "2001:db8::1", ipaddress.ip_network("192.0.2.0/24")])


@pytest.mark.parametrize(
    ("peer", "forwarded_for", "client"),
    [
        # An untrusted peer is the client, whatever the header says.
        ("203.0.113.7", ["198.51.100.1"], "203.0.113.7"),
        ("203.0.113.7", [], "203.0.113.7"),
        # A trusted peer: the right-most address that is not a trusted proxy.
        ("10.0.0.1", ["198.51.100.1"], "198.51.100.1"),
        ("10.0.0.1", ["6.6.6.6, 198.51.100.1"], "198.51.100.1"),
        ("10.0.0.1", ["6.6.6.6, 198.51.100.1, 10.2.2.2, 192.0.2.9"], "198.51.100.1"),
        ("10.0.0.1", ["6.6.6.6", "198.51.100.1, 10.2.2.2"], "198.51.100.1"),  # several header fields, in order
        ("10.0.0.1", ["6.6.6.6, not-an-address"], "not-an-address"),  # what the nearest proxy wrote
        ("10.0.0.1", ["10.3.3.3, 10.2.2.2"], "10.3.3.3"),  # proxies all the way: the first of them
        ("10.0.0.1", [], "10.0.0.1"),  # nothing forwarded: the proxy itself
        ("10.0.0.1", [" , "], "10.0.0.1"),
        # Forms proxies write: ports, brackets, IPv6, IPv4 through an IPv6 socket.
        ("10.0.0.1", ["198.51.100.1:4711"], "198.51.100.1"),
        ("10.0.0.1", ["[2001:db8::7]:4711"], "2001:db8::7"),
        ("2001:db8::1", ["2001:DB8:0::7"], "2001:db8::7"),
        ("::ffff:10.0.0.1", ["198.51.100.1"], "198.51.100.1"),
        ("::ffff:203.0.113.7", ["198.51.100.1"], "203.0.113.7"),
        # No peer address (a Unix socket): one shared identity, never the header.
        (None, ["198.51.100.1"], "unknown"),
    ],
)
def test_the_client_is_the_nearest_address_no_trusted_proxy_vouches_beyond(
    peer: str | None, forwarded_for: list[str], client: str
) -> None:
    assert PROXIES.client(peer, forwarded_for) == client


@pytest.mark.parametrize(
    "trusted",
    ["::ffff:10.0.0.5", "::ffff:10.0.0.0/104", ipaddress.ip_address("::ffff:10.0.0.5"), "10.0.0.5"],
)
@pytest.mark.parametrize("peer", ["::ffff:10.0.0.5", "10.0.0.5"])
def test_a_proxy_listed_in_ipv4_mapped_form_is_the_same_proxy(trusted: Any, peer: str) -> None:
    assert TrustedProxies([trusted]).client(peer, ["198.51.100.9"]) == "198.51.100.9"


@pytest.mark.parametrize(
    ("proxies", "error", "message"),
    [
        ("10.0.0.0/8", TypeError, "trusted_proxies must be a collection of addresses or networks, not a single str"),
        (["10.0.0.0/33"], ValueError, "trusted proxy '10.0.0.0/33' is not an IP address or a CIDR network"),
        (["proxy.internal"], ValueError, "trusted proxy 'proxy.internal' is not an IP address"),
        ([10], TypeError, "trusted proxies must be addresses or networks, not int"),
    ],
)
def test_bad_trusted_proxies_are_refused(proxies: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        TrustedProxies(proxies)


# -- settings of the middleware and decorators ----------------------------------------------


@pytest.fixture
def limiters(redis_server: RedisServer) -> Iterator[dict[str, Any]]:
    """A limiter of each kind, by the module that takes it."""
    with LoopRunner() as runner, vesk.Client(port=redis_server.port) as client:
        async_client = runner.run(vesk.asyncio.Client.create(port=redis_server.port))
        yield {"asgi": vesk.asyncio.Limiter(async_client), "wsgi": vesk.Limiter(client)}
        runner.run(async_client.aclose())


MODULES = {"asgi": asgi, "wsgi": wsgi}


@pytest.mark.parametrize("side", MODULES)
@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"headers": "yes"}, TypeError, "headers must be a bool, not str"),
        ({"metrics": print}, TypeError, "metrics must have a record\\(policy, outcome, seconds\\) method"),
        ({"identity": 42}, TypeError, "identity must be callable or a str, not int"),
        ({"identity": "user"}, ValueError, "identity must be a callable or one of 'ip', 'header:<name>', not 'user'"),
        ({"identity": "header:"}, ValueError, "identity must be a callable or one of"),
        ({"identity": "header:X Key"}, ValueError, "identity must be a callable or one of"),
        ({"enforce": 0}, TypeError, "enforce must be a bool, not int"),
        ({"algorithm": "leaky"}, ValueError, "unknown algorithm 'leaky'"),
        ({"trusted_proxies": "10.0.0.1"}, TypeError, "trusted_proxies must be a collection"),
    ],
)
def test_bad_settings_are_refused_by_both_sides(
    limiters: dict[str, Any], side: str, options: dict[str, Any], error: type[Exception], message: str
) -> None:
    module = MODULES[side]

    with pytest.raises(error, match=message):
        module.RateLimitMiddleware(object(), limiters[side], "1/second", **options)
    with pytest.raises(error, match=message):
        module.limit(limiters[side], "1/second", **options)


def test_each_side_takes_its_own_kind_of_limiter(limiters: dict[str, Any]) -> None:
    with pytest.raises(TypeError, match="limiter must be a vesk.asyncio.Limiter, not Limiter"):
        asgi.RateLimitMiddleware(object(), limiters["wsgi"], "1/second")
    with pytest.raises(TypeError, match="limiter must be a vesk.Limiter, not Limiter"):
        wsgi.RateLimitMiddleware(object(), limiters["asgi"], "1/second")
