"""Redis URLs to Client keyword arguments, read as redis-py's `from_url` reads them.

    redis://[[username]:password@]host[:port][/db][?option=value&...]
    rediss://...                                  (the same, with TLS on)
    unix://[[username]:password@]/path/to/socket[?db=N&...]
    redis+cluster://[[username]:password@]host[:port][,host[:port]...][?option=value&...]
    rediss+cluster://...                          (a cluster over TLS)
    redis+sentinel://[[username]:password@]host[:port][,host[:port]...]/service[/db][?...]
    rediss+sentinel://...                         (the primary and sentinels over TLS)

A cluster URL names seed nodes (port 6379 by default); a sentinel URL names
sentinels (port 26379 by default) and the service whose primary to use. The
credentials are the servers'; sentinel_username and sentinel_password in the
query are the sentinels' own.

Username, password, host and socket path are percent-decoded; query values
are decoded once. A db in the query takes precedence over one in the path,
as in redis-py. A repeated query option takes its first value. Unlike
redis-py, a path that is not a database number and an unknown query option
are errors, and so is a fragment ('#'). Error messages never repeat the URL, nor
any part of it that may hold a password.
"""

from __future__ import annotations

from collections.abc import Callable
from urllib.parse import SplitResult, parse_qs, unquote, urlsplit

__all__ = ["parse_url"]

_SCHEMES = ("redis", "rediss", "unix", "redis+cluster", "rediss+cluster", "redis+sentinel", "rediss+sentinel")
_DEFAULT_PORTS = {"cluster": 6379, "sentinel": 26379}
_CERT_REQS = ("none", "required")


def _cert_reqs(value: str) -> str:
    if value.lower() not in _CERT_REQS:
        raise ValueError(value)
    return value.lower()


_QUERY_OPTIONS: dict[str, Callable[[str], object]] = {
    "db": int,
    "socket_timeout": float,
    "socket_connect_timeout": float,
    "client_name": str,
    "max_connections": int,
    "ssl_ca_certs": str,
    "ssl_ca_path": str,
    "ssl_certfile": str,
    "ssl_keyfile": str,
    "ssl_cert_reqs": _cert_reqs,
    "sentinel_username": str,
    "sentinel_password": str,
}


# Said where a user name or password holding such characters unencoded breaks the URL apart.
_ENCODE_CREDENTIALS = "percent-encode reserved and non-ASCII characters in the user name and password"


def _split(url: str) -> SplitResult:
    """urlsplit, whose own messages may quote the netloc (and with it the password)."""
    try:
        parts = urlsplit(url)
    except ValueError:
        raise ValueError(f"Redis URL does not parse: {_ENCODE_CREDENTIALS}") from None
    if parts.fragment or url.endswith("#"):
        raise ValueError(f"Redis URL must not hold a fragment ('#'): {_ENCODE_CREDENTIALS}")
    return parts


def parse_url(url: str) -> dict[str, object]:
    """Keyword arguments for `vesk.Client` from a Redis URL; raises ValueError for a malformed one.

    Only what the URL states is returned; `rediss://` adds ssl=True.
    """
    if not isinstance(url, str):
        raise TypeError(f"Redis URL must be str, not {type(url).__name__}")
    scheme, separator, _ = url.partition("://")
    scheme = scheme.lower()
    if not separator or scheme not in _SCHEMES:
        raise ValueError(
            "Redis URL must start with redis://, rediss://, unix://, redis+cluster:// or redis+sentinel://"
        )
    kind = scheme.partition("+")[2]
    if kind:
        return _multi_host_url(scheme.partition("+")[0], kind, url.partition("://")[2])
    parts = _split(url)
    options: dict[str, object] = {}

    query = parse_qs(parts.query)
    unknown = sorted(set(query) - set(_QUERY_OPTIONS))
    if unknown:
        if "@" in parts.query and "@" not in parts.netloc:
            # A '?' in the credentials began the query: its "options" are the password's.
            raise ValueError(f"unsupported query option(s) in Redis URL: {_ENCODE_CREDENTIALS}")
        raise ValueError(f"unsupported query option(s) in Redis URL: {', '.join(unknown)}")
    for name, values in query.items():
        try:
            options[name] = _QUERY_OPTIONS[name](values[0])
        except ValueError:
            raise ValueError(f"invalid value for {name!r} in Redis URL") from None

    if parts.username:
        options["username"] = unquote(parts.username)
    if parts.password:
        options["password"] = unquote(parts.password)

    if scheme == "unix":
        if not parts.path:
            raise ValueError("unix:// Redis URL must name a socket path")
        options["unix_socket_path"] = unquote(parts.path)
        return options

    if parts.hostname:
        options["host"] = unquote(parts.hostname)
    try:
        port = parts.port
    except ValueError:
        raise ValueError("invalid port in Redis URL") from None
    if port is not None:
        options["port"] = port
    db_text = unquote(parts.path).strip("/")
    if db_text and "db" not in options:
        try:
            options["db"] = int(db_text)
        except ValueError:
            raise ValueError("Redis URL path must be a database number") from None
    if scheme == "rediss":
        options["ssl"] = True
    return options


def _node(text: str, default_port: int) -> tuple[str, int]:
    parts = _split("//" + text)
    try:
        port = parts.port
    except ValueError:
        raise ValueError("invalid port in Redis URL") from None
    if not parts.hostname:
        raise ValueError("Redis URL names an empty host")
    return unquote(parts.hostname), default_port if port is None else port


def _multi_host_url(scheme: str, kind: str, rest: str) -> dict[str, object]:
    # Several hosts in one netloc, which urlsplit does not read: they are
    # taken out first, and the rest is read as a one-host URL.
    netloc_end = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
    userinfo, at, hosts = rest[:netloc_end].rpartition("@")
    nodes = [_node(text, _DEFAULT_PORTS[kind]) for text in hosts.split(",")]
    path, question, query = rest[netloc_end:].partition("?")
    service = None
    if kind == "sentinel":
        segments = [unquote(segment) for segment in path.strip("/").split("/") if segment]
        if not segments or len(segments) > 2:
            raise ValueError("redis+sentinel:// Redis URL path must be /service or /service/db")
        service = segments[0]
        path = "/" + segments[1] if len(segments) == 2 else ""
    options = parse_url(f"{scheme}://{userinfo}{at}localhost{path}{question}{query}")
    options.pop("host", None)
    sentinel_only = [name for name in ("sentinel_username", "sentinel_password") if name in options]
    if kind == "cluster":
        if sentinel_only:
            raise ValueError(f"{sentinel_only[0]} only applies to a redis+sentinel:// Redis URL")
        options["host"], options["port"] = nodes[0]
        options["cluster"] = True
        options["cluster_seeds"] = nodes[1:]
    else:
        options["sentinels"] = nodes
        options["service_name"] = service
    return options
