"""A Django site for vesk.web.django's tests: settings made once per process, views sync and
async, plain and decorated, and a stand-in for Django's authentication that signs in the user
an X-User header names (no database needed)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import django
from django.conf import settings
from django.http import HttpRequest, HttpResponse
from django.urls import path, re_path

from vesk.web.django import ratelimit

MIDDLEWARE = ["support.django_site.SignInFromHeader", "vesk.web.django.RateLimitMiddleware"]


def configure() -> None:
    """Settings for the whole run; each test sets VESK with override_settings."""
    if settings.configured:
        return
    settings.configure(
        DEBUG=False,
        ALLOWED_HOSTS=["testserver"],
        ROOT_URLCONF=__name__,
        MIDDLEWARE=MIDDLEWARE,
        SECRET_KEY="vesk-tests",
        USE_TZ=True,
        INSTALLED_APPS=[],
        VESK={"policy": "1000/minute"},
    )
    django.setup()


class User:
    is_authenticated = True

    def __init__(self, pk: str) -> None:
        self.pk = pk


class Anonymous:
    is_authenticated = False
    pk = None


class SignInFromHeader:
    """Sets request.user (and request.auser, as Django's AuthenticationMiddleware does)."""

    def __init__(self, get_response: Callable[[HttpRequest], Any]) -> None:
        self.get_response = get_response

    def __call__(self, request: HttpRequest) -> Any:
        name = request.headers.get("X-User")
        user = User(name) if name else Anonymous()

        async def auser() -> User | Anonymous:
            return user

        request.user = user  # type: ignore[attr-defined]
        request.auser = auser  # type: ignore[attr-defined]
        return self.get_response(request)


def page(request: HttpRequest, rest: str = "") -> HttpResponse:
    return HttpResponse("ok", content_type="text/plain")


async def async_page(request: HttpRequest, rest: str = "") -> HttpResponse:
    return HttpResponse("ok", content_type="text/plain")


# What the decorated views ran, in order.
calls: list[str] = []


@ratelimit("2/minute", headers=True)
def search(request: HttpRequest) -> HttpResponse:
    calls.append("search")
    return HttpResponse("found", status=201)


@ratelimit("2/minute", headers=True)
async def async_search(request: HttpRequest) -> HttpResponse:
    calls.append("async_search")
    return HttpResponse("found", status=201)


@ratelimit("login")
def login(request: HttpRequest) -> HttpResponse:
    return HttpResponse("welcome")


@ratelimit("1/minute", headers=True, enforce=False)
def shadow(request: HttpRequest) -> HttpResponse:
    return HttpResponse("ok")


# Called with each request by the probe views, as a test sets them.
probes: list[Callable[[HttpRequest], None]] = []


def probe(request: HttpRequest) -> HttpResponse:
    for check in probes:
        check(request)
    return HttpResponse("ok")


async def async_probe(request: HttpRequest) -> HttpResponse:
    return probe(request)


urlpatterns = [
    path("probe/", probe),
    path("async/probe/", async_probe),
    path("limited/probe/", ratelimit("in flight")(probe)),
    path("async/limited/probe/", ratelimit("in flight")(async_probe)),
    path("search/", search),
    path("async/search/", async_search),
    path("login/", login),
    path("shadow/", shadow),
    re_path(r"^async/(?P<rest>.*)$", async_page),
    re_path(r"^(?P<rest>.*)$", page),
]
