#!/usr/bin/env bash
# Runs the tests whose outcome may depend on the Python release on every supported release
# besides the development one (3.13 runs the whole suite): the limiter's model, property and
# behaviour tests and the clients' tests, each version in its own .venv-X.Y (made and kept
# up to date by tools/setup.sh --python X.Y). A version that is not installed is reported
# and skipped; any other failure fails the run, after every version had its turn.
# Usage: tools/test_versions.sh [pytest args]   (VESK_PYTHONS="3.10 3.12" picks versions)
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a versions <<< "${VESK_PYTHONS:-3.10 3.11 3.12}"
tests=(
    tests/test_limiter.py tests/test_limiter_*.py tests/test_block_cache.py
    tests/test_vesk_client.py tests/test_vesk_asyncio.py tests/test_vesk_asyncio_calls.py tests/test_engine_method.py
    tests/test_vesk_url.py
    tests/test_vesk_servers.py
    tests/test_cli.py
)

failed=()
for version in "${versions[@]}"; do
    echo "test-versions: Python $version"
    status=0
    tools/setup.sh --python "$version" || status=$?
    if ((status == 3)); then
        echo "test-versions: Python $version is not installed: skipped"
        continue
    fi
    if ((status != 0)); then
        failed+=("$version (setup)")
        continue
    fi
    ".venv-$version/bin/python" -m pytest -q "${tests[@]}" "$@" || failed+=("$version")
done

if ((${#failed[@]})); then
    echo "test-versions: failed on Python ${failed[*]}" >&2
    exit 1
fi
