#!/usr/bin/env bash
# The fleet run: many real agents, each in a working directory of its own,
# enrolled with one back-end simulator, against private RabbitMQ nodes; prints
# what the fleet costs the broker and the back-end. Not part of CI. Needs root
# (a network namespace, the nodes run as user rabbitmq).
#
#   scripts/fleet.sh [options]            one node; steady state and reconnect
#                                         storm per fleet size
#   scripts/fleet.sh cluster [options]    three clustered nodes, boxes spread
#                                         over them, one node stopped a while
#
# Options go to tillnex-fleet (build/bench/tillnex-fleet --help), e.g.
#   scripts/fleet.sh --boxes 10,50,200
#   scripts/fleet.sh cluster --boxes 30 --outage 60
#
# TILLNEX_BUILD_DIR    build directory (default build)
# TILLNEX_FLEET_AGENT  the agent binary to run (default the build's), e.g. an
#                      older build to compare with
# TILLNEX_FLEET_JSON   where the figures go (default bench/results/fleet-latest.json,
#                      cluster-latest.json for the cluster run)
#
# Everything runs in a network namespace of its own: the nodes get fixed ports
# there without meeting anything else on the machine, and device-manager
# messages that other programs send (netlink is per namespace) never reach the
# agents. Every process in the namespace is ended on exit, also after Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fleet
if [ "${1:-}" = cluster ]; then
  mode=cluster
  shift
fi
[ "$(id -u)" = 0 ] || { echo "fleet: needs root (network namespace, RabbitMQ nodes)" >&2; exit 1; }
command -v ip >/dev/null || { echo "fleet: needs ip (iproute2)" >&2; exit 1; }

build=${TILLNEX_BUILD_DIR:-build}
if [ "$mode" = cluster ]; then
  json=${TILLNEX_FLEET_JSON:-bench/results/cluster-latest.json}
else
  json=${TILLNEX_FLEET_JSON:-bench/results/fleet-latest.json}
fi

echo "== build ($build, RelWithDebInfo)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLNEX_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target tillnex-fleet

ns=tillnex-fleet-$$
base=/tmp/tillnex-fleet-$$
driver=

cleanup() {
  set +e
  trap - INT TERM HUP
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null
    for _ in $(seq 1 300); do kill -0 "$driver" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$driver" 2>/dev/null
  fi
  # Whatever still runs in the namespace: agents, the simulator, the nodes,
  # their epmd. All of it was started by this run.
  if ip netns list 2>/dev/null | grep -q "^$ns\b"; then
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
    for _ in $(seq 1 100); do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -z "$pids" ] && break
      sleep 0.1
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    sleep 0.2
    ip netns del "$ns"
  fi
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
inns() { ip netns exec "$ns" "$@"; }

# A node under a loaded machine (hundreds of agents beside it) may take minutes
# to boot; the driver's restarts go through the same script.
export PRIVATE_BROKER_START_TIMEOUT=${PRIVATE_BROKER_START_TIMEOUT:-300}
mkdir -p "$base"
names=(a)
[ "$mode" = cluster ] && names=(a b c)
nodes=()
i=0
for n in "${names[@]}"; do
  name="fleet$$$n"
  port=$((5672 + i))
  dist=$((25672 + i))
  echo "== node $name@localhost on 127.0.0.1:$port (namespace $ns)"
  inns bash scripts/private-broker.sh start "$name" "$port" "$dist" "$base/$n"
  if [ "$i" -gt 0 ]; then
    if ! out=$(inns bash scripts/private-broker.sh join "$name" "$port" "$dist" "$base/$n" "fleet$$${names[0]}" 2>&1); then
      echo "$out" >&2
      exit 1
    fi
  fi
  nodes+=(--node "$name:$port:$dist:$base/$n")
  i=$((i + 1))
done

agent=()
[ -n "${TILLNEX_FLEET_AGENT:-}" ] && agent=(--agent "$TILLNEX_FLEET_AGENT")
mkdir -p "$(dirname "$json")"
echo "== $mode run"
inns "$build/bench/tillnex-fleet" --mode "$mode" "${nodes[@]}" --work "$base/boxes" --json "$(realpath -m "$json")" \
  "${agent[@]}" "$@" &
driver=$!
status=0
wait "$driver" || status=$?
driver=
exit "$status"
