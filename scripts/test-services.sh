#!/usr/bin/env bash
# Starts or stops the real services the tests talk to:
#  - a private RabbitMQ node "tillnex-test@localhost" on 127.0.0.1:5673, which
#    runs beside any broker already on the machine;
#  - the CUPS scheduler, with the "tillnex-capture" backend installed so that a
#    raw queue can write each job's bytes unchanged to a file:
#      lpadmin -p 0dd4-0200 -E -v tillnex-capture:/tmp/out -m raw
# Usage: test-services.sh start|stop|status
# No systemd here: both run as plain background processes. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export RABBITMQ_NODENAME=tillnex-test@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=5673
export RABBITMQ_DIST_PORT=25673
base=/tmp/tillnex-rabbitmq
export RABBITMQ_MNESIA_BASE=$base/mnesia
export RABBITMQ_LOG_BASE=$base/log
export RABBITMQ_PID_FILE=$base/$RABBITMQ_NODENAME.pid
# An empty config file keeps the node from reading the machine's own.
export RABBITMQ_CONFIG_FILE=$base/rabbitmq
export RABBITMQ_ENABLED_PLUGINS_FILE=$base/enabled_plugins

# The Erlang VM can be up with the broker application stopped (after an
# interrupted stop_app): only a running application counts.
rabbit_vm_up() { rabbitmqctl -n "$RABBITMQ_NODENAME" -q status >/dev/null 2>&1; }
rabbit_running() { timeout 20 rabbitmqctl -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; }

start_rabbitmq() {
  if rabbit_vm_up; then
    if rabbit_running; then
      echo "test-services: RabbitMQ node $RABBITMQ_NODENAME already running"
      return
    fi
    echo "test-services: RabbitMQ node $RABBITMQ_NODENAME is up but its application is stopped; starting it"
    rabbitmqctl -n "$RABBITMQ_NODENAME" -q start_app
    return
  fi
  mkdir -p "$base/mnesia" "$base/log"
  : > "$base/rabbitmq.conf"
  echo '[].' > "$base/enabled_plugins"
  chown -R rabbitmq:rabbitmq "$base"
  pgrep -x epmd >/dev/null || touch "$base/epmd.started"
  echo "test-services: starting RabbitMQ node $RABBITMQ_NODENAME on 127.0.0.1:5673"
  rabbitmq-server -detached
  if ! timeout 90 bash -c 'until rabbitmqctl -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; do sleep 0.5; done'; then
    echo "test-services: RabbitMQ did not start; its log:" >&2
    tail -n 40 "$base"/log/*.log >&2 || true
    exit 1
  fi
  echo "test-services: RabbitMQ ready"
}

stop_rabbitmq() {
  if [ -f "$RABBITMQ_PID_FILE" ]; then
    pid=$(cat "$RABBITMQ_PID_FILE")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rabbitmqctl -n "$RABBITMQ_NODENAME" -q stop >/dev/null 2>&1 || true
  # epmd outlives the node; stop the one this script's node started.
  if [ -f "$base/epmd.started" ]; then
    epmd -kill >/dev/null 2>&1 || true
    rm -f "$base/epmd.started"
  fi
  echo "test-services: RabbitMQ stopped"
}

install_capture_backend() {
  install -m 0700 -o root -g root "$here/cups-capture-backend.sh" /usr/lib/cups/backend/tillnex-capture
}

start_cups() {
  install_capture_backend
  if ! grep -q '^FileDevice Yes' /etc/cups/cups-files.conf 2>/dev/null; then
    echo 'FileDevice Yes' >> /etc/cups/cups-files.conf
  fi
  if lpstat -r 2>/dev/null | grep -q 'is running'; then
    echo "test-services: CUPS already running"
    return
  fi
  echo "test-services: starting CUPS"
  mkdir -p /run/cups
  nohup /usr/sbin/cupsd -f >/tmp/tillnex-cupsd.log 2>&1 &
  echo $! > /tmp/tillnex-cupsd.pid
  for _ in $(seq 1 100); do
    lpstat -r 2>/dev/null | grep -q 'is running' && { echo "test-services: CUPS ready"; return; }
    sleep 0.1
  done
  echo "test-services: CUPS did not start" >&2
  cat /tmp/tillnex-cupsd.log >&2 || true
  exit 1
}

stop_cups() {
  # Only the scheduler this script started.
  if [ -f /tmp/tillnex-cupsd.pid ]; then
    kill -TERM "$(cat /tmp/tillnex-cupsd.pid)" 2>/dev/null || true
    rm -f /tmp/tillnex-cupsd.pid
  fi
  echo "test-services: CUPS stopped"
}

case "${1:-}" in
  start) start_rabbitmq; start_cups ;;
  stop) stop_rabbitmq; stop_cups ;;
  status) rabbit_running && echo "rabbitmq: running" || echo "rabbitmq: stopped"
          lpstat -r 2>/dev/null || echo "cups: stopped" ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
