#!/usr/bin/env bash
# Incremental developer build: lays the package out in BUILD_DIR/pkg (default
# build/dev/pkg) without reinstalling; use it with PYTHONPATH=BUILD_DIR/pkg.
#   scripts/dev-build.sh [BUILD_DIR] [cmake --build arguments, e.g. --target exproot]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/dev}"
shift || true
pkg="$PWD/$dir/pkg"
mkdir -p "$pkg"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # ccache, when installed, lets several work trees share compiled objects
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$dir" -DVESK_DEV_DIR="$pkg" -DPYTHON_EXECUTABLE=/usr/bin/python3 "${launcher[@]}" >/dev/null
fi
# the pure-Python package files (only __init__.py files)
(cd python && find Vesk -name '*.py' -exec cp --parents {} "$pkg" \;)
cmake --build "$dir" -j "$(nproc)" "$@"
