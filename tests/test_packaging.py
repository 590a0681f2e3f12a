"""How the modules are built and packaged: the wheel's tag, what the modules need at run time,
and the configuration's message when the libraries to build against are missing."""

from __future__ import annotations

import importlib.metadata
import os
import shutil
import subprocess
import sys
from pathlib import Path

import _vesk_core
import pytest
import vesk._native

ROOT = Path(__file__).resolve().parent.parent
MODULES = [pytest.param(_vesk_core.__file__, id="_vesk_core"), pytest.param(vesk._native.__file__, id="vesk._native")]
# glibc's own libraries: every Linux system with a glibc has them.
BASELINE = {
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2", "libgcc_s.so.1"
}


def tool(name: str) -> str:
    """A build tool from the environment's bin directory, else from PATH."""
    path = shutil.which(name, path=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    if path is None:
        pytest.fail(f"{name} not found")
    return path


def dynamic_section(module: str, kind: str) -> list[str]:
    """The module's DT_NEEDED (kind "NEEDED") entries, read by readelf."""
    lines = subprocess.run([tool("readelf"), "-d", module], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in lines.splitlines() if f"({kind})" in line]


def test_wheel_is_tagged_for_this_interpreter() -> None:
    wheel = importlib.metadata.distribution("vesk-core").read_text("WHEEL") or ""
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert tags and all(tag.startswith(f"{python}-{python}-") for tag in tags), tags


@pytest.mark.parametrize("module", MODULES)
def test_module_needs_only_the_manylinux_baseline(module: str) -> None:
    # hiredis, spdlog, fmt, OpenSSL and the C++ runtime are linked in, and libpython is
    # never linked: the interpreter that loads the module provides it.
    assert set(dynamic_section(module, "NEEDED")) <= BASELINE


@pytest.mark.parametrize("module", MODULES)
def test_module_exports_only_its_init_function(module: str) -> None:
    # The static libraries' symbols stay inside: another copy of hiredis or libstdc++ in
    # the process never binds to ours, nor ours to it.
    listing = subprocess.run(
        [tool("nm"), "-D", "--defined-only", module], capture_output=True, text=True, check=True
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == {"PyInit_" + Path(module).name.split(".", 1)[0]}


# Every find confined to an empty directory: nothing to build against is found.
FIND_NOTHING = [
    "-DCMAKE_FIND_ROOT_PATH={empty}",
    "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
    "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
    "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
]


@pytest.mark.parametrize(
    ("environment", "defines", "expected"),
    [
        pytest.param(
            {}, FIND_NOTHING,
            [
                "not found: hiredis 0.14 or newer, OpenSSL 3, fmt, spdlog.",
                "Debian, Ubuntu: apt-get install libhiredis-dev libspdlog-dev libfmt-dev libssl-dev",
                "Fedora: dnf install hiredis-devel spdlog-devel fmt-devel openssl-devel",
            ],
            id="no libraries",
        ),
        pytest.param(
            {"CXX": "/nonexistent/c++"}, [],
            ["needs a C++17 compiler; none was found.", "Debian, Ubuntu: apt-get install g++",
             "Fedora: dnf install gcc-c++"],
            id="no compiler",
        ),
    ],
)  # fmt: skip
def test_configuration_names_the_packages_to_install(
    environment: dict[str, str], defines: list[str], expected: list[str], tmp_path: Path
) -> None:
    empty = tmp_path / "empty"
    empty.mkdir()
    configure = subprocess.run(
        [tool("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}", *(define.format(empty=empty) for define in defines)],
        env={**os.environ, **environment},
        capture_output=True,
        text=True,
        timeout=120,
    )  # fmt: skip
    assert configure.returncode != 0
    message = " ".join(configure.stderr.split())
    assert message.count("CMake Error") == 1, message
    for line in expected:
        assert line in message, message
