#!/usr/bin/env bash
# Builds _vesk_core with AddressSanitizer + UBSan into build/asan-site (never touching the
# module installed in .venv) and runs the engine test suite on it (the fault suite included),
# LeakSanitizer on at exit.
# Fails when the tests fail, or when ASan, UBSan or LSan reports anything from our code
# (src/client, src/python, vesk::, _vesk_core, or the hiredis/spdlog/fmt objects it owns).
#
# Usage: tools/asan.sh [pytest options] [test paths]
#   default: the fault suite and every other engine test file under tests/, except
#   - test_bench_smoke.py: it runs the benchmarks in other processes, not the engine here;
#   - test_other_python_version_is_refused_on_import: it imports the module into other
#     interpreters, which cannot load a sanitized build (ASan must come first in a process);
#   - the tests that run the modules in child interpreters, for the same reason: the Ctrl-C
#     tests and the two-modules fork test of test_interrupt_and_fork.py (the in-process
#     fork test stays), the two-process limiter test, the example run of
#     test_vesk_typing.py and the web modules import check, the command line's tests and
#     the web demo's browser test;
#   - test_module_needs_only_glibc: a sanitized build links the sanitizers' runtime and the
#     shared C++ runtime by design.
# Reports are kept in build/asan-report/ (one file per process).
set -euo pipefail
cd "$(dirname "$0")/.."

python=.venv/bin/python
site="$PWD/build/asan-site"
reports="$PWD/build/asan-report"

echo "asan: building the sanitized module into $site"
"$python" -m pip install --quiet --no-build-isolation --no-deps --upgrade --target "$site" \
    -C build-dir=build/asan -C cmake.define.VESK_SANITIZE=ON -C cmake.build-type=Debug .

runtime_library() {
    local path
    path=$(g++ -print-file-name="$1")
    [[ "$path" == /* && -e "$path" ]] || { echo "asan: $1 not found (g++ -print-file-name)" >&2; exit 1; }
    echo "$path"
}
# The interpreter is not built with ASan, so the runtime must be loaded first. libstdc++
# comes right after it: CPython does not link it, and ASan resolves its __cxa_throw
# interceptor at start-up, so without it the first C++ exception aborts the process.
preload="$(runtime_library libasan.so) $(runtime_library libstdc++.so)"

rm -rf "$reports"
mkdir -p "$reports"

# The exclusions described above; arguments add to them. Without a test path pytest
# collects its configured testpaths (tests/).
tests=(--ignore=tests/test_bench_smoke.py --ignore=tests/test_cli.py --ignore=tests/test_web_demo_browser.py
    --deselect tests/test_module.py::test_other_python_version_is_refused_on_import
    -k "not test_ctrl_c_ and not test_exception_from_any_signal_handler and not test_threads_in_two_processes and not test_example_runs and not test_each_module_guards and not test_importing_the_web_modules and not test_module_needs_only_glibc" "$@")

set +e
# PYTHONMALLOC=malloc sends every Python allocation through malloc, so ASan sees them.
# LD_PRELOAD is dropped inside the interpreter once it is running: the redis-server
# processes the tests start are not ours to sanitize.
env LD_PRELOAD="$preload" \
    PYTHONPATH="$site" \
    PYTHONMALLOC=malloc \
    VESK_ASAN_REPORTS="$reports" \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
    LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$reports/ubsan" \
    "$python" - "${tests[@]}" <<'PY'
import os
import sys

os.environ.pop("LD_PRELOAD", None)

import _vesk_core

site = os.path.realpath(os.environ["PYTHONPATH"])
print(f"asan: _vesk_core imported from {_vesk_core.__file__}", flush=True)
if os.path.dirname(os.path.realpath(_vesk_core.__file__)) != site:
    sys.exit(f"asan: expected the sanitized module from {site}")

import pytest

status = int(pytest.main(["-p", "no:cacheprovider", *sys.argv[1:]]))
# Kept apart from the process's exit status, which LeakSanitizer replaces when it reports.
with open(os.path.join(os.environ["VESK_ASAN_REPORTS"], "pytest-status"), "w") as out:
    out.write(f"{status}\n")
sys.exit(status)
PY
set -e
status=$(cat "$reports/pytest-status" 2>/dev/null || echo "none (the process died)")

"$python" - "$reports" "$status" <<'PY'
"""Sorts the sanitizer reports into ours and the interpreter's; exits 1 if any is ours."""
import re
import sys
from pathlib import Path

reports, status = Path(sys.argv[1]), sys.argv[2]
OURS = re.compile(r"_vesk_core|vesk::|/src/client/|/src/python/|pybind11::|hiredis|redis[A-Z]\w*|spdlog|fmt::|libfmt")
ours, interpreter, suppressed = [], [], []
for path in sorted(reports.glob("*san.*")):
    text = path.read_text(errors="replace")
    for block in re.split(r"\n\s*\n", text):
        if "Suppressions used:" in block:
            suppressed.append(block.strip())
            continue
        frames = [line for line in block.splitlines() if re.match(r"\s+#\d+ ", line)]
        is_error = re.search(r"ERROR: AddressSanitizer|runtime error:|(Direct|Indirect) leak of", block)
        if not is_error:
            continue
        if "leak of" in block and not any(OURS.search(frame) for frame in frames):
            interpreter.append(block.strip())
        else:
            ours.append(f"{path.name}:\n{block.strip()}")

for block in suppressed:
    print(f"asan: LeakSanitizer, interpreter allocations suppressed by tools/lsan.supp:\n{block}\n")
for block in interpreter:
    print(f"asan: leak without a frame of ours (interpreter), not counted:\n{block}\n")
for block in ours:
    print(f"asan: REPORT FROM OUR CODE:\n{block}\n")
print(f"asan: pytest exit status {status}; reports from our code: {len(ours)}; "
      f"interpreter-only leak reports: {len(interpreter)}")
sys.exit(1 if ours or status != "0" else 0)
PY
