"""Settings of the example site: the whole site at 100 requests a minute per client address,
the login view at 5 in 10 minutes (a sliding log), the search API per API key."""

import os

SECRET_KEY = "example-only-not-secret"
DEBUG = True
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "testserver"]
ROOT_URLCONF = "site_urls"
INSTALLED_APPS: list[str] = []
MIDDLEWARE = ["vesk.web.django.RateLimitMiddleware"]
USE_TZ = True

VESK = {
    "url": os.environ.get("VESK_URL", "redis://127.0.0.1:6379/0"),
    "policies": {"site": "100/minute", "login": "5 per 10 minutes"},
    "routes": {"*": "site"},
    "exempt": ["/health"],
    "algorithm": "log",
    "headers": True,
    # Behind a reverse proxy, name it here so that X-Forwarded-For is believed from it alone:
    # "trusted_proxies": ["10.0.0.0/8"],
    "on_error": "allow",
}
