"""The Python face of _vesk_core: names, signatures, the instance model and argument conversion."""

from __future__ import annotations

import glob
import importlib
import json
import os
import re
import subprocess
import sys
from collections.abc import Iterator

import _vesk_core
import pytest
from _vesk_core import RedisClient
from support import FakeRedis, resp
from support.values import Index

NOT_BUILT = "RedisClient.__init__() was not called on this instance"

EXPECTED_DOCS = {
    "__init__": (
        "__init__(self: _vesk_core.RedisClient, host: str = '127.0.0.1', port: typing.SupportsInt = 6379, "
        "pool_size: typing.SupportsInt = 5, timeout_ms: typing.SupportsInt = 200, "
        "log_file: str = 'vesk_debug.log', enable_console_logging: bool = False) -> None\n\n"
        "Initialize Redis Connection Pool\n"
    ),
    "ping": "ping(self: _vesk_core.RedisClient) -> str\n\nThread-safe PING\n",
    "load_script": (
        "load_script(self: _vesk_core.RedisClient, arg0: str) -> str\n\n"
        "Cache Lua script on Redis. Returns SHA1.\n"
    ),
    "eval_sha": (
        "eval_sha(self: _vesk_core.RedisClient, arg0: str, arg1: collections.abc.Sequence[str], "
        "arg2: collections.abc.Sequence[typing.SupportsInt]) -> list[int]\n\n"
        "Execute cached script by SHA1.\n"
    ),
    "eval_script": (
        "eval_script(self: _vesk_core.RedisClient, script_sha: str, script_content: str, "
        "keys: collections.abc.Sequence[str], args: collections.abc.Sequence[typing.SupportsInt], "
        "key_prefix: str = '') -> list[int]\n\n"
        "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally.\n"
    ),
}

# One call per method, with arguments that convert fine.
METHOD_CALLS = [
    ("ping", ()),
    ("load_script", ("return 1",)),
    ("eval_sha", ("0" * 40, ["k"], [1])),
    ("eval_script", ("0" * 40, "return 1", ["k"], [1])),
]


def answer_evalsha_with_seven(command: list[bytes], conn: object) -> bytes | None:
    return resp.array([resp.integer(7)]) if command[0] == b"EVALSHA" else None


@pytest.fixture
def fake(fake_redis_factory) -> FakeRedis:
    return fake_redis_factory(answer_evalsha_with_seven)


@pytest.fixture
def client(fake: FakeRedis, log_file: str) -> Iterator[RedisClient]:
    yield RedisClient(port=fake.port, pool_size=1, log_file=log_file)


def sent(fake: FakeRedis) -> list[list[bytes]]:
    return [command for _, command in fake.all_commands()]


# -- names and documentation ------------------------------------------------


def test_module_and_type_identity() -> None:
    assert _vesk_core.__doc__ == "Vesk Core: High-performance C++ Rate Limiter Engine"
    assert RedisClient.__doc__ is None
    assert RedisClient.__module__ == "_vesk_core"
    assert RedisClient.__qualname__ == "RedisClient"


def test_members_appear_in_registration_order() -> None:
    members = [name for name in RedisClient.__dict__ if name not in ("__doc__", "__module__")]
    # pybind11 gives the type its own tp_init, so "__init__" holds the first key from type
    # creation on and the bound constructor replaces that entry in place.
    assert members == ["__init__", "_pybind11_conduit_v1_", "ping", "load_script", "eval_sha", "eval_script"]


@pytest.mark.parametrize("name", EXPECTED_DOCS)
def test_rendered_docstring(name: str) -> None:
    assert getattr(RedisClient, name).__doc__ == EXPECTED_DOCS[name]


# -- instance model -----------------------------------------------------------


def test_instances_take_no_new_attributes(client: RedisClient) -> None:
    assert not hasattr(client, "__dict__")
    with pytest.raises(AttributeError):
        client.pool = 3  # type: ignore[attr-defined]


def test_python_subclass_is_a_working_client(fake: FakeRedis, log_file: str) -> None:
    class TaggedClient(RedisClient):
        def __init__(self, tag: str, **kwargs: object) -> None:
            super().__init__(**kwargs)
            self.tag = tag

    tagged = TaggedClient("edge", port=fake.port, pool_size=1, log_file=log_file)
    assert isinstance(tagged, RedisClient)
    assert tagged.tag == "edge"
    assert tagged.ping() == "PONG"
    assert tagged.eval_sha("s", ["k"], [1]) == [7]


def test_subclass_must_call_base_init(fake: FakeRedis) -> None:
    class Forgetful(RedisClient):
        def __init__(self) -> None:
            pass

    with pytest.raises(TypeError) as caught:
        Forgetful()
    assert str(caught.value) == "_vesk_core.RedisClient.__init__() must be called when overriding __init__"


def test_second_init_call_changes_nothing(redis_server, log_file: str, tmp_path) -> None:
    before = {entry["id"] for entry in redis_server.client_list()}
    built = RedisClient(port=redis_server.port, pool_size=2, log_file=log_file)
    opened = {entry["id"] for entry in redis_server.client_list()} - before
    assert len(opened) == 2

    other_log = tmp_path / "second.log"
    assert built.__init__(port=redis_server.port, pool_size=3, log_file=str(other_log)) is None

    assert {entry["id"] for entry in redis_server.client_list()} - before == opened
    assert not other_log.exists()
    assert built.ping() == "PONG"


