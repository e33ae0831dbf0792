#!/usr/bin/env bash
# Runs the whole test suite from a fresh clone: set-up, release build with every test, then the
# unit and integration tests again under ASan+UBSan and under TSan.
#   TRANSFER_SANITIZERS=0 scripts/test.sh   skips the two sanitizer builds
#   TRANSFER_LONG=1 scripts/test.sh         also runs the cases labelled long (several whole-cluster crashes)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# Compiler cache entries keyed by paths relative to the clone, so that a fresh clone in another
# folder reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

jobs=$(nproc)
run_build() {  # <folder> <build type> <cmake options...>
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_build build Release
# The cases labelled long (several whole-cluster crashes each) only with TRANSFER_LONG=1.
skip=(-LE long)
if [ "${TRANSFER_LONG:-0}" = "1" ]; then skip=(); fi
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 "${skip[@]}"

if [ "${TRANSFER_SANITIZERS:-1}" != "0" ]; then
  run_build build-asan Debug -DTRANSFER_ASAN=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -L 'unit|integration' --timeout 600
  run_build build-tsan Debug -DTRANSFER_TSAN=ON
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L 'unit|integration' --timeout 600
fi
