# shellcheck shell=bash
# Sourced by the scripts: installs the Debian packages the build needs when any is missing.
CAMERA_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libhttp-parser-dev
                 libturbojpeg0-dev)

ensure_deps() {
    local missing=()
    for p in "${CAMERA_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }

# A step, or a part of one, that cannot run on this machine: prints "SKIPPED: <reason>" and,
# when scripts/test passed a status file in CAMERA_STATUS_FILE, adds the line there for its
# summary. "step" means the whole step was left out, "part" that the rest of it ran.
#   report_skip step|part REASON
report_skip() {
    local scope=$1
    shift
    echo "SKIPPED: $*"
    if [ -n "${CAMERA_STATUS_FILE:-}" ]; then
        echo "$scope SKIPPED: $*" >>"$CAMERA_STATUS_FILE"
    fi
}

# The glibc mipsel build's target packages (the http_parser and libcrypt headers and libraries),
# downloaded and unpacked into DIR once for each list of packages (libhttp-parser-dev:mipsel cannot be installed beside the machine's own
# libhttp-parser-dev). Adds the mipsel package architecture when it is missing.
#   unpack_mipsel_deps DIR
unpack_mipsel_deps() {
    local deps=$1 sudo="" download deb
    local target_packages=(libhttp-parser-dev:mipsel libhttp-parser2.9:mipsel
                           libcrypt-dev:mipsel libcrypt1:mipsel)
    [ -f "$deps/.unpacked" ] && [ "$(cat "$deps/.unpacked")" = "${target_packages[*]}" ] &&
        return 0
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
        echo "adding the mipsel package architecture"
        $sudo dpkg --add-architecture mipsel
        $sudo apt-get update -q
    fi
    if ! apt-cache show "${target_packages[0]}" >/dev/null 2>&1; then
        $sudo apt-get update -q
    fi
    download=$(mktemp -d)
    (cd "$download" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "${target_packages[@]}")
    rm -rf "$deps"
    mkdir -p "$deps"
    for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$deps"; done
    rm -rf "$download"
    # libcrypt1 keeps its library in lib/, where neither the link nor the emulator looks: it
    # joins the others, and the development link points at it there.
    local libdir=$deps/usr/lib/mipsel-linux-gnu
    if [ -d "$deps/lib/mipsel-linux-gnu" ]; then
        cp -a "$deps/lib/mipsel-linux-gnu/." "$libdir/"
        if [ -e "$libdir/libcrypt.so.1" ]; then
            ln -sfn "$(basename "$(readlink -f "$libdir/libcrypt.so.1")")" "$libdir/libcrypt.so"
        fi
    fi
    echo "${target_packages[*]}" >"$deps/.unpacked"
}
