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
