"""Checks a wheel's native modules with nothing but this interpreter and the wheel's own files.

Each module's shared libraries, as ldd resolves them on this system, must be glibc's own
(none missing, libpython not among them), and each module must load: `_vesk_core` as it is,
`vesk._native` beside the package's `errors` module without the package's `__init__`, so
that the check holds apart from the Python code. One line per module; exit status 1 when a
check fails. Standard library only: it runs in clean roots too.

Usage: python -I tools/wheel_check.py WHEEL
"""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import tempfile
import types
import zipfile

# glibc's own libraries, gcc's runtime (both in every manylinux baseline), and the kernel's
# vDSO that ldd lists too.
BASELINE = {
    "linux-vdso.so.1", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "ld-linux-x86-64.so.2", "libgcc_s.so.1",
}  # fmt: skip


def needed_libraries(module: str) -> dict[str, str]:
    """ldd's answer for `module`: library name -> where it resolves ("not found" when nowhere)."""
    listing = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    libraries = {}
    for line in listing.splitlines():
        name, _, place = line.strip().partition(" => ")
        libraries[os.path.basename(name.split(" (")[0])] = place.split(" (")[0] or name.split(" (")[0]
    return libraries


def check_links(module: str) -> list[str]:
    """The problems in `module`'s shared libraries; empty when there are none."""
    problems = []
    for name, place in needed_libraries(module).items():
        if place == "not found":
            problems.append(f"{name} not found")
        elif name not in BASELINE:
            problems.append(f"needs {name} ({place}), which is not glibc's")
    return problems


def load(name: str, root: str) -> types.ModuleType:
    if name.startswith("vesk."):
        # A bare package: its submodules load from the wheel, its __init__ never runs.
        package = types.ModuleType("vesk")
        package.__path__ = [os.path.join(root, "vesk")]
        sys.modules["vesk"] = package
    return importlib.import_module(name)


def main(wheel: str) -> int:
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    if f"-{python}-{python}-" not in os.path.basename(wheel):
        print(f"FAILED {os.path.basename(wheel)}: not a wheel for this interpreter ({python})")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(root)
        sys.path.insert(0, root)
        modules = sorted(
            os.path.relpath(os.path.join(directory, file), root)
            for directory, _, files in os.walk(root)
            for file in files
            if file.endswith(".so")
        )
        if not modules:
            print(f"FAILED {os.path.basename(wheel)}: no native module in it")
            return 1
        for path in modules:
            name = path.split(".", 1)[0].replace(os.sep, ".")
            problems = check_links(os.path.join(root, path))
            tls = ""
            try:
                module = load(name, root)
                tls = f", HAS_TLS={module.HAS_TLS}" if hasattr(module, "HAS_TLS") else ""
            except Exception as error:  # noqa: BLE001 - any failure to load is the finding
                problems.append(f"does not load: {type(error).__name__}: {error}")
            libraries = " ".join(sorted(needed_libraries(os.path.join(root, path))))
            if problems:
                failures += 1
                print(f"FAILED {name}: " + "; ".join(problems))
            else:
                print(f"ok {name}: loads on Python {sys.version.split()[0]}{tls}; ldd: {libraries}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
