#!/usr/bin/env bash
# Sets up everything the project needs, and does nothing that is already done:
#   1. the system libraries Qt needs to run offscreen (Debian packages, with apt);
#   2. Debian's PostgreSQL server, which the PostgreSQL source's tests start;
#   3. a virtual environment .venv in the repository, made with CPython 3.13;
#   4. the project itself with its test extras, built from this tree;
#   5. the libraries Qt's xcb platform plugin needs to open windows on an X display
#      (found missing with ldd, installed with apt; only named when apt cannot).
# Environment: PYTHON picks the interpreter (see scripts/python313.sh);
# BOOTSTRAP_FORCE=1 reinstalls the project even when nothing changed.
# Sourced, it only defines its functions.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$REPO/.venv"
STAMP="$VENV/.project-install-stamp"

log() { printf 'bootstrap: %s\n' "$*" >&2; }

# Debian packages holding the libraries that PySide6's QtCore, QtGui, QtWidgets
# and the offscreen platform plugin load (read off their ELF NEEDED entries), and
# a font so that text renders. "a|b" means either package will do (the first
# one that apt knows is installed when neither is there).
QT_PACKAGES=(
    libgl1
    libegl1
    libx11-6
    libxkbcommon0
    libfontconfig1
    libfreetype6
    "libglib2.0-0t64|libglib2.0-0"
    libdbus-1-3
    fonts-dejavu-core
)

# shellcheck source=scripts/python313.sh
source "$REPO/scripts/python313.sh"

# Whether apt can run as root here: as root itself, or with password-less sudo.
can_be_root() {
    [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; }
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

APT_UPDATED=""
apt_update_once() {
    [ -z "$APT_UPDATED" ] || return 0
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 || return 1
    APT_UPDATED=1
}

apt_install() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends "$@" </dev/null >&2
}

installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = "installed" ]
}

