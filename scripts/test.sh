#!/usr/bin/env bash
# Sets everything up (scripts/bootstrap.sh), then runs the whole test suite
# headless. Extra arguments go to pytest (for example: -k serializer -x).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$REPO/scripts/bootstrap.sh"

cd "$REPO"
export QT_QPA_PLATFORM=offscreen
status=0
"$REPO/.venv/bin/python" -m pytest tests "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "test.sh: pytest collected no tests; that is a failure" >&2
    exit 1
fi
exit "$status"
