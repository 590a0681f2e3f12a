"""Rate limits for WSGI applications (Flask, any WSGI app), on vesk.Limiter.

    app.wsgi_app = RateLimitMiddleware(app.wsgi_app, limiter, "100/minute",
                                       routes={"/login": "5/minute"}, exempt=["/health"])

    @app.get("/search")
    @limit(limiter, "10/second")
    def search() -> str: ...

The middleware and the decorator behave as vesk.web.asgi's: the same route
matching, identities, answers, headers, metrics, `algorithm` and `enforce`.
By default the identity is REMOTE_ADDR, or X-Forwarded-For's address when
REMOTE_ADDR is a trusted proxy; "header:<Name>" takes a header's value, and a
callable `identity(environ)` returns the identity as a str. Paths are
matched against PATH_INFO: the path within the application. `limit` is for
Flask views and reads `flask.request` (the "flask" extra).
"""

from __future__ import annotations

import contextlib
import functools
from collections.abc import Callable, Iterable, Iterator, Mapping
from types import TracebackType
from typing import Any, TypeAlias

from ..decision import Decision
from ..limiter import Limiter
from ..metrics import Metrics
from ..rates import Algorithm
from .gate import EndpointPolicy, Gate
from .proxies import ProxyLike
from .responses import merged
from .routes import Policy, PolicyLike, Routes

__all__ = ["Environ", "Identify", "RateLimitMiddleware", "StartResponse", "WSGIApp", "client_address", "limit"]

Environ: TypeAlias = dict[str, Any]
_ExcInfo: TypeAlias = tuple[type[BaseException], BaseException, TracebackType | None] | tuple[None, None, None]
StartResponse: TypeAlias = Callable[[str, list[tuple[str, str]], _ExcInfo | None], Callable[[bytes], object]]
WSGIApp: TypeAlias = Callable[[Environ, StartResponse], Iterable[bytes]]
Identify: TypeAlias = Callable[[Environ], str]


def client_address(environ: Environ, gate: Gate[Any]) -> str:
    """The default identity: REMOTE_ADDR, or X-Forwarded-For's address when REMOTE_ADDR is trusted."""
    forwarded = environ.get("HTTP_X_FORWARDED_FOR")
    return gate.proxies.client(environ.get("REMOTE_ADDR") or None, [forwarded] if forwarded else [])


def _environ_name(header: str) -> str:
    """Where WSGI keeps a request header: "x-api-key" is HTTP_X_API_KEY."""
    return "HTTP_" + header.upper().replace("-", "_")


class _Gate(Gate[Identify]):
    """Checks a request's environ against a policy, for the middleware and the decorator."""

    def __init__(self, limiter: Limiter, **settings: Any) -> None:
        if not isinstance(limiter, Limiter):
            raise TypeError(f"limiter must be a vesk.Limiter, not {type(limiter).__name__}")
        super().__init__(**settings)
        self.limiter = limiter

    def decide(self, environ: Environ, policy: Policy, held: contextlib.ExitStack | None) -> Decision:
        """The decision on the request; the leases of the policy's Concurrency limits that it
        takes are given back when `held` closes (given when policy.leases)."""
        source = self.source
        if source.function is not None:
            who: object = source.function(environ)
        else:
            who = source.header is not None and source.of_header(environ.get(_environ_name(source.header)))
            who = who or client_address(environ, self)
        key = self.key(policy, who)
        with self.check(policy) as check:
            if held is not None:
                return check.decided(held.enter_context(self.limiter.lease(key, *policy.limits)))
            return check.decided(self.limiter.hit(key, *policy.limits))


