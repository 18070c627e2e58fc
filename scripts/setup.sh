#!/usr/bin/env bash
# Sets up a machine for Vesk from nothing, and is safe to run again: installs the
# Debian packages the project needs, makes the venv .venv (Debian's python3 with
# its system site packages) and installs the package into it.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake make ninja-build pkg-config pybind11-dev python3-dev python3-venv python3-pip python3-skbuild
  libhdf5-dev
  python3-setuptools python3-wheel
  python3-numpy python3-h5py python3-zmq python3-regex python3-tqdm
  python3-pyqt5 python3-pyqtgraph python3-matplotlib python3-colorama python3-pyperclip
  python3-pyvisa python3-pyvisa-py python3-serial
  python3-pytest python3-pytestqt python3-pil xvfb hdf5-tools
)
# Used by the benchmarks only (bench/bench_run.py compares a PyMeasure
# procedure); nothing in the package imports it.
BENCH_PACKAGES=(python3-pymeasure)
PACKAGES+=("${BENCH_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The build shows one line per compiled unit and linked module as it goes; the
# whole output goes to a log, whose end is printed if the install fails. The
# log stays where the first line names it, whether the build succeeds or not.
log="$(mktemp -t vesk-build.XXXXXX.log)"
echo "Building and installing Vesk into .venv (full log: $log)"
set +e
.venv/bin/python -m pip install --no-build-isolation --no-deps --no-index -v . 2>&1 \
  | tee "$log" \
  | grep --line-buffered -E '^ *\[ *[0-9]+(/[0-9]+|%)\] (Building|Linking)|^Successfully installed'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "The build failed; its full log is $log" >&2
  exit "$status"
fi
echo "Vesk is installed in .venv; the build's full log stays in $log"
