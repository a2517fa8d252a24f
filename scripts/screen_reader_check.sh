#!/usr/bin/env bash
# The footer under a real screen reader: Orca on a virtual X display, the demo on
# a CSV file of 57 rows, keys sent through the footer's and the page jump's
# controls, and what Orca spoke after each key (scripts/screen_reader_check.py
# holds the steps and the texts that must be spoken).
#   1. installs, with apt, what is missing of: xvfb at-spi2-core orca
#      python3-pyatspi xdotool dbus (and sets up .venv, scripts/bootstrap.sh);
#   2. starts Xvfb on a free display, with a private XDG_RUNTIME_DIR;
#   3. runs the driver in a D-Bus session of its own (dbus-run-session), on
#      Debian's /usr/bin/python3 (Orca's and pyatspi's interpreter); the driver
#      starts the AT-SPI bus, its event listener, Orca and the demo.
# Arguments go to the driver: --record (report, assert nothing), --events (list
# the AT-SPI events of each key), --out FILE.json, --pace SECONDS.
# Logs and reports: build/screen_reader/. Exit 0: every expected text spoken (or
# --record); 1: one was not; 2: something did not start.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK="$REPO/build/screen_reader"
PACKAGES=(xvfb at-spi2-core orca python3-pyatspi xdotool dbus)
# The whole run, including the driver's own time limits; apt and the set-up come first.
RUN_LIMIT=300
XVFB_START=10

started=$(date +%s%N)
say() { printf 'screen_reader_check: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 2; }

# shellcheck source=scripts/bootstrap.sh
source "$REPO/scripts/bootstrap.sh" # its functions only: installed, apt_install, ...

install_packages() {
    local -a missing=()
    local package
    for package in "${PACKAGES[@]}"; do
        installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    can_be_root || die "missing Debian packages: ${missing[*]} (not root, no password-less sudo)"
    say "installing ${missing[*]}"
    apt_update_once || die "apt-get update failed"
    apt_install "${missing[@]}" || die "apt-get install ${missing[*]} failed"
}

command -v dpkg-query >/dev/null 2>&1 || die "no dpkg here: this check is for Debian"
install_packages
bash "$REPO/scripts/bootstrap.sh"

mkdir -p "$WORK"
rm -f "$WORK/pids" "$WORK/display" "$WORK/driver.pid"
RUNTIME=$(mktemp -d /tmp/screen-reader-check.XXXXXX)
chmod 700 "$RUNTIME"
XVFB_PID=""

# shellcheck disable=SC2317 # run by the trap
cleanup() {
    local pid
    # A driver still running (this script was stopped) stops what it started.
    if pid=$(cat "$WORK/driver.pid" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null; then
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    # What the driver started and could not stop itself (it was killed; it removes
    # the file once it has stopped them): each leads a process group of its own.
    if [ -f "$WORK/pids" ]; then
        while read -r pid; do
            kill -KILL -- "-$pid" 2>/dev/null || true
        done <"$WORK/pids"
    fi
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    rm -rf "$RUNTIME"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq $((XVFB_START * 10))); do
    [ -s "$WORK/display" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || die "Xvfb exited: $(tail -n 1 "$WORK/xvfb.log")"
    sleep 0.1
done
[ -s "$WORK/display" ] || die "Xvfb did not start within $XVFB_START s (see $WORK/xvfb.log)"
DISPLAY=":$(tr -d '[:space:]' <"$WORK/display")"
export DISPLAY
export XDG_RUNTIME_DIR="$RUNTIME"
say "Xvfb on $DISPLAY"

# dbus-daemon's own lines (a harmless "Failed to set fd limit", the services it
# activates) go to stderr.log only; the driver's exit status, through a file.
rm -f "$WORK/status"
{
    {
        # The inner time limit stops the driver (which stops what it started), the
        # outer one the session, should that hang.
        timeout --kill-after=5 $((RUN_LIMIT + 20)) dbus-run-session -- \
            timeout --kill-after=10 "$RUN_LIMIT" \
            /usr/bin/python3 "$REPO/scripts/screen_reader_check.py" --work "$WORK" "$@" \
            2>&1 1>&3 3>&- || echo "$?" >"$WORK/status"
    } | tee "$WORK/stderr.log" | { grep --line-buffered -v '^dbus-daemon\[' >&2 || true; }
} 3>&1 &
# In the background, so that a signal to this script is handled (by the trap) at once.
wait $! || true
status=$(cat "$WORK/status" 2>/dev/null || echo 0)
if [ "$status" -eq 124 ]; then
    say "error: the check did not end within $RUN_LIMIT s"
elif [ "$status" -gt 128 ]; then
    say "error: the driver was killed by signal $((status - 128))"
fi
elapsed=$((($(date +%s%N) - started) / 100000000))
say "done in $((elapsed / 10)).$((elapsed % 10)) s (exit $status)"
exit "$status"
