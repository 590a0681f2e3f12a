"""vesk._url.parse_url: Redis URLs to Client keyword arguments, read as redis-py reads them."""

from __future__ import annotations

import pytest

from vesk._url import parse_url

PASSWORD = "hunter2"

PARSED = [
    ("redis://localhost", {"host": "localhost"}),
    (
        "redis://limiter:p%40ss%3Aw%2Frd@cache.example:6380/2",
        {"username": "limiter", "password": "p@ss:w/rd", "host": "cache.example", "port": 6380, "db": 2},
    ),
    ("redis://:secret@h", {"password": "secret", "host": "h"}),  # an empty username is no username
    ("redis://h/", {"host": "h"}),
    ("redis://h/3?db=5", {"host": "h", "db": 5}),  # the query's db wins, as in redis-py
    ("redis://h?db=1&db=2", {"host": "h", "db": 1}),  # a repeated option keeps its first value
    ("redis://[::1]:7000/0", {"host": "::1", "port": 7000, "db": 0}),
    ("REDISS://Cache.Example", {"host": "cache.example", "ssl": True}),
    (
        "redis://h?socket_timeout=0.25&socket_connect_timeout=2&client_name=lim%2520iter&max_connections=8",
        # Query values are decoded once: %2520 stays %20.
        {"host": "h", "socket_timeout": 0.25, "socket_connect_timeout": 2.0, "client_name": "lim%20iter",
         "max_connections": 8},
    ),  # fmt: skip
    (
        "rediss://h:6390?ssl_ca_certs=%2Fpki%2Fca.pem&ssl_ca_path=/pki&ssl_certfile=/pki/c.pem"
        "&ssl_keyfile=/pki/c.key&ssl_cert_reqs=NONE",
        {"host": "h", "port": 6390, "ssl": True, "ssl_ca_certs": "/pki/ca.pem", "ssl_ca_path": "/pki",
         "ssl_certfile": "/pki/c.pem", "ssl_keyfile": "/pki/c.key", "ssl_cert_reqs": "none"},
    ),  # fmt: skip
    (
        "unix://limiter:pw%25@/run/redis%20dir/redis.sock?db=4",
        {"username": "limiter", "password": "pw%", "unix_socket_path": "/run/redis dir/redis.sock", "db": 4},
    ),
    ("unix:///run/redis.sock", {"unix_socket_path": "/run/redis.sock"}),
    (
        "redis+cluster://127.0.0.1:7000,127.0.0.1:7001,[::1]",
        {"host": "127.0.0.1", "port": 7000, "cluster": True, "cluster_seeds": [("127.0.0.1", 7001), ("::1", 6379)]},
    ),
    (
        "rediss+cluster://u:p%40ss@a:7000/0?socket_timeout=2",
        {"username": "u", "password": "p@ss", "host": "a", "port": 7000, "db": 0, "socket_timeout": 2.0, "ssl": True,
         "cluster": True, "cluster_seeds": []},
    ),  # fmt: skip
    (
        "redis+sentinel://:pw@s1,s2:26380/my%20service/2?sentinel_password=sp",
        {"password": "pw", "db": 2, "sentinel_password": "sp", "sentinels": [("s1", 26379), ("s2", 26380)],
         "service_name": "my service"},
    ),  # fmt: skip
]


@pytest.mark.parametrize(("url", "expected"), PARSED, ids=[url for url, _ in PARSED])
def test_parse_url(url: str, expected: dict[str, object]) -> None:
    parsed = parse_url(url)

    assert parsed == expected
    # 2.0 == 2 and True == 1: the types must match too.
    assert {name: type(value) for name, value in parsed.items()} == {
        name: type(value) for name, value in expected.items()
    }


REJECTED = [
    (f"http://u:{PASSWORD}@h", "redis://, rediss://, unix://"),
    (f"redis:u:{PASSWORD}@h", "redis://, rediss://, unix://"),
    (f"redis+cluster://u:{PASSWORD}@h:7000,h:70x0", "port"),
    (f"redis+cluster://u:{PASSWORD}@h,,h2", "empty host"),
    (f"redis+cluster://u:{PASSWORD}@h?sentinel_password=x", "sentinel_password only applies"),
    (f"redis+sentinel://u:{PASSWORD}@s1/", "/service or /service/db"),
    (f"redis+sentinel://u:{PASSWORD}@s1/svc/0/1", "/service or /service/db"),
    (f"redis+sentinel://u:{PASSWORD}@s1/svc/x", "database number"),
    (f"redis://u:{PASSWORD}@h:99999", "port"),
    (f"redis://u:{PASSWORD}@h:63x9", "port"),
    (f"redis://u:{PASSWORD}@h/first", "database number"),
    (f"redis://u:{PASSWORD}@h?db=x", "'db'"),
    (f"redis://u:{PASSWORD}@h?socket_timeout=fast", "'socket_timeout'"),
    (f"rediss://u:{PASSWORD}@h?ssl_cert_reqs=optional", "'ssl_cert_reqs'"),
    (f"redis://u:{PASSWORD}@h?retry=1&db=2&health_check_interval=3", "health_check_interval, retry"),
    (f"unix://u:{PASSWORD}@", "socket path"),
]


@pytest.mark.parametrize(("url", "message"), REJECTED, ids=[url for url, _ in REJECTED])
def test_malformed_url_is_refused_without_repeating_it(url: str, message: str) -> None:
    with pytest.raises(ValueError, match="Redis URL") as raised:
        parse_url(url)

    assert message in str(raised.value)
    assert PASSWORD not in str(raised.value)


# Passwords holding characters a URL reserves (or that normalise to one), not percent-encoded.
UNENCODED_PASSWORDS = ["Zq7\uff03Wk9v", "Zq7\u2105Wk9v", "Zq7[top]Wk9v", "Zq7?Horse=Wk9v", "Zq7#Wk9v", "Zq7/Wk9v"]
URL_FORMS = ["redis://u:{}@h:6379/0", "rediss://:{}@h", "redis+cluster://u:{}@h1,h2", "redis+sentinel://:{}@s1/svc"]


@pytest.mark.parametrize("password", UNENCODED_PASSWORDS)
@pytest.mark.parametrize("form", URL_FORMS)
def test_a_password_with_unencoded_reserved_characters_is_refused_and_no_piece_of_it_shown(
    form: str, password: str
) -> None:
    try:
        options = parse_url(form.format(password))
    except ValueError as error:
        assert "Redis URL" in str(error)
        pieces = {password[start : start + 4] for start in range(len(password) - 3)}
        assert not [piece for piece in pieces if piece in str(error)], str(error)
    else:
        # Python 3.10 reads brackets in the user info as any other character.
        assert "[" in password and options["password"] == password
