"""The installed type stub describes the module that is actually built.

pybind11 functions carry no introspectable signature, only the rendered one
on the first line of their __doc__, so the stub is checked against that text:
each stub method, rendered the way pybind11 renders it, must equal it, and
its docstring must equal the rest of __doc__.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import _vesk_core

STUB = Path(_vesk_core.__file__).parent / "_vesk_core.pyi"


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_methods() -> dict[str, ast.FunctionDef]:
    (stub_class,) = [node for node in stub_tree().body if isinstance(node, ast.ClassDef)]
    assert stub_class.name == "RedisClient"
    return {node.name: node for node in stub_class.body if isinstance(node, ast.FunctionDef)}


def rendered_signature(method: ast.FunctionDef) -> str:
    """The stub method's signature as pybind11 writes it on the first line of __doc__."""
    parameters = method.args.posonlyargs + method.args.args
    defaults = [None] * (len(parameters) - len(method.args.defaults)) + method.args.defaults
    rendered = []
    for parameter, default in zip(parameters, defaults, strict=True):
        if parameter.arg == "self":
            rendered.append("self: _vesk_core.RedisClient")
            continue
        text = f"{parameter.arg}: {ast.unparse(parameter.annotation)}"
        if default is not None:
            text += f" = {ast.literal_eval(default)!r}"
        rendered.append(text)
    return f"{method.name}({', '.join(rendered)}) -> {ast.unparse(method.returns)}"


def test_stub_covers_exactly_the_bound_methods() -> None:
    bound = {name for name in vars(_vesk_core.RedisClient) if not name.startswith("_") or name == "__init__"}
    assert set(stub_methods()) == bound
    assert ast.get_docstring(stub_tree()) == _vesk_core.__doc__


@pytest.mark.parametrize("name", ["__init__", "ping", "load_script", "eval_sha", "eval_script"])
def test_stub_method_matches_the_rendered_signature_and_docstring(name: str) -> None:
    method = stub_methods()[name]
    signature, blank, *docstring = getattr(_vesk_core.RedisClient, name).__doc__.splitlines()

    assert rendered_signature(method) == signature
    assert blank == ""
    assert ast.get_docstring(method) == "\n".join(docstring)
