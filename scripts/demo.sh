#!/usr/bin/env bash
# Sets everything up (scripts/bootstrap.sh), then runs the demo. With no display,
# or with --screenshot FILE.png, the demo renders offscreen, saves a PNG and exits.
# Arguments go to the demo (python -m vantorel.demo --help lists them).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$REPO/scripts/bootstrap.sh"
exec "$REPO/.venv/bin/python" -m vantorel.demo "$@"
