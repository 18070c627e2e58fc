#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a build tree of its own (default build/sanitize, laid out like the developer
# build) and runs the decoder's tests under them, the mutation fuzz with many
# more seeds than in the test suite. Not part of the test suite: it takes a
# while. Any sanitizer report stops the process that made it, which fails
# the test that was talking to it.
#   scripts/sanitize.sh [BUILD_DIR] [FUZZ_SEEDS] [extra pytest arguments]
# FUZZ_SEEDS defaults to $DECODER_FUZZ_SEEDS, else 40.
#
# The interpreter itself is not instrumented: the sanitizer runtime is
# preloaded (with leak detection off, as the interpreter keeps memory for good
# at exit), and the interpreter allocates through malloc so that the
# sanitizer sees the objects the extension modules build. Child processes (the
# instrument servers and decoder hosts of the tests) inherit all of it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/sanitize}"
seeds="${2:-${DECODER_FUZZ_SEEDS:-40}}"
shift 2 || shift $# || true
python="${VESK_PYTHON:-/work/main/.venv/bin/python}"
[ -x "$python" ] || python=.venv/bin/python
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DVESK_DEV_DIR="$PWD/$dir/pkg" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
# the configured tree is built (and the Python files laid out) the developer way
scripts/dev-build.sh "$dir"

asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=64:max_allocation_size_mb=4096"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$PWD/$dir/pkg"
export QT_QPA_PLATFORM=offscreen
export DECODER_FUZZ_SEEDS="$seeds"
exec "$python" -m pytest -q -p no:randomly \
  tests/core/test_decoder_differential.py tests/core/test_decoder_fuzz.py tests/core/test_decoder_bounds.py \
  tests/faults/test_decoder_attacks.py \
  tests/faults/test_faults_hostile.py tests/faults/test_faults_message_bounds.py tests/exproot/test_root_client.py \
  "$@"
