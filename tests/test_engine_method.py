"""vesk._native.engine_method: a method whose common case runs natively must bind its
arguments exactly as the function it decorates would, and leave every other case to that
function (vesk.asyncio.Client.run is made this way)."""

from __future__ import annotations

import asyncio
import inspect
from typing import Any

import pytest

from vesk import _native

ENGINE = "the running loop's engine"


def entry(engine: object, owner: object, *parameters: object) -> tuple[object, ...]:
    return ("native", engine, *parameters)


class Owner:
    """Every kind of parameter a method may have: positional-only, either, keyword-only."""

    def __init__(self) -> None:
        self.engines: dict[asyncio.AbstractEventLoop, object] = {}

    @_native.engine_method(entry, "engines")
    def method(self, a: object, b: object = "b0", /, c: object = "c0", *, d: object, e: object = "e0") -> object:
        """The method's own words."""
        return ("function", a, b, c, d, e)


def bound_by_python(args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[object, ...]:
    """The parameters as Python binds them for the function (TypeError where it would not)."""
    bound = inspect.signature(Owner.method.__wrapped__).bind(Owner(), *args, **kwargs)
    bound.apply_defaults()
    return tuple(bound.arguments.values())[1:]


CALL_SHAPES = [
    pytest.param((1,), {"d": 4}, id="defaults"),
    pytest.param((1, 2, 3), {"d": 4, "e": 5}, id="everything"),
    pytest.param((1,), {"c": 3, "d": 4}, id="either-kind by keyword"),
    pytest.param((1, 2), {"e": 5, "d": 4}, id="keywords in any order"),
    pytest.param((1,), {}, id="missing keyword-only"),
    pytest.param((), {"d": 4}, id="missing positional"),
    pytest.param((1, 2, 3, 4), {"d": 4}, id="too many positional"),
    pytest.param((1,), {"b": 2, "d": 4}, id="positional-only by keyword"),
    pytest.param((1, 2, 3), {"c": 3, "d": 4}, id="given twice"),
    pytest.param((1,), {"d": 4, "f": 6}, id="unknown keyword"),
]


@pytest.mark.parametrize(("args", "kwargs"), CALL_SHAPES)
def test_arguments_bind_as_the_function_binds_them(args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    async def both() -> tuple[object, object]:
        owner = Owner()
        owner.engines[asyncio.get_running_loop()] = ENGINE
        return _outcome(lambda: owner.method(*args, **kwargs)), _outcome(lambda: Owner.method(owner, *args, **kwargs))

    try:
        expected: object = ("native", ENGINE, *bound_by_python(args, kwargs))
    except TypeError:
        expected = _outcome(lambda: Owner.method.__wrapped__(Owner(), *args, **kwargs))
    assert asyncio.run(both()) == (expected, expected)


def _outcome(call: Any) -> object:
    try:
        return call()
    except TypeError as error:
        return ("TypeError", str(error))


def test_the_function_runs_wherever_there_is_no_engine_to_use() -> None:
    owner = Owner()
    assert owner.method(1, d=4) == ("function", 1, "b0", "c0", 4, "e0"), "no running loop"

    async def in_a_loop() -> list[object]:
        other_loop = asyncio.new_event_loop()
        try:
            owner.engines[other_loop] = ENGINE
            no_engine_here = owner.method(1, d=4)
        finally:
            other_loop.close()
        del owner.engines
        no_engines_attribute = owner.method(1, d=4)
        owner.engines = "not a dict"  # type: ignore[assignment]
        return [no_engine_here, no_engines_attribute, owner.method(1, d=4)]

    assert asyncio.run(in_a_loop()) == [("function", 1, "b0", "c0", 4, "e0")] * 3


def test_it_shows_the_function_it_decorates() -> None:
    plain = Owner.method.__wrapped__
    assert isinstance(Owner.__dict__["method"], _native.EngineMethod)
    assert (Owner.method.__doc__, Owner.method.__name__, Owner.method.__qualname__, Owner.method.__module__) == (
        plain.__doc__, plain.__name__, plain.__qualname__, plain.__module__)
    assert inspect.signature(Owner().method) == inspect.signature(plain.__get__(Owner()))
    assert inspect.isroutine(Owner.method)


def test_an_error_of_the_engine_lookup_propagates() -> None:
    async def lookup() -> object:
        owner = Owner()
        # A key of the same hash that fails to compare: the dict lookup raises.
        owner.engines = {_SameHash(asyncio.get_running_loop()): ENGINE}  # type: ignore[dict-item]
        return owner.method(1, d=4)

    with pytest.raises(RuntimeError, match="compared"):
        asyncio.run(lookup())


class _SameHash:
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._hash = hash(loop)

    def __hash__(self) -> int:
        return self._hash

    def __eq__(self, other: object) -> bool:
        raise RuntimeError("compared")


@pytest.mark.parametrize("signature", ["*args", "**kwargs"])
def test_functions_it_cannot_bind_for_are_refused(signature: str) -> None:
    namespace: dict[str, Any] = {}
    exec(f"def method(self, {signature}): pass", namespace)
    with pytest.raises(TypeError, match=r"\*args or \*\*kwargs"):
        _native.engine_method(entry, "engines")(namespace["method"])
