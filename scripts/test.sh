#!/usr/bin/env bash
# Installs everything from nothing (scripts/setup.sh) and runs the test suite
# against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
exec .venv/bin/python -m pytest -q "$@"
