#!/usr/bin/env bash
# Finds a working CPython 3.13.
#
# Sourced: defines find_python313, make_venv313 and project_digest, and sets
# PYTHON313 to the interpreter's path.
# Run:     prints the interpreter's path.
# Either way it fails with a message naming what is missing when none is found.
#
# Looked at, in this order: $PYTHON (when set, it must be a 3.13), python3.13 on
# PATH (only if it really runs: a pyenv shim without that version refuses), the
# newest 3.13 that pyenv manages (`pyenv root`, then ~/.pyenv), then
# /usr/bin/python3.13 and /usr/local/bin/python3.13.
set -euo pipefail

_python313_ok() {
    [ -n "$1" ] || return 1
    if [[ "$1" == */* ]]; then
        [ -x "$1" ] || return 1
    else
        command -v "$1" >/dev/null 2>&1 || return 1
    fi
    local version
    version=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || return 1
    [ "$version" = "3.13" ]
}

_python313_resolve() {
    # An absolute path for a command name or a path.
    if [[ "$1" == */* ]]; then
        printf '%s\n' "$1"
    else
        command -v "$1"
    fi
}

find_python313() {
    local candidate root
    if [ -n "${PYTHON:-}" ]; then
        if _python313_ok "$PYTHON"; then
            _python313_resolve "$PYTHON"
            return 0
        fi
        echo "error: PYTHON=$PYTHON is not a working CPython 3.13 interpreter" >&2
        return 1
    fi

    local -a candidates=()
    if command -v python3.13 >/dev/null 2>&1; then
        candidates+=("$(command -v python3.13)")
    fi
    local -a roots=()
    if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null) && [ -n "$root" ]; then
        roots+=("$root")
    fi
    roots+=("${PYENV_ROOT:-$HOME/.pyenv}" "$HOME/.pyenv")
    for root in "${roots[@]}"; do
        [ -d "$root/versions" ] || continue
        # Newest patch release first.
        while IFS= read -r candidate; do
            candidates+=("$candidate")
        done < <(find "$root/versions" -maxdepth 3 -path '*/versions/3.13*/bin/python3.13' 2>/dev/null | sort -rV)
    done
    candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)

    for candidate in "${candidates[@]}"; do
        if _python313_ok "$candidate"; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done

    {
        echo "error: no working CPython 3.13 found."
        echo "  looked at: \$PYTHON (unset), python3.13 on PATH, pyenv versions 3.13*,"
        echo "             /usr/bin/python3.13, /usr/local/bin/python3.13"
        echo "  install one (for example 'pyenv install 3.13' or your system's python3.13"
        echo "  package with its venv module) or set PYTHON=/path/to/python3.13"
    } >&2
    return 1
}

# Sourced only: a virtual environment at $1 made with $PYTHON313, kept when it
# already works.
make_venv313() {
    local venv=$1
    if [ -x "$venv/bin/python" ] && _python313_ok "$venv/bin/python" \
        && "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
        return 0
    fi
    echo "creating $venv with $PYTHON313" >&2
    rm -rf "$venv"
    if ! "$PYTHON313" -m venv "$venv"; then
        echo "error: could not create a virtual environment with $PYTHON313" >&2
        echo "  (on Debian the venv module is in the package python3.13-venv)" >&2
        return 1
    fi
}

# Sourced only: a digest of everything an installed build of the project is
# made from, the interpreter and the further words given (for example the
# sanitizer runtimes), so that a changed input means a new install.
project_digest() {
    local repo
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    (
        cd "$repo"
        printf '%s\n' "$PYTHON313" "$@"
        local -a inputs=()
        local path
        for path in pyproject.toml CMakeLists.txt README.md native src; do
            [ -e "$path" ] && inputs+=("$path")
        done
        find "${inputs[@]}" -type f ! -path '*/__pycache__/*' ! -name '*.pyc' ! -name '*.so' \
            -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
    ) | sha256sum | cut -d' ' -f1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    find_python313
else
    PYTHON313=$(find_python313)
    export PYTHON313
fi
