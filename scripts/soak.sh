#!/usr/bin/env bash
# The soak run: one enrolled agent serving three queues (its own and two
# receipt printers') against the test broker for an hour, its broker
# connection dropped every ten minutes; resident memory, threads, open
# descriptors and the broker's channel count at the start and every ten
# minutes, and whether every queue still answers. Not part of CI.
#
# TILLNEX_BUILD_DIR     build directory (default build)
# TILLNEX_SOAK_MINUTES  how long (default 60)
# TILLNEX_SOAK_JSON     where the figures go (default bench/results/soak.json)
# Extra arguments go to tillnex-soak (see tillnex-soak --help), e.g.
#   scripts/soak.sh --drop-every 2 --sample-every 2
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TILLNEX_BUILD_DIR:-build}
minutes=${TILLNEX_SOAK_MINUTES:-60}
json=${TILLNEX_SOAK_JSON:-bench/results/soak.json}

echo "== build ($build, RelWithDebInfo)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLNEX_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target tillnex-soak

if ! bash scripts/test-services.sh status 2>/dev/null | grep -q '^rabbitmq: running'; then
  bash scripts/test-services.sh start
  trap 'bash scripts/test-services.sh stop || true' EXIT
fi

mkdir -p "$(dirname "$json")"
echo "== soak run: $minutes minutes"
"$build/bench/tillnex-soak" --minutes "$minutes" --json "$json" "$@"
