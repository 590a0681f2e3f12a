"""Rate limits for ASGI applications (Starlette, FastAPI, any ASGI 3 app), on vesk.asyncio.Limiter.

    app.add_middleware(RateLimitMiddleware, limiter=limiter, policy="100/minute",
                       routes={"/login": "5/minute"}, exempt=["/health"])

    @app.get("/search")
    @limit(limiter, "10/second")
    async def search(q: str) -> list[str]: ...

`RateLimitMiddleware` is plain ASGI and needs no framework; `limit` needs
Starlette (the "asgi" extra; FastAPI brings it). Only HTTP requests are
limited: "lifespan" and "websocket" scopes pass through unchanged (hold a
websocket's slot with `limiter.lease()` in its handler instead).

Identity: by default the client's address (see vesk.web.proxies for how
X-Forwarded-For is read); `identity="header:X-Api-Key"` takes a header's
value instead (the address when it is missing), and a callable
`identity(scope)` returns the identity as a str, directly or as an
awaitable. Each policy keeps its own budget per identity: the limiter
checks `"<policy name>\\0<identity>"`.

Rate strings are read under `algorithm` (default "fixed": a fixed window).
With `enforce=False` nothing is refused: checks are made, counted (a denial
as "shadow_denied") and sent as headers when asked, and the request goes on.

Answers: see vesk.web.responses (429 with RateLimit headers and Retry-After;
503 when Redis failed under on_error="deny"). Under on_error="raise" the
VeskError propagates, and the server's error handling answers 500.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
from collections.abc import Awaitable, Callable, Iterable, Mapping, MutableMapping
from typing import TYPE_CHECKING, Any, TypeAlias, TypeVar, overload

from ..asyncio import Limiter
from ..decision import Decision
from ..metrics import Metrics
from ..rates import Algorithm
from .gate import EndpointPolicy, Gate
from .proxies import ProxyLike
from .responses import Reply, merged
from .routes import Policy, PolicyLike, Routes

if TYPE_CHECKING:
    from starlette.requests import Request
    from starlette.responses import Response

__all__ = ["ASGIApp", "Identify", "RateLimitMiddleware", "Receive", "Scope", "Send", "client_address", "limit"]

Scope: TypeAlias = MutableMapping[str, Any]
Message: TypeAlias = MutableMapping[str, Any]
Receive: TypeAlias = Callable[[], Awaitable[Message]]
Send: TypeAlias = Callable[[Message], Awaitable[None]]
ASGIApp: TypeAlias = Callable[[Scope, Receive, Send], Awaitable[None]]
Identify: TypeAlias = Callable[[Scope], str | Awaitable[str]]

_T = TypeVar("_T")

# The parameters the decorator adds to an endpoint's signature, for FastAPI to fill.
_REQUEST_PARAMETER = "_vesk_request"
_RESPONSE_PARAMETER = "_vesk_response"


def client_address(scope: Scope, gate: Gate[Any]) -> str:
    """The default identity: the peer's address, or X-Forwarded-For's when the peer is trusted."""
    client = scope.get("client")
    peer = str(client[0]) if client else None
    headers = scope.get("headers", ())
    forwarded = [value.decode("latin-1") for name, value in headers if name.lower() == b"x-forwarded-for"]
    return gate.proxies.client(peer, forwarded)


class _Gate(Gate[Identify]):
    """Checks a request's scope against a policy, for the middleware and the decorator."""

    def __init__(self, limiter: Limiter, **settings: Any) -> None:
        if not isinstance(limiter, Limiter):
            raise TypeError(f"limiter must be a vesk.asyncio.Limiter, not {type(limiter).__name__}")
        super().__init__(**settings)
        self.limiter = limiter

    async def decide(self, scope: Scope, policy: Policy, held: contextlib.AsyncExitStack | None) -> Decision:
        """The decision on the request; the leases of the policy's Concurrency limits that it
        takes are given back when `held` closes (given when policy.leases)."""
        source = self.source
        if source.function is not None:
            who: object = source.function(scope)
            if inspect.isawaitable(who):
                who = await who
        else:
            who = source.header is not None and source.of_header(_header(scope, source.header))
            who = who or client_address(scope, self)
        key = self.key(policy, who)
        with self.check(policy) as check:
            if held is not None:
                return check.decided(await held.enter_async_context(self.limiter.lease(key, *policy.limits)))
            return check.decided(await self.limiter.hit(key, *policy.limits))


