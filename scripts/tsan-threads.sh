#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer (QELVO_TSAN) and runs them: the session cache, whose
# list and index many threads open and close sessions through at once, the CryptoAPI provider's contexts
# (keep-alive threads, the settings object) used from several threads, and the PKCS #11 provider, with
# threads signing on sessions of their own while the HSM drops every connection. Extra arguments go to
# ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DQELVO_TSAN=ON -DQELVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-3}" --target libclient_cache_tests csp_unit_tests csp_e2e_tests qelvocsp \
  pkcs11_e2e_tests qelvop11 hsm-emulator
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" ctest --test-dir "$BUILD" \
  -R 'Cache|ConfigBagTest\.Readers|KeepAliveTest\.ContextsOnEightThreads|SigningThreadsTest|ProviderThreads' \
  --output-on-failure "$@"
