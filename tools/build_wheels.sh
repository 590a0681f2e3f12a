#!/usr/bin/env bash
# Builds one self-contained wheel per CPython (3.10 to 3.13 by default) into
# dist/: hiredis and OpenSSL linked statically, spdlog and fmt header-only,
# libstdc++ and libgcc linked in (VESK_STATIC_DEPS=ON), then repaired by
# auditwheel to the oldest manylinux tag the modules allow. Each version
# builds in its own environment and build directory under build/wheel/; a
# wheel whose inputs did not change since it was built is kept as it is.
# A version without an interpreter here (system or pyenv) is reported and
# skipped. Usage: tools/build_wheels.sh [X.Y ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

versions=("$@")
[[ ${#versions[@]} -eq 0 ]] && versions=(3.10 3.11 3.12 3.13)

# pkg-config tells what the static libcrypto needs; where that is zlib and
# zstd (Debian 13's), their static libraries come from zlib1g-dev and libzstd-dev.
install_apt g++ pkg-config libhiredis-dev libspdlog-dev libfmt-dev libssl-dev zlib1g-dev libzstd-dev

# What a wheel is made of besides the interpreter: the sources, the build
# files, the tool pins, this script, and the versions of the compiler and
# the libraries linked in.
common_inputs() {
    find src cmake CMakeLists.txt pyproject.toml README.md requirements-wheel.txt tools/build_wheels.sh \
        -type f -not -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum
    g++ --version | head -n 1
    dpkg-query -W libhiredis-dev libspdlog-dev libfmt-dev libssl-dev zlib1g-dev libzstd-dev
}
common_digest=$(common_inputs | sha256sum | cut -d' ' -f1)

mkdir -p dist
built=() skipped=()
for version in "${versions[@]}"; do
    tag="cp${version/./}"
    python=$(find_python "$version") || {
        echo "wheel: no CPython $version with its headers here (system or pyenv): skipped"
        skipped+=("$version")
        continue
    }
    work="build/wheel/$tag"
    env="$work/env"
    mkdir -p "$work"

    if [[ ! -x "$env/bin/python" ]] || ! cmp -s requirements-wheel.txt "$env/requirements-wheel.txt"; then
        echo "wheel: $tag: build environment from $python"
        rm -rf "$env"
        "$python" -m venv "$env"
        "$env/bin/python" -m pip install -q --disable-pip-version-check -r requirements-wheel.txt
        cp requirements-wheel.txt "$env/requirements-wheel.txt"
    fi

    digest=$(echo "$common_digest $("$env/bin/python" -VV)" | sha256sum | cut -d' ' -f1)
    previous=$(cat "$work/wheel" 2>/dev/null || true)
    if [[ -n "$previous" && -f "dist/$previous" && "$(cat "$work/inputs.sha256" 2>/dev/null)" == "$digest" ]]; then
        echo "wheel: $tag: up to date: dist/$previous"
        built+=("dist/$previous")
        continue
    fi

    echo "wheel: $tag: building with $python"
    rm -rf "$work/raw" "$work/repaired"
    # Built even where the package's Requires-Python leaves this version out
    # (said below), so that its native modules are built and checked anyway.
    PATH="$PWD/$env/bin:$PATH" "$env/bin/python" -m pip wheel -q --disable-pip-version-check \
        --no-build-isolation --no-deps --ignore-requires-python -w "$work/raw" \
        --config-settings=build-dir="$work/cmake" --config-settings=cmake.define.VESK_STATIC_DEPS=ON .
    raw=("$work"/raw/*.whl)
    [[ "${raw[0]}" == *-"$tag"-"$tag"-linux_x86_64.whl ]] || {
        echo "wheel: $tag: unexpected wheel ${raw[0]##*/} (wanted a $tag-$tag tag)" >&2
        exit 1
    }

    # auditwheel's reports are kept in the build directory; the repair takes
    # the oldest manylinux tag that the modules' glibc symbols allow.
    "$env/bin/auditwheel" show "${raw[0]}" >"$work/auditwheel-show.txt" 2>&1
    PATH="$PWD/$env/bin:$PATH" "$env/bin/auditwheel" repair -w "$work/repaired" "${raw[0]}" \
        >"$work/auditwheel-repair.txt" 2>&1 || { cat "$work/auditwheel-repair.txt" >&2; exit 1; }
    repaired=("$work"/repaired/*.whl)
    # Everything is linked in: a library copied in by the repair means a
    # shared dependency slipped into the link.
    if "$env/bin/python" -m zipfile -l "${repaired[0]}" | grep -q '\.libs/'; then
        echo "wheel: $tag: auditwheel bundled shared libraries; they should have been linked statically:" >&2
        "$env/bin/python" -m zipfile -l "${repaired[0]}" | grep '\.libs/' >&2
        exit 1
    fi

    "$env/bin/python" - "${repaired[0]}" <<'PY' || true
import platform, sys, zipfile
from email.parser import Parser
from packaging.specifiers import SpecifierSet

with zipfile.ZipFile(sys.argv[1]) as wheel:
    name = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
    requires = Parser().parsestr(wheel.read(name).decode()).get("Requires-Python", "")
if platform.python_version() not in SpecifierSet(requires):
    print(f"wheel: cp{sys.version_info[0]}{sys.version_info[1]}: NOTE: the package's Requires-Python is "
          f"'{requires}': pip will not install this wheel on Python {platform.python_version()}")
PY
    name=${repaired[0]##*/}
    rm -f dist/vesk_core-*-"$tag"-"$tag"-*.whl
    mv "${repaired[0]}" "dist/$name"
    echo "$name" > "$work/wheel"
    echo "$digest" > "$work/inputs.sha256"
    built+=("dist/$name")
done

[[ ${#built[@]} -gt 0 ]] || { echo "wheel: no wheel built" >&2; exit 1; }
echo "wheel: built:"
for wheel in "${built[@]}"; do
    printf '  %s  %s KiB\n' "$wheel" "$(( $(stat -c %s "$wheel") / 1024 ))"
done
[[ ${#skipped[@]} -eq 0 ]] || echo "wheel: skipped (no interpreter): ${skipped[*]}"
