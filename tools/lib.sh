# shellcheck shell=bash
# Shell helpers shared by the tools' scripts; sourced, never run.

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
    done
}

# Installs the Debian packages that are not installed yet.
install_apt() {
    local missing
    missing=$(missing_packages "$@")
    [[ -z "$missing" ]] && return 0
    # shellcheck disable=SC2086 # one package a word
    echo "setup: installing" $missing
    as_root apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq $missing >/dev/null
}

# Prints the path of a CPython X.Y that can build extensions (headers and
# ensurepip present): the system's, else pyenv's. Fails when there is none.
find_python() {
    local version=$1 candidate
    for candidate in "/usr/bin/python$version" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        [[ -x "$candidate" ]] || continue
        "$candidate" - "$version" <<'PY' 2>/dev/null && { echo "$candidate"; return 0; }
import ensurepip, os, sys, sysconfig
wanted = tuple(int(part) for part in sys.argv[1].split("."))
headers = os.path.join(sysconfig.get_paths()["include"], "Python.h")
sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != wanted or not os.path.exists(headers))
PY
    done
    return 1
}
