#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly: a fixed seed and a fixed number
# of inputs (FUZZ_RUNS, default 500000, or what a target's source asks for in a line "// fuzz-smoke runs: N"
# when each of its inputs costs more, such as a file written and read), so that the same tree gives the same
# result on every machine; FUZZ_SECONDS (default 60) caps each run on a slow machine. Longer campaigns: FUZZ_SEED=0 (a random
# seed), FUZZ_RUNS=-1 and a larger FUZZ_SECONDS. The targets run side by side, FUZZ_JOBS (default: the
# number of cores) at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
RUNS=${FUZZ_RUNS:-}
SEED=${FUZZ_SEED:-1}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVO_SANITIZE=ON \
  -DQELVO_FUZZ=ON -DQELVO_BUILD_TESTS=OFF -DQELVO_BUILD_BENCH=OFF >/dev/null
# Every reader's target: a *_fuzz.cpp in a fuzz/ folder of the tree, its seeds in that folder's seeds/<target>/.
declare -A seeds_of runs_of
for src in $(find . -path ./build -prune -o -path '*/fuzz/*_fuzz.cpp' -print | sort); do
  t=$(basename "$src" .cpp)
  seeds_of[$t]=$(dirname "$src")/seeds/$t
  own=$(sed -n 's#^// fuzz-smoke runs: \([0-9][0-9]*\)$#\1#p' "$src" | head -1)
  runs_of[$t]=${RUNS:-${own:-500000}}
done
targets=$(printf '%s\n' "${!seeds_of[@]}" | sort)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$BUILD" -j "$(nproc)" --target $targets
# The targets run side by side, FUZZ_JOBS at a time (default: one per core); each keeps its own output.
run_one() {
  local t=$1 exe
  exe=$(find "$BUILD" -type f -name "$t" -perm -u+x | head -1)
  mkdir -p "$BUILD/corpus/$t"
  local seeds=()
  [ -d "${seeds_of[$t]}" ] && seeds=("${seeds_of[$t]}")
  "$exe" -seed="$SEED" -runs="${runs_of[$t]}" -max_total_time="$SECONDS_EACH" -max_len=4096 -rss_limit_mb=2048 \
    "$BUILD/corpus/$t" "${seeds[@]}" > "$BUILD/$t.out" 2>&1
}
JOBS=${FUZZ_JOBS:-$(nproc)}
echo "fuzzing $(echo $targets | wc -w) targets, $JOBS at a time: seed $SEED, ${RUNS:-500000} inputs (or what a target asks for), at most ${SECONDS_EACH}s each"
declare -A pid_of
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$t" &
  pid_of[$t]=$!
done
failed=0
for t in $targets; do
  if wait "${pid_of[$t]}"; then
    echo "$t: $(tail -1 "$BUILD/$t.out")"
  else
    tail -40 "$BUILD/$t.out"
    echo "fuzz target $t failed"
    failed=1
  fi
done
# The Java bridge's natives, driven by a Java program under -Xcheck:jni (and the sanitizers) through the Java
# runtime: they run in the sanitizer build of the tests (BUILD_DIR, as scripts/test.sh makes it), with the same
# seed, for FUZZ_SECONDS in all.
JAVA_BUILD=${BUILD_DIR:-build/asan}
if [ ! -f "$JAVA_BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$JAVA_BUILD" -DCMAKE_BUILD_TYPE=Debug -DQELVO_SANITIZE=ON -DQELVO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$JAVA_BUILD" -j "$(nproc)" --target qelvojavalib qelvojavalib_tests hsm-emulator >/dev/null
if QELVO_FUZZ_SEED="$SEED" QELVO_FUZZ_SECONDS="$SECONDS_EACH" \
    ctest --test-dir "$JAVA_BUILD" -L fuzz -V >"$BUILD/java_natives.out" 2>&1; then
  echo "java natives: $(grep -o 'native fuzz: .*' "$BUILD/java_natives.out" | head -1)"
else
  tail -60 "$BUILD/java_natives.out"
  echo "the Java natives' fuzz run failed"
  failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "fuzz smoke: all targets ran without a crash"
