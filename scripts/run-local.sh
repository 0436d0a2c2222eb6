#!/usr/bin/env bash
# Sets up and runs the agent on this machine, in the foreground with its log
# on the terminal: installs the Debian packages, builds the agent, prepares a
# working directory with a ".env" and starts the agent there with -v.
# Stop it with Ctrl-C. Needs root.
#
# TILLNEX_LOCAL_DIR     working directory (default /tmp/tillnex-local)
# TILLNEX_CORE_API_URL  back-end base URL written into a new ".env"
#                       (default http://127.0.0.1:8080/api, a local placeholder)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

workdir=${TILLNEX_LOCAL_DIR:-/tmp/tillnex-local}
api_url=${TILLNEX_CORE_API_URL:-http://127.0.0.1:8080/api}

bash scripts/install-deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tillnex

echo "== working directory $workdir"
mkdir -p "$workdir"
chmod 0700 "$workdir"
if [[ ! -e "$workdir/.env" ]]; then
  printf 'TILLNEX_CORE_API_URL=%s\n' "$api_url" >"$workdir/.env"
  echo "wrote $workdir/.env"
else
  echo "keeping the existing $workdir/.env"
fi

echo "== tillnex -v (Ctrl-C stops it)"
cd "$workdir"
exec "$repo/build/tillnex" -v
