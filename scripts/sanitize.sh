#!/usr/bin/env bash
# The memory-safety checks of the compiled module, in two steps:
#   1. the whole test suite against the AddressSanitizer + UndefinedBehaviorSanitizer
#      build of the module, installed in its own virtual environment .venv-asan
#      (C++ objects in build/asan), so that .venv keeps its normal build;
#   2. a smaller smoke set under valgrind's memcheck against the normal build in
#      .venv, which must report no invalid read, write or free.
# Set-up is done first (scripts/bootstrap.sh, then valgrind with apt when it is
# missing) and skipped when already done. Extra arguments go to the pytest run
# of step 1 (for example: -k navigation -x).
#
# Environment:
#   PYTHON                   the interpreter (see scripts/python313.sh)
#   SANITIZE_FORCE=1         rebuild and reinstall the sanitizer build
#   SANITIZE_SKIP_VALGRIND=1 skip step 2
#   HYPOTHESIS_PROFILE       examples per property test (default here: "ci")
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$REPO/.venv-asan"
STAMP="$VENV/.sanitizer-install-stamp"
BUILD_DIR=build/asan

log() { printf 'sanitize: %s\n' "$*" >&2; }

# The normal set-up: system libraries for Qt, .venv with the normal build.
bash "$REPO/scripts/bootstrap.sh"
# shellcheck source=scripts/python313.sh
source "$REPO/scripts/python313.sh"

# --- the sanitizer runtime ----------------------------------------------------------

# The module is built with g++, and the interpreter is not: the runtime of the
# same compiler has to be loaded first, before anything else, so it is preloaded.
if ! command -v g++ >/dev/null 2>&1; then
    log "g++ is needed for the sanitizer build (the Debian package g++)"
    exit 1
fi
runtime() {
    local path
    path=$(g++ -print-file-name="$1")
    if [ "${path#/}" = "$path" ] || [ ! -e "$path" ]; then
        log "g++ has no $1 (on Debian it comes with g++: libasan8, libubsan1)"
        return 1
    fi
    printf '%s\n' "$path"
}
LIBASAN=$(runtime libasan.so)
LIBUBSAN=$(runtime libubsan.so)

# --- valgrind -----------------------------------------------------------------------

install_valgrind() {
    command -v valgrind >/dev/null 2>&1 && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        log "valgrind is missing and there is no apt-get to install it"
        return 1
    fi
    local -a runner=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            runner=(sudo -n)
        else
            log "valgrind is missing; not root and no password-less sudo: install it, then run this again"
            return 1
        fi
    fi
    log "installing valgrind"
    "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends valgrind </dev/null >&2
}

if [ "${SANITIZE_SKIP_VALGRIND:-0}" != 1 ]; then
    install_valgrind
fi

# --- the sanitizer build in .venv-asan ------------------------------------------------

