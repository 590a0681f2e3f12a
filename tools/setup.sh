#!/usr/bin/env bash
# Installs what the project needs and builds the module into .venv.
# Idempotent: a second run only checks, and rebuilds the module only when
# its sources changed. Usage: tools/setup.sh [--bench]
set -euo pipefail
cd "$(dirname "$0")/.."

# g++ brings gcc, which builds the benchmark's latency proxy; redis-tools' redis-cli forms
# the test and benchmark clusters; chromium and chromium-driver run the web demo's browser
# test (headless, loopback only).
apt_packages=(g++ pkg-config libhiredis-dev libspdlog-dev libfmt-dev libssl-dev redis-server redis-tools libgtest-dev
    openssl chromium chromium-driver)

source tools/lib.sh

is_python313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }

find_python313() {
    local candidate
    for candidate in "${PYTHON:-}" python3.13 /usr/bin/python3.13 \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        [[ -n "$candidate" ]] && is_python313 "$candidate" && { command -v "$candidate"; return 0; }
    done
    return 1
}

install_apt "${apt_packages[@]}"

# Headers to build against, and ensurepip to make the venv with.
can_build_with() {
    "$1" -c 'import ensurepip, os, sysconfig, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null
}

if [[ ! -x .venv/bin/python ]] || ! is_python313 .venv/bin/python; then
    python=$(find_python313) || {
        install_apt python3.13 python3.13-venv python3.13-dev
        python=$(find_python313)
    }
    if ! can_build_with "$python" && [[ "$python" == /usr/bin/* ]]; then
        install_apt python3.13-venv python3.13-dev
    fi
    echo "setup: creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
fi

requirements=(requirements-dev.txt)
[[ "${1:-}" == "--bench" ]] && requirements+=(requirements-bench.txt)
for file in "${requirements[@]}"; do
    stamp=".venv/.$(basename "$file").sha256"
    digest=$(sha256sum "$file" | cut -d' ' -f1)
    if [[ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]]; then
        .venv/bin/python -m pip install -q --disable-pip-version-check -r "$file"
        echo "$digest" > "$stamp"
    fi
done

# Rebuild the module only when what it is built from changed.
module_digest=$(find src cmake CMakeLists.txt pyproject.toml -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [[ "$(cat .venv/.module.sha256 2>/dev/null)" != "$module_digest" ]]; then
    echo "setup: building _vesk_core"
    PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps .
    echo "$module_digest" > .venv/.module.sha256
fi
