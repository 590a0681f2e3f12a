#!/usr/bin/env bash
# Proves the wheels in dist/ (or those given):
#  1. each wheel with this machine's interpreter of its version: its native modules
#     (tools/wheel_check.py: ldd lists glibc's libraries only, and each module loads), then,
#     installed into a fresh venv, the smoke test below;
#  2. on systems with none of the build or run-time libraries: in a clean Debian 12 (bookworm, Python 3.11) and Debian 13 (trixie, Python 3.13) root,
#     made by debootstrap --variant=minbase with python3 and python3-venv only, once, and kept
#     under $VESK_ROOTS (default /var/cache/vesk-roots): the wheel for the root's Python gets
#     the same native check there, is installed by `pip install --no-index` into a fresh venv
#     (so it must need no other wheel), and runs tools/wheel_smoke.py against a redis-server
#     on the host's loopback (plain and TLS ports; the CA is made here).
# A wheel whose Requires-Python leaves the root's Python out is reported as skipped. Each root
# runs in a mount namespace of its own, so its /proc and /dev mounts end with it.
# Needs root (debootstrap, chroot, mount). Ends with "smoke: N passed, N failed, N skipped".
# Usage: tools/wheel_smoke.sh [WHEEL ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

[[ $(id -u) -eq 0 ]] || { echo "smoke: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
install_apt debootstrap redis-server redis-tools openssl

wheels=("$@")
[[ ${#wheels[@]} -gt 0 ]] || wheels=(dist/*.whl)
[[ -f "${wheels[0]}" ]] || { echo "smoke: no wheel in dist/: run ./dev wheel first" >&2; exit 1; }

roots=${VESK_ROOTS:-/var/cache/vesk-roots}
suites=(bookworm trixie)
root_packages=python3,python3-venv
stage_in_root=/tmp/vesk-smoke

work=$(mktemp -d)
results="$work/results"
touch "$results"
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    local suite
    for suite in "${suites[@]}"; do rm -rf "${roots:?}/$suite$stage_in_root"; done
    rm -rf "$work"
}
trap cleanup EXIT

# Prints a result line and keeps it for the count.
report() { echo "$*" | tee -a "$results"; }

# Runs a checker whose lines are results; an exit status other than 0 with no FAILED line
# of its own (a crash) is reported too.
run_reported() {
    local label=$1 status before
    shift
    before=$(grep -c '^FAILED ' "$results" || true)
    set +e
    "$@" | tee -a "$results"
    status=${PIPESTATUS[0]}
    set -e
    if [[ $status -ne 0 && $(grep -c '^FAILED ' "$results" || true) -eq $before ]]; then
        report "FAILED $label: exit status $status"
    fi
}

# The Debian mirror apt uses here, unless VESK_DEBIAN_MIRROR names one.
debian_mirror() {
    if [[ -n "${VESK_DEBIAN_MIRROR:-}" ]]; then echo "$VESK_DEBIAN_MIRROR"; return; fi
    local uri
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -v '^[[:space:]]*#' | grep -oE 'https?://[^[:space:]]+/debian/?([[:space:]]|$)' | head -n 1 | tr -d '[:space:]')
    [[ -n "$uri" ]] || { echo "smoke: no Debian mirror in apt's sources; set VESK_DEBIAN_MIRROR" >&2; exit 1; }
    echo "$uri"
}

# Makes the root for `suite` unless a complete one of the same recipe is there.
ensure_root() {
    local suite=$1 dir="$roots/$1" recipe="debootstrap --variant=minbase --include=$root_packages $1"
    [[ "$(cat "$dir/.vesk-root" 2>/dev/null)" == "$recipe" ]] && return 0
    if grep -qF " $dir" /proc/self/mounts; then
        echo "smoke: something is mounted under $dir; not replacing it" >&2
        exit 1
    fi
    local started=$SECONDS mirror
    mirror=$(debian_mirror)
    echo "smoke: making the $suite root in $dir (once)"
    mkdir -p "$roots"
    rm -rf "$dir" "$dir.partial"
    if ! debootstrap --variant=minbase --include="$root_packages" "$suite" "$dir.partial" "$mirror" \
        >"$roots/$suite.log" 2>&1; then
        tail -n 20 "$roots/$suite.log" >&2
        echo "smoke: debootstrap of $suite failed (log: $roots/$suite.log)" >&2
        exit 1
    fi
    echo "$recipe" >"$dir.partial/.vesk-root"
    mv "$dir.partial" "$dir"
    echo "smoke: $suite root made in $((SECONDS - started)) s"
}

# Runs a command in the root `dir` with a clean environment, /proc and /dev mounted in a
# mount namespace of its own.
in_root() {
    local dir=$1
    shift
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private -- /bin/bash -c '
        set -e
        root=$1
        shift
        trap "umount \"$root/dev\" \"$root/proc\" 2>/dev/null || true" EXIT
        mount -t proc proc "$root/proc"
        mount --bind /dev "$root/dev"
        chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
            PYTHONDONTWRITEBYTECODE=1 "$@"
    ' in-root "$dir" "$@"
}

# Two free loopback ports, held together while chosen so that they differ.
free_ports() {
    python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))'
}