install_system_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        log "no apt/dpkg here: not checking system libraries (Qt needs OpenGL, EGL, xkbcommon, fontconfig, freetype, glib, dbus and a font)"
        return 0
    fi
    local -a wanted=()
    local entry alternative
    for entry in "${QT_PACKAGES[@]}"; do
        local found=""
        IFS='|' read -r -a alternatives <<<"$entry"
        for alternative in "${alternatives[@]}"; do
            if installed "$alternative"; then found=1; break; fi
        done
        [ -n "$found" ] || wanted+=("$entry")
    done
    if ! command -v c++ >/dev/null 2>&1 && ! command -v g++ >/dev/null 2>&1 \
        && ! command -v clang++ >/dev/null 2>&1; then
        wanted+=(g++)
    fi
    [ ${#wanted[@]} -gt 0 ] || return 0

    if ! can_be_root; then
        log "missing system packages: ${wanted[*]//|/ or }"
        log "not root and no password-less sudo: install them, then run this again"
        return 1
    fi
    log "installing system packages: ${wanted[*]//|/ or }"
    apt_update_once
    local -a names=()
    for entry in "${wanted[@]}"; do
        IFS='|' read -r -a alternatives <<<"$entry"
        local chosen="${alternatives[-1]}"
        for alternative in "${alternatives[@]}"; do
            if apt-cache show --no-all-versions "$alternative" >/dev/null 2>&1; then
                chosen=$alternative
                break
            fi
        done
        names+=("$chosen")
    done
    apt_install "${names[@]}"
}

# The PostgreSQL source's tests start a cluster of their own with Debian's server
# binaries; without them those tests are skipped, so a failure here is only told.
has_postgres_server() {
    compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null
}

install_postgres_server() {
    has_postgres_server && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        log "no PostgreSQL server and no apt: the PostgreSQL source's tests will be skipped"
        return 0
    fi
    if ! can_be_root; then
        log "no PostgreSQL server; not root and no password-less sudo: install postgresql"
        return 0
    fi
    log "installing the PostgreSQL server (postgresql) for the tests"
    { apt_update_once && apt_install postgresql; } \
        || log "could not install postgresql: the PostgreSQL source's tests will be skipped"
}

install_project() {
    local py="$VENV/bin/python" stamp
    stamp=$(project_digest)
    if [ "${BOOTSTRAP_FORCE:-0}" != 1 ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$stamp" ] \
        && "$py" -c 'import vantorel.material.table_pagination.table_pagination' >/dev/null 2>&1; then
        return 0
    fi
    rm -f "$STAMP"
    log "building and installing the project into $VENV"
    "$py" -m pip uninstall -y -q vantorel-table-pagination >/dev/null 2>&1 || true
    (
        cd "$REPO"
        "$py" -m pip install -q --disable-pip-version-check \
            --config-settings=build-dir="build/{wheel_tag}" ".[test]"
    )
    printf '%s\n' "$stamp" >"$STAMP"
}

# Prints, one a line, "SONAME PACKAGE" for each library the xcb platform plugin lacks.
xcb_missing() {
    "$VENV/bin/python" "$REPO/scripts/qt_xcb_libs.py"
}

# Without these libraries Qt aborts at the first window on a display ("xcb-cursor0 ...
# needed"); offscreen rendering (the tests, screenshots) works all the same, so a library
# that cannot be installed is named and the set-up goes on.
install_xcb_libraries() {
    local report soname package
    if ! report=$(xcb_missing); then
        log "could not check the libraries of Qt's xcb platform (windows on a display)"
        return 0
    fi
    [ -n "$report" ] || return 0
    local -a sonames=() packages=() known=()
    while read -r soname package; do
        sonames+=("$soname")
        packages+=("$package")
    done <<<"$report"
    local lacks="Qt's xcb platform cannot open windows: missing ${sonames[*]}"
    if ! command -v apt-get >/dev/null 2>&1; then
        log "$lacks (Debian packages: ${packages[*]}); no apt here: install them by hand"
        return 0
    fi
    if ! can_be_root; then
        log "$lacks; not root and no password-less sudo: install ${packages[*]}"
        return 0
    fi
    log "installing the libraries of Qt's xcb platform: ${packages[*]}"
    apt_update_once || true
    for package in "${packages[@]}"; do
        if apt-cache show --no-all-versions "$package" >/dev/null 2>&1; then
            known+=("$package")
        else
            log "apt knows no package $package"
        fi
    done
    [ ${#known[@]} -eq 0 ] || apt_install "${known[@]}" || true
    report=$(xcb_missing 2>/dev/null) || report=""
    [ -n "$report" ] || return 0
    sonames=()
    while read -r soname package; do
        sonames+=("$soname")
    done <<<"$report"
    log "Qt's xcb platform still cannot open windows: missing ${sonames[*]}"
}

check_qt() {
    local py="$VENV/bin/python"
    if QT_QPA_PLATFORM=offscreen "$py" -c '
from PySide6.QtWidgets import QApplication, QLabel
app = QApplication(["bootstrap-check"])
QLabel("ok").grab()
' >/dev/null 2>&1; then
        return 0
    fi
    log "Qt cannot start offscreen in $VENV; libraries not found:"
    "$py" - <<'EOF' >&2 || true
import pathlib, subprocess, PySide6
root = pathlib.Path(PySide6.__file__).parent
files = [root / "Qt/plugins/platforms/libqoffscreen.so", *sorted((root / "Qt/lib").glob("libQt6*.so.6"))]
missing = set()
for f in files:
    out = subprocess.run(["ldd", str(f)], capture_output=True, text=True).stdout
    missing.update(line.split()[0] for line in out.splitlines() if "not found" in line)
print("  " + (", ".join(sorted(missing)) or "(none: run the check by hand to see Qt's message)"))
EOF
    return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    install_system_packages
    install_postgres_server
    make_venv313 "$VENV"
    install_project
    install_xcb_libraries
    check_qt
fi
