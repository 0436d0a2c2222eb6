#!/usr/bin/env bash
# Sets up everything and runs all tests: installs the Debian packages, builds
# the project twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer),
# starts the real services the tests use (RabbitMQ, CUPS) and runs CTest on
# both builds. Exits non-zero when anything fails. Needs root.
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

bash scripts/test-services.sh start
trap 'bash scripts/test-services.sh stop || true' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== tests (plain build)"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
echo "== tests (sanitizer build)"
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
exit $status
