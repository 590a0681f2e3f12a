"""The example site's views: a page, a login form's target and a search API."""

from django.http import HttpRequest, HttpResponse, JsonResponse
from django.urls import path

from vesk.web.django import ratelimit


def index(request: HttpRequest) -> HttpResponse:
    return HttpResponse("Hello. Try POST /login/ six times, or GET /api/search with an X-Api-Key header.\n")


def health(request: HttpRequest) -> HttpResponse:
    return HttpResponse("ok\n")


@ratelimit("login")  # the named policy of settings.VESK
def login(request: HttpRequest) -> HttpResponse:
    return HttpResponse("Welcome.\n")


@ratelimit("10/second", identity="header:X-Api-Key", algorithm="gcra")
async def search(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"query": request.GET.get("q", ""), "results": []})


urlpatterns = [
    path("", index),
    path("health", health),
    path("login/", login),
    path("api/search", search),
]
