#!/usr/bin/env bash
# Installs what the project needs and builds the module into .venv.
# Idempotent: a second run only checks, and rebuilds the module only when
# its sources changed.
# Usage: tools/setup.sh [--bench] [--docs] [--python X.Y]
#   --docs         also the documentation site's tools (requirements-docs.txt)
#   --python X.Y   set up .venv-X.Y instead, on Python X.Y (3.10-3.12: the machine's or
#                  pyenv's), with requirements-versions.txt: what the tests that run on every
#                  supported version need. Exits with 3 when no such interpreter is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=
docs=
version=3.13
while (($#)); do
    case "$1" in
        --bench) bench=1 ;;
        --docs) docs=1 ;;
        --python) version="${2:?--python needs a version, e.g. 3.10}"; shift ;;
        *) echo "usage: tools/setup.sh [--bench] [--docs] [--python X.Y]" >&2; exit 2 ;;
    esac
    shift
done
if [[ "$version" == 3.13 ]]; then
    venv=.venv
    requirements=(requirements-dev.txt)
    [[ -n "$bench" ]] && requirements+=(requirements-bench.txt)
    [[ -n "$docs" ]] && requirements+=(requirements-docs.txt)
else
    venv=".venv-$version"
    requirements=(requirements-versions.txt)
fi

# g++ brings gcc, which builds the benchmark's latency proxy; redis-tools' redis-cli forms
# the test and benchmark clusters; chromium and chromium-driver run the web demo's browser
# test (headless, loopback only).
apt_packages=(g++ pkg-config libhiredis-dev libspdlog-dev libfmt-dev libssl-dev redis-server redis-tools libgtest-dev
    openssl chromium chromium-driver)

source tools/lib.sh

# True when interpreter $1 is Python $version.
is_wanted_python() {
    "$1" -c 'import sys; sys.exit(".".join(map(str, sys.version_info[:2])) != sys.argv[1])' "$version" 2>/dev/null
}

find_python() {
    local candidate
    for candidate in "${PYTHON:-}" "python$version" "/usr/bin/python$version" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        [[ -n "$candidate" ]] && is_wanted_python "$candidate" && { command -v "$candidate"; return 0; }
    done
    return 1
}

install_apt "${apt_packages[@]}"

# Headers to build against, and ensurepip to make the venv with.
can_build_with() {
    "$1" -c 'import ensurepip, os, sysconfig, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null
}

if [[ ! -x "$venv/bin/python" ]] || ! is_wanted_python "$venv/bin/python"; then
    if [[ "$version" == 3.13 ]]; then
        python=$(find_python) || {
            install_apt python3.13 python3.13-venv python3.13-dev
            python=$(find_python)
        }
        if ! can_build_with "$python" && [[ "$python" == /usr/bin/* ]]; then
            install_apt python3.13-venv python3.13-dev
        fi
    else
        python=$(find_python) && can_build_with "$python" || {
            echo "setup: no Python $version with its headers and venv (looked on PATH, in /usr/bin and pyenv)" >&2
            exit 3
        }
    fi
    echo "setup: creating $venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi

for file in "${requirements[@]}"; do
    stamp="$venv/.$(basename "$file").sha256"
    digest=$(sha256sum "$file" | cut -d' ' -f1)
    if [[ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]]; then
        "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$file"
        echo "$digest" > "$stamp"
    fi
done

# Rebuild the module only when what it is built from changed. Each version builds in its
# own build/<wheel tag> directory, so switching versions does not start a build over.
module_digest=$(find src cmake CMakeLists.txt pyproject.toml -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [[ "$(cat "$venv/.module.sha256" 2>/dev/null)" != "$module_digest" ]]; then
    echo "setup: building _vesk_core for Python $version"
    PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps .
    echo "$module_digest" > "$venv/.module.sha256"
fi
