#!/usr/bin/env bash
# Sets up everything and runs all tests: installs the Debian packages, builds
# the project three times (plain; with AddressSanitizer + UndefinedBehaviorSanitizer;
# with ThreadSanitizer), starts the real services the tests use (RabbitMQ,
# CUPS), runs CTest on each build and runs every fuzz target for a bounded
# time (scripts/fuzz.sh; FUZZ_SECONDS, default 60 each) beside the plain run.
# The fault scenarios (label "fault": broker kills on a node of their own,
# agent kills, ...) run once, in the plain build. Exits non-zero when anything fails. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/install-deps.sh

echo "== build (plain)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== build (address + undefined-behaviour sanitizers)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTILLNEX_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"

echo "== build (thread sanitizer)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTILLNEX_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs"

echo "== build (fuzz targets, clang)"
bash scripts/fuzz.sh build

bash scripts/test-services.sh start
trap 'bash scripts/test-services.sh stop || true' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
stage() { echo "== $1 ($(date +%T))"; }
# The fuzz targets run beside the plain test run, whose fault scenarios spend
# most of their time waiting on restarts and time limits.
stage "tests (plain build, fault scenarios included) with fuzzing (${FUZZ_SECONDS:-60} s per target) beside"
bash scripts/fuzz.sh run > build-fuzz/fuzz-run.log 2>&1 &
fuzz_pid=$!
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
cat build-fuzz/fuzz-run.log
[ "$fuzz_status" -eq 0 ] || status=1
stage "tests (address sanitizer build)"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE fault || status=1
stage "tests (thread sanitizer build)"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp} \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE fault || status=1
stage "done"
exit $status
