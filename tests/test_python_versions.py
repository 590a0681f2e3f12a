"""Every Python file of the project (the package, its tests, examples, benchmarks and tools)
compiles on the oldest Python that pyproject.toml's requires-python admits. The tests that run
on each supported version are tools/test_versions.sh's."""

from __future__ import annotations

import glob
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCE_DIRS = ("src", "tests", "examples", "bench", "tools")

COMPILE_ALL = """
import json, sys
failures = []
for path in json.load(sys.stdin):
    try:
        with open(path, encoding="utf-8") as source:
            compile(source.read(), path, "exec", dont_inherit=True)
    except SyntaxError as error:
        failures.append(f"{path}:{error.lineno}: {error.msg}")
print(json.dumps(failures))
"""


def oldest_supported() -> str:
    """The X.Y of requires-python's lower bound, the only bound it has."""
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    found = re.search(r'^requires-python = ">=(3\.\d+)"$', pyproject, re.MULTILINE)
    assert found, "requires-python must be a single lower bound, >=3.X"
    return found.group(1)


def interpreter(version: str) -> str | None:
    """An installed Python `version`: on PATH, the system's or pyenv's (as tools/setup.sh looks)."""
    home = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = [shutil.which(f"python{version}"), f"/usr/bin/python{version}",
                  *sorted(glob.glob(f"{home}/versions/{version}.*/bin/python{version}"))]  # fmt: skip
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            probe = subprocess.run([candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                   capture_output=True, text=True, timeout=30)  # fmt: skip
            if probe.returncode == 0 and probe.stdout.strip() == version:
                return candidate
    return None


def test_every_python_file_compiles_on_the_oldest_supported_python() -> None:
    version = oldest_supported()
    python = interpreter(version)
    if python is None:
        pytest.skip(f"no Python {version} installed (tools/test_versions.sh skips it too)")
    files = sorted(str(path) for folder in SOURCE_DIRS for path in (ROOT / folder).rglob("*.py"))
    assert len(files) > 100

    finished = subprocess.run([python, "-I", "-c", COMPILE_ALL], input=json.dumps(files),
                              capture_output=True, text=True, timeout=120)  # fmt: skip

    assert finished.returncode == 0, finished.stderr
    assert json.loads(finished.stdout) == []
