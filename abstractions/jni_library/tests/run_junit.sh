#!/usr/bin/env bash
# Runs JUnit classes of the Java bridge in one Java runtime with -Xcheck:jni, against the built bridge.
#   run_junit.sh <java> <bridge dir> <class path> <emulator> <sanitizer runtime or ""> <class>...
# In sanitizer builds the bridge's natives need the AddressSanitizer runtime loaded first; the Java runtime
# uses SIGSEGV, SIGBUS and SIGFPE itself, so the sanitizer leaves those signals alone, and it does not look for
# leaks of a runtime it did not build. Children (the emulator, outside tools) get the run's own settings back.
# Any JNI warning fails the run.
set -uo pipefail
java=$1 bridge_dir=$2 class_path=$3 emulator=$4 sanitizer=$5
shift 5
selectors=()
for class in "$@"; do selectors+=(--select-class "$class"); done

export QELVO_CHILD_ASAN_OPTIONS="${ASAN_OPTIONS:-}"
if [ -n "$sanitizer" ]; then
  export LD_PRELOAD="$sanitizer"
  export ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:abort_on_error=1"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The runtime leads a process group of its own, and its output goes to a file: a runtime that crashes leaves
# neither a helper it started (an emulator, which shares its output) running nor this script waiting on it.
setsid "$java" -Xcheck:jni -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
  -Djava.library.path="$bridge_dir" -Dqelvo.emulator="$emulator" \
  -cp "$class_path" org.junit.platform.console.ConsoleLauncher \
  --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests "${selectors[@]}" >"$log" 2>&1 &
runtime=$!
trap 'kill -TERM -- "-$runtime" 2>/dev/null; rm -f "$log"; exit 1' TERM INT
wait "$runtime"
rc=$?
kill -TERM -- "-$runtime" 2>/dev/null
cat "$log"
if grep -qE 'WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method' "$log"; then
  echo "run_junit.sh: the JNI checks reported the lines above" >&2
  exit 1
fi
exit "$rc"
