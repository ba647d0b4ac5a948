#!/usr/bin/env bash
# Builds the suite with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test, then runs
# each fuzz target briefly (QELVO_SKIP_FUZZ=1 leaves that out) and the threaded session-cache tests
# under ThreadSanitizer (QELVO_SKIP_TSAN=1 leaves that out). Extra arguments go to ctest. It first
# installs whatever Debian package is missing (scripts/install-deps.sh, quick when all are there), so that
# it works as the first command on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/asan}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DQELVO_SANITIZE=ON -DQELVO_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests labelled fuzz (the Java bridge's natives driven at random) run with the fuzz smoke below.
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" -LE fuzz "$@"
if [ "${QELVO_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz-smoke.sh
fi
if [ "${QELVO_SKIP_TSAN:-0}" != 1 ]; then
  JOBS=$(nproc) bash scripts/tsan-threads.sh
fi
