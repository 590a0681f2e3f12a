"""Rate limits for Django: a middleware configured from settings.VESK and a view decorator.

    # settings.py
    MIDDLEWARE = [..., "django.contrib.auth.middleware.AuthenticationMiddleware",
                  "vesk.web.django.RateLimitMiddleware"]
    VESK = {
        "url": "redis://127.0.0.1:6379/0",
        "policies": {"default": "100/minute", "login": "5/minute"},
        "routes": {"*": "default", "/api/*": "20/second"},
        "exempt": ["/health/"],
        "trusted_proxies": ["10.0.0.0/8"],
        "on_error": "allow",
    }

    # views.py
    @ratelimit("login")                      # a policy of settings.VESK, or its own
    def login(request): ...

    @ratelimit("10/second", identity="user")  # async views too
    async def search(request): ...

Requests are answered as by vesk.web.asgi and vesk.web.wsgi: 429 with
Retry-After and the RateLimit headers, 503 when Redis failed under
on_error="deny" (see vesk.web.responses). The middleware and the decorator
run in sync and async stacks alike; under ASGI a check runs on a worker
thread, as vesk.Limiter blocks.

Settings (settings.VESK, every key optional):

- "url": the Redis URL (vesk.Client.from_url; default redis://127.0.0.1:6379/0),
  or "limiter": a vesk.Limiter of your own instead; "prefix" (default
  "vesk:"), "on_error" ("raise", "allow" or "deny") and "block_cache" are the
  limiter's. The client connects on the first check.
- "policies": names for policies (a rate string, a Limit or a list of limits),
  used by "routes" and by @ratelimit; a named policy's budget is shared by
  every route and view that names it (a request that a route and a view
  both check under it is charged twice). A Concurrency limit's lease is held
  until get_response (the middleware) or the view (the decorator) returns
  or raises.
- "policy" (the app-wide one), "routes" (path pattern -> a policy's name or a
  policy of its own) and "exempt": as the other middleware's. The middleware
  needs one of "policy" and "routes".
- "identity": "ip" (the client's address, the default), "header:<Name>" (that
  header's value; the address when it is missing), "user" (the signed-in
  user, request.user; the address of anonymous requests) or a callable
  taking the request and returning a str (or an awaitable of one, in an
  async stack). "trusted_proxies": whose X-Forwarded-For is believed.
- "algorithm" (how rate strings are read, default "fixed"), "headers"
  (RateLimit headers on admitted responses), "enforce" (False: nothing is
  refused, denials are counted as "shadow_denied"), "metrics".

Changing settings.VESK (as override_settings does) takes effect at once; a
client made from "url" is then closed.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import threading
from collections.abc import Callable, Mapping
from typing import Any, TypeAlias

from .._url import parse_url
from ..client import Client
from ..decision import Decision
from ..errors import VeskError
from ..limiter import Limiter, _fallback_decision
from ..limits import Limit
from ..rates import Algorithm, parse
from .gate import EndpointPolicy, Gate
from .responses import Reply
from .routes import Policy, PolicyLike, Routes, as_policy

try:
    from asgiref.sync import iscoroutinefunction, markcoroutinefunction, sync_to_async
    from django.conf import settings as django_settings
    from django.core.exceptions import ImproperlyConfigured
    from django.core.signals import setting_changed
    from django.http import HttpRequest, HttpResponse
except ImportError as missing:
    raise ImportError("vesk.web.django needs Django: pip install 'vesk-core[django]'") from missing

__all__ = ["RateLimitMiddleware", "client_address", "ratelimit"]

Identify: TypeAlias = Callable[[HttpRequest], Any]

DEFAULT_URL = "redis://127.0.0.1:6379/0"
_KEYS = frozenset(
    ("url", "limiter", "prefix", "on_error", "block_cache", "policies", "policy", "routes", "exempt", "identity",
     "trusted_proxies", "algorithm", "headers", "enforce", "metrics")
)  # fmt: skip


def _improperly_configured(message: str) -> ImproperlyConfigured:
    return ImproperlyConfigured(f"settings.VESK: {message}")


def client_address(request: HttpRequest, gate: Gate[Any]) -> str:
    """The default identity: REMOTE_ADDR, or X-Forwarded-For's address when REMOTE_ADDR is trusted."""
    forwarded = request.META.get("HTTP_X_FORWARDED_FOR")
    return gate.proxies.client(request.META.get("REMOTE_ADDR") or None, [forwarded] if forwarded else [])


