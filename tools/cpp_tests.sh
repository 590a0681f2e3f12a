#!/usr/bin/env bash
# Builds the client core with its GoogleTest suite (no Python) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/cpp-tests
PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B "$build" -G Ninja -DVESK_BUILD_MODULE=OFF -DVESK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" >/dev/null
ctest --test-dir "$build" --output-on-failure
