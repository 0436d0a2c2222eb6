#!/usr/bin/env bash
# The print fault scenarios with their full counts, once, outside CI: print
# requests flow through a real CUPS queue while the agent is SIGKILLed at
# random moments 200 times (restarted each time) and, separately, while its
# broker connection is dropped 20 times; every receipt must print exactly
# once. CI runs the same scenarios with small counts (label `fault`).
# Takes about 25 minutes. Needs root and the test services
# (scripts/test-services.sh start).
#
# TILLNEX_BUILD_DIR                 build directory (default build)
# TILLNEX_FAULT_PRINT_KILL_ROUNDS   default 200
# TILLNEX_FAULT_PRINT_DROP_ROUNDS   default 20
# Writes the test's output, with its "[ figures ]" lines, to
# bench/results/fault-soak.txt (TILLNEX_SOAK_OUT moves it).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TILLNEX_BUILD_DIR:-build}
out=${TILLNEX_SOAK_OUT:-bench/results/fault-soak.txt}
export TILLNEX_FAULT_PRINT_KILL_ROUNDS=${TILLNEX_FAULT_PRINT_KILL_ROUNDS:-200}
export TILLNEX_FAULT_PRINT_DROP_ROUNDS=${TILLNEX_FAULT_PRINT_DROP_ROUNDS:-20}

echo "== build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target agent_fault_test tillnex tillnex-backend-sim

bash scripts/test-services.sh start

mkdir -p "$(dirname "$out")"
echo "== print fault scenarios: $TILLNEX_FAULT_PRINT_KILL_ROUNDS kills, $TILLNEX_FAULT_PRINT_DROP_ROUNDS connection drops"
status=0
"$build/tests/agent/agent_fault_test" --gtest_filter='Fault.PrintRequestsPrintExactlyOnce*' 2>&1 | tee "$out" ||
  status=$?
echo
grep '^\[ figures \]' "$out" || true
echo "output: $out"
exit "$status"