class _Gate(Gate[Identify]):
    """Checks a request against a policy, from a sync or an async stack."""

    def __init__(self, config: _Config, **settings: Any) -> None:
        super().__init__(users=True, **settings)
        self._config = config

    def decide(self, request: HttpRequest, policy: Policy, held: contextlib.ExitStack) -> Decision:
        """The decision on the request; the leases of the policy's Concurrency limits that it
        takes are given back when `held` closes (a blocking call)."""
        source = self.source
        who = source.function(request) if source.function is not None else self._known(request, _user(request))
        return self._hit(policy, who, held)

    async def adecide(self, request: HttpRequest, policy: Policy, held: contextlib.ExitStack) -> Decision:
        """As decide; close `held` with `_release` (off the event loop)."""
        source = self.source
        if source.function is not None:
            who = source.function(request)
            if inspect.isawaitable(who):
                who = await who
        else:
            auser = getattr(request, "auser", None)
            user = await auser() if source.user and auser is not None else _user(request)
            who = self._known(request, user)
        return await sync_to_async(self._hit, thread_sensitive=False)(policy, who, held)

    def _known(self, request: HttpRequest, user: Any) -> str:
        """The identity of a request by header, user or address, as the source says."""
        source = self.source
        if source.header is not None:
            who = source.of_header(request.headers.get(source.header))
            if who:
                return who
        if source.user and user is not None and getattr(user, "is_authenticated", False):
            return f"user:{user.pk}"
        return client_address(request, self)

    def _hit(self, policy: Policy, who: object, held: contextlib.ExitStack) -> Decision:
        key = self.key(policy, who)
        with self.check(policy) as check:
            try:
                limiter = self._config.limiter()
            except VeskError as failure:
                # The client could not connect: the failure policy decides, as for a failed check.
                if self._config.on_error == "raise":
                    raise
                return check.decided(_fallback_decision(policy.limits, self._config.on_error == "allow", failure))
            if policy.leases:
                return check.decided(held.enter_context(limiter.lease(key, *policy.limits)))
            return check.decided(limiter.hit(key, *policy.limits))


async def _release(held: contextlib.ExitStack) -> None:
    """Gives back the leases `held` holds, on a worker thread: vesk.Limiter blocks."""
    await sync_to_async(held.close, thread_sensitive=False)()


def _user(request: HttpRequest) -> Any:
    return getattr(request, "user", None)