def test_reimport_gives_the_same_module(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delitem(sys.modules, "_vesk_core")
    again = importlib.import_module("_vesk_core")
    assert again is _vesk_core
    assert again.RedisClient is RedisClient


@pytest.mark.parametrize(("method", "args"), METHOD_CALLS, ids=[name for name, _ in METHOD_CALLS])
def test_methods_refuse_an_instance_whose_init_never_ran(method: str, args: tuple) -> None:
    with pytest.raises(TypeError) as caught:
        getattr(RedisClient, method)(RedisClient.__new__(RedisClient), *args)
    assert str(caught.value) == NOT_BUILT


@pytest.mark.parametrize(("method", "args"), METHOD_CALLS, ids=[name for name, _ in METHOD_CALLS])
def test_methods_refuse_none_as_self(method: str, args: tuple) -> None:
    # The wording differs by method (eval_script's named arguments make pybind11 reject None
    # itself); what matters is a TypeError instead of a null dereference.
    with pytest.raises(TypeError):
        getattr(RedisClient, method)(None, *args)


# -- interpreter version guard --------------------------------------------------

LOAD_EXTENSION = """
import importlib.machinery, importlib.util, json, os, sys
path = sys.argv[1]
# Lazy binding: a symbol missing from this interpreter must not fail the dlopen itself.
sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)
loader = importlib.machinery.ExtensionFileLoader("_vesk_core", path)
spec = importlib.util.spec_from_file_location("_vesk_core", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(json.dumps({"error": str(error), "version": sys.version}))
else:
    print(json.dumps({"error": None, "version": sys.version}))
"""


def other_interpreters() -> list:
    patterns = [os.path.expanduser("~/.pyenv/versions/3.1[0-2]*/bin/python3.*"), "/usr/bin/python3.1[0-2]"]
    found = sorted(
        {
            path
            for pattern in patterns
            for path in glob.glob(pattern)
            if re.search(r"/python3\.1[0-2]$", path) and os.access(path, os.X_OK)
        }
    )
    if not found:
        return [pytest.param(None, marks=pytest.mark.skip(reason="no Python 3.10-3.12 interpreter installed"))]
    return [pytest.param(path, id=path) for path in found]


@pytest.mark.parametrize("interpreter", other_interpreters())
def test_other_python_version_is_refused_on_import(interpreter: str, tmp_path) -> None:
    finished = subprocess.run(
        [interpreter, "-I", "-c", LOAD_EXTENSION, _vesk_core.__file__],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=tmp_path,
    )
    assert finished.returncode == 0, finished.stderr
    outcome = json.loads(finished.stdout)
    assert outcome["error"] == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {outcome['version']}."
    )


# -- argument conversion of the methods -----------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: c.load_script(script_content="return 1"), id="load_script keyword"),
        pytest.param(lambda c: c.load_script(arg0="return 1"), id="load_script arg0 keyword"),
        pytest.param(lambda c: c.eval_sha(sha="s", keys=[], args=[]), id="eval_sha keywords"),
        pytest.param(lambda c: c.eval_sha("s", "key", []), id="keys as bare str"),
        pytest.param(lambda c: c.eval_sha("s", b"key", []), id="keys as bare bytes"),
        pytest.param(lambda c: c.eval_sha("s", [1], []), id="int key"),
        pytest.param(lambda c: c.eval_sha("s", [], [1.0]), id="float arg"),
        pytest.param(lambda c: c.eval_sha("s", [], ["1"]), id="str arg"),
        pytest.param(lambda c: c.eval_sha("s", [], [2**63]), id="arg above int64"),
        pytest.param(lambda c: c.eval_sha("s", [], [-(2**63) - 1]), id="arg below int64"),
        pytest.param(lambda c: c.eval_script("s", "return 1", "key", []), id="eval_script keys as str"),
    ],
)
def test_unconvertible_call_is_refused_before_sending(call, client: RedisClient, fake: FakeRedis) -> None:
    with pytest.raises(TypeError):
        call(client)
    assert client.ping() == "PONG"
    assert sent(fake) == [[b"PING"]]


@pytest.mark.parametrize(
    ("keys", "args", "argv_tail"),
    [
        (["a", b"b"], [], [b"2", b"a", b"b"]),
        (("a", "b"), (), [b"2", b"a", b"b"]),
        ({"only"}, {5}, [b"1", b"only", b"5"]),
        ((key for key in ["g1", "g2"]), (arg for arg in [3]), [b"2", b"g1", b"g2", b"3"]),
        ([], [True, False], [b"0", b"1", b"0"]),
        ([], [Index(42), Index(-7)], [b"0", b"42", b"-7"]),
        ([], [2**63 - 1, -(2**63)], [b"0", b"9223372036854775807", b"-9223372036854775808"]),
        (["\u00e9"], [], [b"1", "\u00e9".encode()]),
    ],
    ids=["list", "tuple", "set", "generator", "bool", "__index__", "int64 bounds", "utf-8 key"],
)
def test_accepted_keys_and_args_reach_the_server(
    keys, args, argv_tail: list[bytes], client: RedisClient, fake: FakeRedis
) -> None:
    assert client.eval_sha("sha1", keys, args) == [7]
    assert sent(fake) == [[b"EVALSHA", b"sha1", *argv_tail]]


def test_generator_arguments_are_consumed(client: RedisClient) -> None:
    keys = (key for key in ["a", "b"])
    args = (arg for arg in [1, 2])
    client.eval_sha("s", keys, args)
    assert list(keys) == [] and list(args) == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: c.eval_sha("s", ["k"], [1]), id="eval_sha"),
        pytest.param(lambda c: c.eval_script("s", "return 1", ["k"], [1]), id="eval_script"),
    ],
)
def test_every_result_is_a_new_list(call, client: RedisClient) -> None:
    first, second = call(client), call(client)
    assert type(first) is list
    assert first == second == [7]
    assert first is not second
    first.append(0)
    assert call(client) == [7]