def _header(scope: Scope, name: str) -> str | None:
    """The first value of header `name` (lower case), or None."""
    wanted = name.encode("latin-1")
    for field, value in scope.get("headers", ()):
        if field.lower() == wanted:
            return bytes(value).decode("latin-1")
    return None


def _app_path(scope: Scope) -> str:
    """The path within the application: the ASGI path without the root path it is mounted at."""
    path: str = scope["path"]
    root: str = scope.get("root_path", "").rstrip("/")
    if root and (path == root or path.startswith(root + "/")):
        return path[len(root) :] or "/"
    return path


class RateLimitMiddleware:
    """Limits HTTP requests by path: `policy` for the whole app (None: only `routes`), `routes`
    mapping a path pattern ("/login", or a prefix such as "/api/*") to its own policy (the most
    specific match replaces the app-wide policy), `exempt` patterns never limited.

    A policy is a rate string ("10/second", read under `algorithm`: "fixed" by default,
    "sliding", "log", "bucket" or "gcra"), a Limit or a sequence of Limits; a Concurrency
    limit's lease is held until the app returns, raises or is cancelled. Policies are
    named for metrics by their pattern; the app-wide one is "*". Paths are matched as the
    application sees them (without the root path it is mounted at). `identity` is "ip" (the
    default), "header:<Name>" or a callable on the scope. With `headers=True`, admitted
    responses carry the RateLimit headers too. `metrics` records every check. With
    `enforce=False` nothing is refused (shadow mode): decisions are made, recorded and sent
    as headers, and every request goes on.
    """

    def __init__(
        self,
        app: ASGIApp,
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

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        policy = self._routes.match(_app_path(scope))
        if policy is None:
            await self.app(scope, receive, send)
            return
        if not policy.leases:
            await self._limited(scope, receive, send, policy, None)
            return
        # A Concurrency lease is held until the app returns, raises or is cancelled.
        async with contextlib.AsyncExitStack() as held:
            await self._limited(scope, receive, send, policy, held)

    async def _limited(
        self, scope: Scope, receive: Receive, send: Send, policy: Policy, held: contextlib.AsyncExitStack | None
    ) -> None:
        decision = await self._gate.decide(scope, policy, held)
        reply = self._gate.refusal(decision)
        if reply is not None:
            await _send_reply(send, reply)
            return
        extra = self._gate.extra_headers(decision)
        await self.app(scope, receive, _adding_headers(send, extra) if extra else send)


async def _send_reply(send: Send, reply: Reply) -> None:
    headers = [(name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in reply.headers]
    await send({"type": "http.response.start", "status": reply.status.value, "headers": headers})
    await send({"type": "http.response.body", "body": reply.body})


def _adding_headers(send: Send, extra: list[tuple[str, str]]) -> Send:
    fields = [(name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in extra]

    async def sending(message: Message) -> None:
        if message["type"] == "http.response.start":
            message = dict(message)
            message["headers"] = merged([tuple(field) for field in message.get("headers", ())], fields)
        await send(message)

    return sending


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
    """Limits one Starlette or FastAPI HTTP endpoint, sync or async, to `policy`.

    The endpoint keeps its signature for FastAPI, which also hands the decorator the
    request (and a response to put headers on) through two added keyword parameters;
    a Starlette endpoint gets its Request as usual. A denied request is answered as by
    the middleware, without running the endpoint; `identity`, `algorithm` and `enforce` are
    the middleware's. A Concurrency limit's lease is held until the endpoint returns or
    raises. The policy's name (for metrics and its budget) is `name`, or the
    endpoint's module and qualified name. Needs Starlette:
    raises ImportError naming the extra when it is missing.
    """
    request_type, response_type, run_in_threadpool = _starlette()
    gate = _Gate(
        limiter, identity=identity, trusted_proxies=trusted_proxies, headers=headers, metrics=metrics, enforce=enforce
    )
    policies = EndpointPolicy(policy, name, algorithm)

    def decorate(endpoint: Callable[..., Any]) -> Callable[..., Any]:
        endpoint_policy = policies.of(endpoint)
        is_async = inspect.iscoroutinefunction(endpoint)

        async def run(
            request: Request, args: Any, kwargs: Any, held: contextlib.AsyncExitStack | None
        ) -> tuple[Decision | None, Any]:
            """The endpoint's result and the admitting decision, or (None, the refusal)."""
            decision = await gate.decide(request.scope, endpoint_policy, held)
            reply = gate.refusal(decision)
            if reply is not None:
                return None, response_type(reply.body, status_code=reply.status.value, headers=dict(reply.headers))
            if is_async:
                return decision, await endpoint(*args, **kwargs)
            return decision, await run_in_threadpool(endpoint, *args, **kwargs)

        async def limited(*args: Any, **kwargs: Any) -> Any:
            request = kwargs.pop(_REQUEST_PARAMETER, None) or _find(request_type, args, kwargs)
            response = kwargs.pop(_RESPONSE_PARAMETER, None) or _find(response_type, (), kwargs, required=False)
            if endpoint_policy.leases:
                # A Concurrency lease is held while the endpoint runs.
                async with contextlib.AsyncExitStack() as held:
                    decision, result = await run(request, args, kwargs, held)
            else:
                decision, result = await run(request, args, kwargs, None)
            if decision is None:
                return result
            target = result if isinstance(result, response_type) else response
            if target is not None:
                for field, value in gate.extra_headers(decision):
                    target.headers.setdefault(field, value)
            return result

        functools.update_wrapper(limited, endpoint)
        # FastAPI looks through __wrapped__ for the endpoint's kind: it must see this coroutine function.
        del limited.__wrapped__  # type: ignore[attr-defined]
        signature = _with_hidden_parameters(endpoint, request_type, response_type)
        limited.__signature__ = signature  # type: ignore[attr-defined]
        return limited

    return decorate


def _starlette() -> tuple[type[Request], type[Response], Any]:
    try:
        from starlette.concurrency import run_in_threadpool
        from starlette.requests import Request
        from starlette.responses import Response
    except ImportError as missing:
        raise ImportError(
            "vesk.web.asgi.limit needs Starlette (FastAPI brings it): pip install 'vesk-core[asgi]'"
        ) from missing
    return Request, Response, run_in_threadpool


@overload
def _find(kind: type[_T], args: tuple[Any, ...], kwargs: dict[str, Any]) -> _T: ...
@overload
def _find(kind: type[_T], args: tuple[Any, ...], kwargs: dict[str, Any], *, required: bool) -> _T | None: ...
def _find(kind: type[_T], args: tuple[Any, ...], kwargs: dict[str, Any], *, required: bool = True) -> _T | None:
    """The argument of type `kind`; TypeError when there is none and one is required."""
    for value in (*args, *kwargs.values()):
        if isinstance(value, kind):
            return value
    if required:
        raise TypeError(f"a limited endpoint needs its {kind.__name__}: none was among its arguments")
    return None


def _with_hidden_parameters(
    endpoint: Callable[..., Any], request_type: type[Request], response_type: type[Response]
) -> inspect.Signature:
    """The endpoint's signature, annotations evaluated in its own module, plus keyword
    parameters through which FastAPI hands over the request and a response to put headers
    on, unless the endpoint takes them itself (FastAPI fills one parameter of each kind)."""
    try:
        signature = inspect.signature(endpoint, eval_str=True)
    except NameError:
        signature = inspect.signature(endpoint)
    parameters = list(signature.parameters.values())

    def taken(kind: type) -> bool:
        return any(isinstance(p.annotation, type) and issubclass(p.annotation, kind) for p in parameters)

    hidden = [
        inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, annotation=kind)
        for name, kind in ((_REQUEST_PARAMETER, request_type), (_RESPONSE_PARAMETER, response_type))
        if not taken(kind)
    ]
    at = len(parameters) - 1 if parameters and parameters[-1].kind is inspect.Parameter.VAR_KEYWORD else len(parameters)
    return signature.replace(parameters=[*parameters[:at], *hidden, *parameters[at:]])