class _Config:
    """settings.VESK, checked: the limiter (made on first use), the named policies, the
    middleware's routes and the defaults of the decorator. One per value of settings.VESK."""

    def __init__(self, settings: Mapping[str, Any]) -> None:
        if not isinstance(settings, Mapping):
            raise _improperly_configured(f"must be a dict, not {type(settings).__name__}")
        unknown = sorted(set(settings) - _KEYS)
        if unknown:
            known = ", ".join(sorted(_KEYS))
            raise _improperly_configured(f"unknown keys {', '.join(map(repr, unknown))}; known: {known}")
        self._settings = settings
        self._lock = threading.Lock()
        self._limiter: Limiter | None = settings.get("limiter")
        self._client: Client | None = None
        try:
            self._check_limiter_settings()
            self.algorithm: Algorithm = settings.get("algorithm", "fixed")
            parse("1/second", self.algorithm)  # an unknown algorithm fails here, even with no rate string
            policies = settings.get("policies") or {}
            if not isinstance(policies, Mapping):
                raise TypeError(f"policies must be a dict of names to policies, not {type(policies).__name__}")
            self.policies = {name: as_policy(name, rates, self.algorithm) for name, rates in policies.items()}
            self.routes: Routes | None = None
            given_routes = settings.get("routes") or {}
            if not isinstance(given_routes, Mapping):
                raise TypeError(
                    f"routes must be a dict of path patterns to policies, not {type(given_routes).__name__}"
                )
            if settings.get("policy") is not None or given_routes:
                routes = {pattern: self.named(rates) for pattern, rates in given_routes.items()}
                self.routes = Routes(
                    self.named(settings["policy"]) if settings.get("policy") is not None else None,
                    routes,
                    settings.get("exempt", ()),
                    self.algorithm,
                )
            self.gate = self.gate_with()
        except (TypeError, ValueError) as error:
            raise _improperly_configured(str(error)) from error

    def _check_limiter_settings(self) -> None:
        settings = self._settings
        if self._limiter is not None:
            if not isinstance(self._limiter, Limiter):
                raise TypeError(f"limiter must be a vesk.Limiter, not {type(self._limiter).__name__}")
            clash = sorted({"url", "prefix", "on_error", "block_cache"} & set(settings))
            if clash:
                raise ValueError(f"give either a limiter or {', '.join(clash)}, not both")
        url = settings.get("url", DEFAULT_URL)
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, not {type(url).__name__}")
        parse_url(url)  # a malformed URL fails here, before anything connects
        prefix = settings.get("prefix", "vesk:")
        if not isinstance(prefix, str):
            raise TypeError(f"prefix must be a str, not {type(prefix).__name__}")
        self.on_error = settings.get("on_error", "raise")
        if self.on_error not in ("raise", "allow", "deny"):
            raise ValueError(f"on_error must be 'raise', 'allow' or 'deny', not {self.on_error!r}")

    def named(self, rates: PolicyLike) -> PolicyLike:
        """The policy of "policies" that `rates` names, or `rates` itself, checked."""
        if isinstance(rates, str):
            if rates in self.policies:
                return self.policies[rates]
            try:
                parse(rates, self.algorithm)
            except ValueError as error:
                raise ValueError(f'{rates!r} names no policy of "policies" and is no rate: {error}') from None
        return rates

    def gate_with(self, **overrides: Any) -> _Gate:
        """A gate with the settings' identity, proxies, headers, metrics and enforcement,
        except where `overrides` gives a value (None: the settings')."""
        options: dict[str, Any] = {
            "identity": self._settings.get("identity"),
            "trusted_proxies": self._settings.get("trusted_proxies", ()),
            "headers": self._settings.get("headers", False),
            "metrics": self._settings.get("metrics"),
            "enforce": self._settings.get("enforce", True),
        }
        options.update({name: value for name, value in overrides.items() if value is not None})
        return _Gate(self, **options)

    def limiter(self) -> Limiter:
        """The limiter: the settings', or one on a client made from "url" on first use (until a
        client is made, each call tries again: VeskError when it cannot connect)."""
        limiter = self._limiter
        if limiter is not None:
            return limiter
        with self._lock:
            if self._limiter is None:
                settings = self._settings
                self._client = Client.from_url(settings.get("url", DEFAULT_URL))
                self._limiter = Limiter(
                    self._client,
                    prefix=settings.get("prefix", "vesk:"),
                    on_error=settings.get("on_error", "raise"),
                    block_cache=settings.get("block_cache", False),
                )
            return self._limiter

    def close(self) -> None:
        with self._lock:
            if self._client is not None:
                self._client.close()


_current: _Config | None = None
_current_lock = threading.Lock()


def _config() -> _Config:
    """The checked settings.VESK (checked once per value)."""
    global _current
    config = _current
    if config is None:
        with _current_lock:
            if _current is None:
                _current = _Config(getattr(django_settings, "VESK", {}))
            config = _current
    return config


def _settings_changed(*, setting: str, **kwargs: Any) -> None:
    global _current
    if setting != "VESK":
        return
    with _current_lock:
        old, _current = _current, None
    if old is not None:
        old.close()


setting_changed.connect(_settings_changed, dispatch_uid="vesk.web.django")


def _answer(reply: Reply) -> HttpResponse:
    return HttpResponse(reply.body, status=reply.status.value, headers=dict(reply.headers))


def _add_headers(response: Any, fields: list[tuple[str, str]]) -> Any:
    # Fields a response has are kept: the more specific check (the view's) speaks.
    for name, value in fields:
        if not response.has_header(name):
            response[name] = value
    return response


