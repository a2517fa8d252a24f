#!/usr/bin/env bash
# Sets up everything the project needs, and does nothing that is already done:
#   1. the system libraries Qt needs to run offscreen (Debian packages, with apt);
#   2. a virtual environment .venv in the repository, made with CPython 3.13;
#   3. the project itself with its test extras, built from this tree.
# Environment: PYTHON picks the interpreter (see scripts/python313.sh);
# BOOTSTRAP_FORCE=1 reinstalls the project even when nothing changed.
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

    local -a runner=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            runner=(sudo -n)
        else
            log "missing system packages: ${wanted[*]//|/ or }"
            log "not root and no password-less sudo: install them, then run this again"
            return 1
        fi
    fi
    log "installing system packages: ${wanted[*]//|/ or }"
    "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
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
    "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends "${names[@]}" </dev/null >&2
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

install_system_packages
make_venv313 "$VENV"
install_project
check_qt
