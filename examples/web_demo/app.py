"""Vesk's web demo: two rate-limited endpoints and a page that fires bursts at them.

    ./dev demo web                                   # a throwaway redis-server
    ./dev demo web --redis-url redis://127.0.0.1:6379/0 --http-port 8080

/api/search takes 5 requests in any 10 seconds (a sliding log), /api/profile
a bucket of 10 refilled by 2 a second; each budget is per client address.
Both go through vesk.web.asgi.RateLimitMiddleware with the RateLimit headers
on every answer; the page at / draws allowed and denied answers over time.
Listens on loopback only; the page loads nothing from elsewhere.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import sys
from collections.abc import AsyncIterator
from contextlib import ExitStack
from pathlib import Path

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse
from starlette.routing import Route

import vesk
import vesk.asyncio
from vesk._url import parse_url
from vesk.cli.output import describe_server
from vesk.web.asgi import ASGIApp, RateLimitMiddleware

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests"))
from support.redis_server import RedisServer  # noqa: E402  (the test suite's throwaway server)

PREFIX = "demo:web:"
SEARCH = vesk.SlidingLog(5, 10, name="search")
PROFILE = vesk.TokenBucket(10, 2, 1, name="profile")
PAGE = (HERE / "index.html").read_text(encoding="utf-8")


async def page(request: Request) -> HTMLResponse:
    return HTMLResponse(PAGE)


async def search(request: Request) -> JSONResponse:
    query = request.query_params.get("q", "vesk")
    return JSONResponse({"query": query, "results": [f"{query} result {rank}" for rank in range(1, 4)]})


async def profile(request: Request) -> JSONResponse:
    return JSONResponse({"user": "demo", "plan": "free"})


def build_app(redis_url: str) -> ASGIApp:
    """The demo app on the Redis server at `redis_url`; connects at once, closes on shutdown."""
    client = vesk.asyncio.Client.from_url(redis_url)
    limiter = vesk.asyncio.Limiter(client, prefix=PREFIX)

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        try:
            yield
        finally:
            await client.aclose()

    app = Starlette(
        routes=[Route("/", page), Route("/api/search", search), Route("/api/profile", profile)],
        lifespan=lifespan,
    )
    return RateLimitMiddleware(app, limiter, routes={"/api/search": SEARCH, "/api/profile": PROFILE}, headers=True)


def unreachable(redis_url: str) -> str | None:
    """Why the Redis server at `redis_url` does not answer a PING, in one line; None when it does."""
    # The client's retry lines would only repeat the one line the caller prints.
    quiet = logging.NullHandler()
    logging.getLogger("vesk").addHandler(quiet)
    try:
        with vesk.Client.from_url(redis_url) as client:
            client.ping()
    except vesk.ConnectionError as error:
        # Named by host and port (or socket path), never with the URL's password.
        return f"Redis at {describe_server(parse_url(redis_url))} is unreachable: {error}"
    finally:
        logging.getLogger("vesk").removeHandler(quiet)
    return None


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--redis-url", help="use this Redis server instead of a throwaway one")
    parser.add_argument("--http-port", type=int, default=8000, help="port of the page (default: %(default)s)")
    return parser.parse_args()


def main() -> int:
    args = parse_args()
    host = "127.0.0.1"
    with ExitStack() as stack:
        if args.redis_url is None:
            server = stack.enter_context(RedisServer())
            redis_url = f"redis://{server.host}:{server.port}/0"
            print(f"Started a throwaway redis-server on {server.host}:{server.port} (pid {server.pid})")
        else:
            redis_url = args.redis_url
            try:
                parse_url(redis_url)
            except ValueError as error:  # its message never repeats the URL
                print(f"web demo: argument --redis-url: {error}", file=sys.stderr)
                return 2
            problem = unreachable(redis_url)
            if problem is not None:
                print(f"web demo: {problem}", file=sys.stderr)
                return 1
        app = build_app(redis_url)
        print(f"Open http://{host}:{args.http_port}/ in a browser; Ctrl-C stops the demo.", flush=True)
        uvicorn.run(app, host=host, port=args.http_port, log_level="warning")
    return 0


if __name__ == "__main__":
    sys.exit(main())
