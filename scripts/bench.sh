#!/usr/bin/env bash
# Runs the agent's benchmark suite: builds the agent, the back-end simulator
# and the bench programs (RelWithDebInfo), makes sure the test broker runs,
# prints the table and writes the same figures as JSON. Takes a few minutes.
#
# TILLNEX_BUILD_DIR   build directory (default build)
# TILLNEX_BENCH_JSON  where the figures go (default bench/results/latest.json)
# Extra arguments go to tillnex-bench (see tillnex-bench --help), e.g.
#   scripts/bench.sh --no-leak-check --checks 3
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TILLNEX_BUILD_DIR:-build}
json=${TILLNEX_BENCH_JSON:-bench/results/latest.json}

echo "== build ($build, RelWithDebInfo)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLNEX_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target tillnex-bench

if ! bash scripts/test-services.sh status 2>/dev/null | grep -q '^rabbitmq: running'; then
  bash scripts/test-services.sh start
  trap 'bash scripts/test-services.sh stop || true' EXIT
fi

mkdir -p "$(dirname "$json")"
echo "== benchmarks"
"$build/bench/tillnex-bench" --json "$json" "$@"
