"""Rate limits for web applications: middleware and endpoint decorators.

- `vesk.web.asgi`: ASGI middleware (any ASGI 3 app) and a decorator for
  Starlette and FastAPI endpoints, on vesk.asyncio.Limiter;
- `vesk.web.wsgi`: WSGI middleware (any WSGI app) and a decorator for Flask
  views, on vesk.Limiter;
- `vesk.web.django`: Django middleware configured from settings.VESK and a
  decorator for sync and async views, on vesk.Limiter (the "django" extra).

Importing `asgi` or `wsgi` needs no web framework; only their decorators
import theirs (the "asgi" or "flask" extra). What they share: `routes` (which policy a path
falls under), `proxies` (the client's address), `responses` (the answers and
headers) and `gate` (whose budget, timing and metrics).
"""