class RateLimitMiddleware:
    """As vesk.web.asgi.RateLimitMiddleware, for a WSGI app and a vesk.Limiter. A Concurrency
    limit's lease is held until the server closes the response (PEP 3333's close()), or
    until the app raises."""

    def __init__(
        self,
        app: WSGIApp,
        limiter: Limiter,
        policy: PolicyLike | None = None,
        *,
        routes: Mapping[str, PolicyLike] | None = None,
        identity: Identify | str | None = None,
        trusted_proxies: Iterable[ProxyLike] = (),
        exempt: Iterable[str] = (),
        headers: bool = False,
        metrics: Metrics | None = None,
        algorithm: Algorithm = "fixed",
        enforce: bool = True,
    ) -> None:
        self.app = app
        self._routes = Routes(policy, routes, exempt, algorithm)
        self._gate = _Gate(
            limiter, identity=identity, trusted_proxies=trusted_proxies, headers=headers, metrics=metrics,
            enforce=enforce,
        )  # fmt: skip

    def __call__(self, environ: Environ, start_response: StartResponse) -> Iterable[bytes]:
        policy = self._routes.match(environ.get("PATH_INFO") or "/")
        if policy is None:
            return self.app(environ, start_response)
        if not policy.leases:
            return self._answer(environ, start_response, policy, None)
        held = contextlib.ExitStack()
        try:
            body = self._answer(environ, start_response, policy, held)
        except BaseException:
            held.close()
            raise
        # A Concurrency lease is held until the server closes the response.
        return _Closing(body, held.close)

    def _answer(
        self, environ: Environ, start_response: StartResponse, policy: Policy, held: contextlib.ExitStack | None
    ) -> Iterable[bytes]:
        decision = self._gate.decide(environ, policy, held)
        reply = self._gate.refusal(decision)
        if reply is not None:
            start_response(reply.status_line, list(reply.headers), None)
            return [reply.body]
        extra = self._gate.extra_headers(decision)
        return self.app(environ, _adding_headers(start_response, extra) if extra else start_response)


class _Closing:
    """A response body that calls `release` when the server closes it (PEP 3333: close() is
    called however the response ends), after the body's own close()."""

    def __init__(self, body: Iterable[bytes], release: Callable[[], object]) -> None:
        self._body = body
        self._release = release

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._body)

    def close(self) -> None:
        try:
            close = getattr(self._body, "close", None)
            if close is not None:
                close()
        finally:
            self._release()


def _adding_headers(start_response: StartResponse, extra: list[tuple[str, str]]) -> StartResponse:
    def starting(
        status: str, headers: list[tuple[str, str]], exc_info: _ExcInfo | None = None
    ) -> Callable[[bytes], object]:
        return start_response(status, merged(headers, extra), exc_info)

    return starting


def limit(
    limiter: Limiter,
    policy: PolicyLike,
    *,
    identity: Identify | str | None = None,
    trusted_proxies: Iterable[ProxyLike] = (),
    headers: bool = False,
    metrics: Metrics | None = None,
    name: str | None = None,
    algorithm: Algorithm = "fixed",
    enforce: bool = True,
) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Limits one Flask view to `policy`, checking the request `flask.request` holds.

    A denied request is answered as by the middleware, without running the view;
    with `headers=True` an admitted response gets the RateLimit headers; `identity`,
    `algorithm` and `enforce` are the middleware's. A Concurrency limit's lease is held
    until the server closes the response, or until the view raises. The
    policy's name (for metrics and its budget) is `name`, or the view's module
    and qualified name. Needs Flask: raises ImportError naming the extra when it
    is missing.
    """
    flask = _flask()
    gate = _Gate(
        limiter, identity=identity, trusted_proxies=trusted_proxies, headers=headers, metrics=metrics, enforce=enforce
    )
    policies = EndpointPolicy(policy, name, algorithm)

    def decorate(view: Callable[..., Any]) -> Callable[..., Any]:
        view_policy = policies.of(view)

        @functools.wraps(view)
        def limited(*args: Any, **kwargs: Any) -> Any:
            if not view_policy.leases:
                return respond(None, args, kwargs)
            held = contextlib.ExitStack()
            try:
                response = respond(held, args, kwargs)
            except BaseException:
                held.close()
                raise
            # A Concurrency lease is held until the server closes the response.
            response.call_on_close(held.close)
            return response

        def respond(held: contextlib.ExitStack | None, args: Any, kwargs: Any) -> Any:
            """The view's response, or the refusal; a flask.Response when `held` is given."""
            decision = gate.decide(flask.request.environ, view_policy, held)
            reply = gate.refusal(decision)
            if reply is not None:
                return flask.Response(reply.body, status=reply.status.value, headers=list(reply.headers))
            extra = gate.extra_headers(decision)
            if not extra and held is None:
                return view(*args, **kwargs)
            response = flask.make_response(view(*args, **kwargs))
            for field, value in extra:
                response.headers.setdefault(field, value)
            return response

        return limited

    return decorate


def _flask() -> Any:
    try:
        import flask
    except ImportError as missing:
        raise ImportError("vesk.web.wsgi.limit needs Flask: pip install 'vesk-core[flask]'") from missing
    return flask
