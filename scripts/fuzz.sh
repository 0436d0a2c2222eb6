#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-19 (AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded time
# on a copy of its seed corpus (fuzz/corpus/<target>/), so the repository's
# corpus never grows. Crash inputs are kept in build-fuzz/artifacts/<target>/.
#   FUZZ_SECONDS   run time per target (default 60)
#   FUZZ_TARGETS   space-separated subset (default: all)
# Prints the number of inputs tried per target; exits non-zero when any
# target found a crash. "fuzz.sh build" only builds, "fuzz.sh run" only runs
# (after a build); with no argument it does both.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-"dotenv config_roundtrip env_binding tillnex_id answer uevent usb_listing usb_id"}

step=${1:-all}
case "$step" in all|build|run) ;; *) echo "usage: fuzz.sh [build|run]" >&2; exit 2 ;; esac
if [ "$step" != run ]; then
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLNEX_FUZZ=ON -DTILLNEX_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fuzz_all
fi
[ "$step" = build ] && exit 0

work=$(mktemp -d /tmp/tillnex-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in $targets; do
  mkdir -p "$work/$t" "$build/artifacts/$t"
  cp -r "fuzz/corpus/$t/." "$work/$t/"
  log="$build/artifacts/$t.log"
  rc=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" "$work/$t" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    echo "fuzz $t: FAILED after ${runs:-?} inputs (exit $rc); see $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 || true
    status=1
  else
    echo "fuzz $t: ${runs:-?} inputs in ${seconds}s, no crash"
  fi
done
exit $status
