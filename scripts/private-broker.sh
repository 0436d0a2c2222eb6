#!/usr/bin/env bash
# A RabbitMQ node of its own for tests that kill or restart the broker, so
# the shared node of the test run (scripts/test-services.sh) is never touched.
# Usage: private-broker.sh start|kill|halt|restart|stop NAME PORT DIST_PORT BASE_DIR
#        private-broker.sh join NAME PORT DIST_PORT BASE_DIR OTHER_NAME
#   start    starts the node NAME@localhost on 127.0.0.1:PORT with its state
#            under BASE_DIR (kept across kill/halt/start, so durable queues
#            survive), and waits until it serves (at most 60 s, or
#            $PRIVATE_BROKER_START_TIMEOUT)
#   kill     SIGKILL to the node's VM, then waits until it is gone
#   halt     SIGTERM (an orderly shutdown: clients are told), waits until it
#            is gone, keeps BASE_DIR
#   restart  halt, then start
#   stop     SIGTERM, waits, and removes BASE_DIR
#   join     makes the running node a member of OTHER_NAME@localhost's
#            cluster (its own state is reset)
# Needs root (the node runs as user rabbitmq).
set -euo pipefail

cmd=${1:?usage}; name=${2:?usage}; port=${3:?usage}; dist=${4:?usage}; base=${5:?usage}
other=${6:-}
case "$base" in /tmp/*) ;; *) echo "private-broker: BASE_DIR must be under /tmp" >&2; exit 2 ;; esac

export RABBITMQ_NODENAME=$name@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$port
export RABBITMQ_DIST_PORT=$dist
export RABBITMQ_MNESIA_BASE=$base/mnesia
export RABBITMQ_LOG_BASE=$base/log
export RABBITMQ_PID_FILE=$base/node.pid
export RABBITMQ_CONFIG_FILE=$base/rabbitmq
export RABBITMQ_ENABLED_PLUGINS_FILE=$base/enabled_plugins

node_pid() { cat "$RABBITMQ_PID_FILE" 2>/dev/null || true; }
wait_gone() {  # PID [SECONDS, default 10]
  local pid=$1 steps=$(( ${2:-10} * 20 ))
  [ -n "$pid" ] || return 0
  for _ in $(seq 1 "$steps"); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  return 1
}

start_node() {
  mkdir -p "$base/mnesia" "$base/log"
  : > "$base/rabbitmq.conf"
  echo '[].' > "$base/enabled_plugins"
  rm -f "$RABBITMQ_PID_FILE"
  chown -R rabbitmq:rabbitmq "$base"
  rabbitmq-server -detached
  if ! timeout "${PRIVATE_BROKER_START_TIMEOUT:-60}" bash -c 'until rabbitmqctl -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; do sleep 0.2; done'; then
    echo "private-broker: node $RABBITMQ_NODENAME did not start" >&2
    tail -n 30 "$base"/log/*.log >&2 || true
    exit 1
  fi
}

halt_node() {  # [SECONDS to wait before SIGKILL, default 10]
  local pid
  pid=$(node_pid)
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" "${1:-10}" || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" || true; }
}

case "$cmd" in
  start)
    start_node
    ;;
  halt)
    halt_node 120
    ;;
  restart)
    halt_node 120
    start_node
    ;;
  join)
    [ -n "$other" ] || { echo "private-broker: join needs the other node's name" >&2; exit 2; }
    rabbitmqctl -n "$RABBITMQ_NODENAME" -q stop_app
    rabbitmqctl -n "$RABBITMQ_NODENAME" -q reset
    rabbitmqctl -n "$RABBITMQ_NODENAME" -q join_cluster "$other@localhost"
    rabbitmqctl -n "$RABBITMQ_NODENAME" -q start_app
    ;;
  kill)
    pid=$(node_pid)
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid"
    ;;
  stop)
    halt_node
    rm -rf "$base"
    ;;
  *) echo "usage: private-broker.sh start|kill|halt|restart|stop|join NAME PORT DIST_PORT BASE_DIR [OTHER_NAME]" >&2; exit 2 ;;
esac