class RateLimitMiddleware:
    """Limits requests by path under settings.VESK's "policy", "routes" and "exempt", matched
    against request.path_info. Works in sync and async stacks. Raises ImproperlyConfigured
    when the settings are wrong or name nothing to limit."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[HttpRequest], Any]) -> None:
        self.get_response = get_response
        self._async = iscoroutinefunction(get_response)
        if self._async:
            markcoroutinefunction(self)
        if _config().routes is None:
            raise _improperly_configured('the middleware needs "policy" or "routes"')

    def __call__(self, request: HttpRequest) -> Any:
        if self._async:
            return self._acall(request)
        config = _config()
        policy = config.routes.match(request.path_info) if config.routes is not None else None
        if policy is None:
            return self.get_response(request)
        # A Concurrency lease is held until get_response returns or raises.
        with contextlib.ExitStack() as held:
            decision = config.gate.decide(request, policy, held)
            reply = config.gate.refusal(decision)
            if reply is not None:
                return _answer(reply)
            return _add_headers(self.get_response(request), config.gate.extra_headers(decision))

    async def _acall(self, request: HttpRequest) -> Any:
        config = _config()
        policy = config.routes.match(request.path_info) if config.routes is not None else None
        if policy is None:
            return await self.get_response(request)
        held = contextlib.ExitStack()
        try:
            decision = await config.gate.adecide(request, policy, held)
            reply = config.gate.refusal(decision)
            if reply is not None:
                return _answer(reply)
            return _add_headers(await self.get_response(request), config.gate.extra_headers(decision))
        finally:
            if policy.leases:
                await _release(held)


def ratelimit(
    policy: str | Limit | list[Limit] | tuple[Limit, ...],
    *,
    identity: Identify | str | None = None,
    name: str | None = None,
    algorithm: Algorithm | None = None,
    headers: bool | None = None,
    enforce: bool | None = None,
) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Limits one Django view, sync or async (a function, or a method through method_decorator).

    `policy` names a policy of settings.VESK["policies"] (sharing its budget with every
    route and view that names it), or is a rate string (read under `algorithm`), a Limit
    or a list of limits, named `name` or after the view's module and qualified name.
    `identity`, `headers` and `enforce` default to the settings'. A denied request is
    answered as by the middleware, without running the view.
    """
    if not isinstance(policy, str):
        as_policy(name or "view", policy)  # a bad policy fails where it is written
    settings_of_view = {"identity": identity, "headers": headers, "enforce": enforce}

    def decorate(view: Callable[..., Any]) -> Callable[..., Any]:
        # The view's gate and policy, made again when settings.VESK changes.
        made: dict[str, Any] = {}

        def gate_and_policy() -> tuple[_Gate, Policy]:
            config = _config()
            if made.get("config") is not config:
                try:
                    rates = config.named(policy)
                    view_policy = EndpointPolicy(rates, name, algorithm or config.algorithm).of(view)
                    gate = config.gate_with(**settings_of_view)
                except (TypeError, ValueError) as error:
                    raise _improperly_configured(f"@ratelimit of {view.__qualname__}: {error}") from error
                made.update(config=config, gate=gate, policy=view_policy)
            return made["gate"], made["policy"]

        if iscoroutinefunction(view):

            @functools.wraps(view)
            async def limited_async(*args: Any, **kwargs: Any) -> Any:
                gate, view_policy = gate_and_policy()
                held = contextlib.ExitStack()
                try:
                    decision = await gate.adecide(_request(args), view_policy, held)
                    reply = gate.refusal(decision)
                    if reply is not None:
                        return _answer(reply)
                    return _add_headers(await view(*args, **kwargs), gate.extra_headers(decision))
                finally:
                    if view_policy.leases:
                        await _release(held)

            return limited_async

        @functools.wraps(view)
        def limited(*args: Any, **kwargs: Any) -> Any:
            gate, view_policy = gate_and_policy()
            with contextlib.ExitStack() as held:
                decision = gate.decide(_request(args), view_policy, held)
                reply = gate.refusal(decision)
                if reply is not None:
                    return _answer(reply)
                return _add_headers(view(*args, **kwargs), gate.extra_headers(decision))

        return limited

    return decorate


def _request(args: tuple[Any, ...]) -> HttpRequest:
    for argument in args:
        if isinstance(argument, HttpRequest):
            return argument
    raise TypeError("a limited view needs its HttpRequest: none was among its arguments")