# True when the installed module is the instrumented one: it names the
# sanitizer runtimes among the libraries it needs.
installed_is_sanitized() {
    local so
    for module in vantorel.material.table_pagination.table_pagination vantorel._state vantorel._collect; do
        # Found by path: importing the package would load the compiled modules,
        # which need the sanitizer runtimes preloaded.
        so=$("$VENV/bin/python" -c '
import importlib.machinery, importlib.util, os, sys
top, *inner, name = sys.argv[1].split(".")
folder = os.path.join(importlib.util.find_spec(top).submodule_search_locations[0], *inner)
for suffix in importlib.machinery.EXTENSION_SUFFIXES:
    if os.path.exists(os.path.join(folder, name + suffix)):
        print(os.path.join(folder, name + suffix))
        break
else:
    sys.exit(1)
' "$module" 2>/dev/null) || return 1
        grep -q 'libasan\.so' "$so" && grep -q 'libubsan\.so' "$so" || return 1
    done
}

install_sanitized() {
    local stamp
    stamp=$(project_digest "$LIBASAN" "$LIBUBSAN")
    if [ "${SANITIZE_FORCE:-0}" != 1 ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$stamp" ] \
        && installed_is_sanitized; then
        return 0
    fi
    rm -f "$STAMP"
    log "building the sanitizer build into $VENV (objects in $BUILD_DIR)"
    "$VENV/bin/python" -m pip uninstall -y -q vantorel-table-pagination >/dev/null 2>&1 || true
    (
        cd "$REPO"
        CXX=g++ TABLE_PAGINATION_SANITIZE=ON "$VENV/bin/python" -m pip install -q \
            --disable-pip-version-check --config-settings=build-dir="$BUILD_DIR" ".[test]"
    )
    if ! installed_is_sanitized; then
        log "the module installed in $VENV is not the sanitizer build"
        exit 1
    fi
    printf '%s\n' "$stamp" >"$STAMP"
}

make_venv313 "$VENV"
install_sanitized

# --- step 1: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer ----

cd "$REPO"
export QT_QPA_PLATFORM=offscreen
export PYTHONFAULTHANDLER=1
export HYPOTHESIS_PROFILE="${HYPOTHESIS_PROFILE:-ci}"

# detect_leaks=0: the interpreter keeps much of its memory until the process
#   ends (interned strings, static types, the module's own load-time records),
#   so leak reports at exit say nothing about the module. Growth while running
#   is what tests/hardening/test_leaks.py measures.
# detect_stack_use_after_return=1, check_initialization_order=1,
#   strict_string_checks=1: checks that are off by default and cost little here.
# Qt for Python needs no further ASAN_OPTIONS: neither ODR-violation nor
#   allocation-mismatch reports come up, so those checks stay on.
# PYTHONMALLOC=malloc: the interpreter's small-object allocator hands freed
#   memory straight back out, invisible to the sanitizer; with plain malloc
#   every object the module releases too early is a use-after-free report.
# TABLE_PAGINATION_SANITIZED=1: tests that start interpreters check that they
#   run with the sanitizer runtime too.
# tests/demo is left out: the demo is Python over the toolkit, whose own tests
#   run here, and its tests (large files, slow stores, whole demo processes)
#   would make the run a third longer for no compiled code of their own.
status=0
env \
    LD_PRELOAD="$LIBASAN:$LIBUBSAN" \
    ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    PYTHONMALLOC=malloc \
    TABLE_PAGINATION_SANITIZED=1 \
    "$VENV/bin/python" -m pytest tests --ignore=tests/demo "$@" || status=$?
if [ "$status" -eq 5 ]; then
    log "pytest collected no tests; that is a failure"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    log "the test suite failed against the sanitizer build (exit status $status)"
    exit "$status"
fi

# --- step 2: a smoke set under valgrind's memcheck, on the normal build --------------

if [ "${SANITIZE_SKIP_VALGRIND:-0}" = 1 ]; then
    log "valgrind step skipped (SANITIZE_SKIP_VALGRIND=1)"
    exit 0
fi

# Renders, presses, refreshes, re-entrant and finaliser-driven calls, hostile inputs,
# and the registrations told, ended and freed during a change.
SMOKE=(
    tests/hardening/test_reentrancy.py
    tests/hardening/test_hostile_inputs.py
    tests/hardening/test_state_model.py
    tests/hardening/test_fast_paths.py
    tests/test_navigation.py
    tests/test_refresh.py
    tests/toolkit/test_state.py
    tests/toolkit/test_registrations.py
    tests/toolkit/test_collect.py
)
present=()
for path in "${SMOKE[@]}"; do
    [ -e "$path" ] && present+=("$path")
done

mkdir -p "$BUILD_DIR"
SUPPRESSIONS="$BUILD_DIR/memcheck.supp"
MEMCHECK_LOG="$BUILD_DIR/memcheck.log"
# Reads that the vectorised routines of glibc (the variant depends on the CPU)
# and of Qt make past the end of a buffer, inside the same aligned block:
# valgrind cannot tell them from real overreads. The dynamic loader's scan of
# run paths is the same kind of read. None of these has a frame of the module on
# top, and any stack with a frame of the module is looked for separately below.
{
    for size in 8 16 32; do
        for routine in '__*_avx2*' '__*_evex*' '__*_sse2*' '__*_sse4*' '__*_ssse3*'; do
            printf '{\n   glibc-vectorised-%s-%s\n   Memcheck:Addr%s\n   fun:%s\n}\n' \
                "${routine//[_*]/}" "$size" "$size" "$routine"
        done
        printf '{\n   qt-vectorised-%s\n   Memcheck:Addr%s\n   obj:*/libQt6*.so.6\n}\n' \
            "$size" "$size"
    done
    printf '{\n   dynamic-loader-run-path-scan\n   Memcheck:Addr8\n   fun:strncmp\n   fun:is_dst\n}\n'
} >"$SUPPRESSIONS"

log "memcheck on ${present[*]} (a minute or two)"
# PYTHONMALLOC=malloc for the same reason as above; --undef-value-errors=no:
# only invalid reads, writes and frees are looked for (the interpreter and Qt
# compute with partly initialised words all the time).
status=0
env PYTHONMALLOC=malloc HYPOTHESIS_PROFILE=smoke \
    valgrind --tool=memcheck --error-exitcode=99 --undef-value-errors=no --leak-check=no \
    --num-callers=40 --suppressions="$SUPPRESSIONS" --log-file="$MEMCHECK_LOG" \
    "$REPO/.venv/bin/python" -m pytest -q -p no:cacheprovider "${present[@]}" || status=$?
# A frame of the module in any reported stack (of the error itself, or of the
# allocation or release of the memory it touched) is a finding, whatever else.
MODULE_FRAME='^==[0-9]+== +(at|by) 0x[0-9A-Fa-f]+: .*(table_pagination|vantorel_state|_state\.cpython|vantorel_collect|_collect\.cpython)'
if grep -Eq "$MODULE_FRAME" "$MEMCHECK_LOG"; then
    log "memcheck reports an error with the module on its stack ($MEMCHECK_LOG):"
    grep -En -B12 -A12 "$MODULE_FRAME" "$MEMCHECK_LOG" | head -120 >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    log "memcheck run failed (exit status $status); its report is $MEMCHECK_LOG:"
    tail -60 "$MEMCHECK_LOG" >&2
    exit "$status"
fi
log "memcheck: $(grep -o 'ERROR SUMMARY: [0-9]* errors from [0-9]* contexts' "$MEMCHECK_LOG" | tail -1)"