# A redis-server on the host's loopback with a plain and a TLS port, its certificates from
# the test suite's PKI maker.
start_server() {
    python3 - "$work/pki" <<'PY'
import importlib.util, sys
spec = importlib.util.spec_from_file_location("vesk_test_pki", "tests/support/tls.py")
pki = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = pki
spec.loader.exec_module(pki)
pki.make_test_pki(sys.argv[1])
PY
    read -r port tls_port < <(free_ports)
    redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --dir "$work" \
        --tls-port "$tls_port" --tls-cert-file "$work/pki/server.crt" --tls-key-file "$work/pki/server.key" \
        --tls-ca-cert-file "$work/pki/ca.crt" --tls-auth-clients no >"$work/redis.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 50); do
        [[ "$(redis-cli -p "$port" ping 2>/dev/null)" == PONG ]] && return 0
        sleep 0.1
    done
    cat "$work/redis.log" >&2
    echo "smoke: redis-server did not start" >&2
    exit 1
}

# Checks `wheel`'s native modules with `python`, installs the wheel into a fresh venv made
# by it (pip --no-index: no other wheel may be needed) and runs the smoke test there. The
# paths are as seen where it runs; the rest of the arguments are the command prefix that
# runs a command there (none on this machine, in_root DIR in a root).
check_wheel() {
    local label=$1 python=$2 wheel=$3 tools=$4 ca=$5 venv=$6
    shift 6
    local run=("$@")
    run_reported "$label: native check" "${run[@]}" "$python" -I "$tools/wheel_check.py" "$wheel"
    if ! "${run[@]}" "$python" -m venv "$venv"; then
        report "FAILED $label: $python -m venv"
        return 0
    fi
    if "${run[@]}" "$venv/bin/python" -m pip install -q --no-index --no-cache-dir --disable-pip-version-check \
        "$wheel" >"$work/pip.txt" 2>&1; then
        report "ok $label: pip install --no-index $(basename "$wheel") (no other wheel needed)"
        run_reported "$label: smoke test" "${run[@]}" "$venv/bin/python" "$tools/wheel_smoke.py" \
            --port "$port" --tls-port "$tls_port" --ca "$ca"
    elif grep -q "requires a different Python" "$work/pip.txt"; then
        report "SKIPPED $label: the smoke test: $(grep -o "requires a different Python.*" "$work/pip.txt")"
    else
        cat "$work/pip.txt"
        report "FAILED $label: pip install --no-index $(basename "$wheel")"
    fi
}

check_on_host() {
    local wheel=$1 tag version python
    tag=$(basename "$wheel" | cut -d- -f3)
    version="${tag:2:1}.${tag:3}"
    if ! python=$(find_python "$version"); then
        report "SKIPPED $(basename "$wheel"): no Python $version on this machine"
        return 0
    fi
    echo "== $(basename "$wheel") on this machine ($python)"
    check_wheel "$tag here" "$python" "$wheel" tools "$work/pki/ca.crt" "$work/venv-$tag"
}

check_in_root() {
    local suite=$1 dir="$roots/$1" version tag wheel="" candidate name
    version=$(in_root "$dir" python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    tag="cp${version/./}"
    for candidate in "${wheels[@]}"; do
        [[ "$(basename "$candidate")" == *-"$tag"-"$tag"-* ]] && wheel=$candidate
    done
    if [[ -z "$wheel" ]]; then
        report "FAILED $suite: no wheel for its Python $version ($tag) among: ${wheels[*]}"
        return 0
    fi
    name=$(basename "$wheel")
    echo "== $name in a clean $suite root (Python $version, $(in_root "$dir" ldd --version | head -n 1))"
    local stage="$dir$stage_in_root"
    rm -rf "$stage"
    mkdir -p "$stage"
    cp "$wheel" tools/wheel_check.py tools/wheel_smoke.py "$work/pki/ca.crt" "$stage/"
    check_wheel "$suite" python3 "$stage_in_root/$name" "$stage_in_root" "$stage_in_root/ca.crt" \
        "$stage_in_root/venv" in_root "$dir"
    rm -rf "$stage"
}
started=$SECONDS
for suite in "${suites[@]}"; do ensure_root "$suite"; done
start_server
for wheel in "${wheels[@]}"; do check_on_host "$wheel"; done
for suite in "${suites[@]}"; do check_in_root "$suite"; done

passed=$(grep -c '^ok ' "$results" || true)
failed=$(grep -c '^FAILED ' "$results" || true)
skipped=$(grep -c '^SKIPPED ' "$results" || true)
echo "smoke: took $((SECONDS - started)) s"
echo "smoke: $passed passed, $failed failed, $skipped skipped"
[[ "$failed" -eq 0 ]]
