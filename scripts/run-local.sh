#!/usr/bin/env bash
# The whole agent on this one machine, for a first look: installs the Debian
# packages, builds, starts a local RabbitMQ and CUPS (scripts/test-services.sh),
# the back-end simulator and a raw print queue for a demo receipt printer whose
# jobs land in a file, then starts the agent with -v in a fresh working
# directory, attaches its activation code through the simulator, asks the
# agent for its version and prints a test receipt through it with tillnex-ctl.
# The agent then keeps running until Ctrl-C, which stops it and the simulator.
#
# There is no USB bus here: a stand-in `lsusb` on the agent's PATH lists the
# demo printer. Printing is real: the agent hands its jobs to the real CUPS
# queue through libcups, and the queue's backend writes the job's bytes to a
# file.
#
# Needs root (packages, CUPS queues). Environment:
#   TILLNEX_DEMO_PRINTER   USB ids of the demo printer (default 0fe6:811e)
#   TILLNEX_STAGE_TIMEOUT  seconds each waiting stage may take (default 90)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

demo=${TILLNEX_DEMO_PRINTER:-0fe6:811e}
stage_timeout=${TILLNEX_STAGE_TIMEOUT:-90}
broker_url=amqp://guest:guest@127.0.0.1:5673/
vid=${demo%%:*}
pid=${demo##*:}
cups_queue=$vid-$pid

stage() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
info() { printf '   %s\n' "$*"; }
fail() {
  printf '\n\033[1;31mrun-local: FAILED: %s\033[0m\n' "$1" >&2
  shift
  for line in "$@"; do printf '   %s\n' "$line" >&2; done
  exit 1
}
# wait_until SECONDS COMMAND...: runs the command every half second until it
# succeeds; false after the time is up.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.5
  done
}

[[ $(id -u) -eq 0 ]] || fail "this script needs root" "run it as: sudo bash scripts/run-local.sh"
[[ $vid =~ ^[0-9a-f]{4}$ && $pid =~ ^[0-9a-f]{4}$ ]] ||
  fail "TILLNEX_DEMO_PRINTER must be two groups of four lower-case hex digits (like 0fe6:811e)"

stage "1/8 Debian packages"
bash scripts/install-deps.sh || fail "installing the Debian packages" "see the apt output above"

stage "2/8 build (agent, back-end simulator, tillnex-ctl) in $repo/build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
  fail "configuring the build" "run: cmake -S . -B build   to see the whole message"
cmake --build build -j"$(nproc)" --target tillnex tillnex-backend-sim tillnex-ctl ||
  fail "building" "the compiler's message is above"
agent_bin=$repo/build/tillnex
sim_bin=$repo/build/tools/backend_sim/tillnex-backend-sim
ctl_bin=$repo/build/tools/ctl/tillnex-ctl

stage "3/8 local RabbitMQ (127.0.0.1:5673) and CUPS"
bash scripts/test-services.sh start ||
  fail "starting RabbitMQ or CUPS" "its log is above; scripts/test-services.sh status shows what runs"

workdir=$(mktemp -d /tmp/tillnex-local.XXXXXX)
chmod 0700 "$workdir"
sim_pid=
agent_pid=
tail_pid=
cleanup() {
  trap - EXIT INT TERM
  set +e
  echo
  stage "stopping"
  [[ -n $tail_pid ]] && kill "$tail_pid" 2>/dev/null
  if [[ -n $agent_pid ]] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    info "agent stopped"
  fi
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null || true
    info "back-end simulator stopped"
  fi
  lpadmin -x "$cups_queue" 2>/dev/null && info "print queue $cups_queue removed"
  info "the working directory stays for a look: $workdir"
  info "RabbitMQ and CUPS keep running; stop them with: bash scripts/test-services.sh stop"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

stage "4/8 back-end simulator"
"$sim_bin" --port 0 --connection-string "$broker_url" --first-id "$(date +%s)" \
  >"$workdir/backend-sim.out" 2>"$workdir/backend-sim.log" &
sim_pid=$!
wait_until 20 grep -q '^listening on ' "$workdir/backend-sim.out" ||
  fail "the back-end simulator did not start" "its log: $workdir/backend-sim.log" \
    "$(tail -n 5 "$workdir/backend-sim.log" 2>/dev/null)"
sim_addr=$(sed -n 's/^listening on //p' "$workdir/backend-sim.out" | head -n 1)
api_url=http://$sim_addr/
info "listening on $sim_addr (log: $workdir/backend-sim.log)"

stage "5/8 demo receipt printer $demo: raw CUPS queue $cups_queue, jobs land in a file"
printer_out=$workdir/printer-output.bin
: >"$printer_out"
# The queue as a box gets it (not shared, only the service user and root may
# print, failed jobs dropped, stuck ones cancelled), with the capture device.
bash packaging/tillnex-setup-printer --uri "tillnex-capture:$printer_out" "$demo" >"$workdir/lpadmin.err" 2>&1 ||
  fail "creating the CUPS queue $cups_queue" "$(cat "$workdir/lpadmin.err")"
info "queue $cups_queue -> $printer_out"
# The simulated USB bus: a stand-in lsusb that lists the demo printer.
mkdir -p "$workdir/bin" "$workdir/usb"
install -m 0755 tests/agent/fixtures/bin/lsusb "$workdir/bin/lsusb"
echo "$demo Demo Receipt Printer (simulated USB)" >"$workdir/usb/devices"
info "THE USB BUS IS SIMULATED: a stand-in lsusb ($workdir/bin/lsusb) lists the demo printer;"
info "printing is real: the agent prints through the real CUPS queue."

stage "6/8 agent: tillnex -v in $workdir"
printf 'TILLNEX_CORE_API_URL=%s\n' "$api_url" >"$workdir/.env"
printf '# USB devices the agent may use, as vendor:product\n%s\n' "$demo" >"$workdir/allowed_peripherals.txt"
info ".env: TILLNEX_CORE_API_URL=$api_url"
info "allowed_peripherals.txt: $demo"
(
  cd "$workdir"
  export PATH="$workdir/bin:$PATH" TILLNEX_FAKE_USB_DIR="$workdir/usb"
  exec "$agent_bin" -v
) >"$workdir/agent.log" 2>&1 &
agent_pid=$!
info "agent running, pid $agent_pid, log $workdir/agent.log"
ctl() { "$ctl_bin" --dir "$workdir" "$@"; }

activation_code() { sed -n 's/^TILLNEX_ACTIVATION_CODE=//p' "$workdir/tillnex.conf" 2>/dev/null; }
agent_alive() { kill -0 "$agent_pid" 2>/dev/null; }
agent_failed() {
  fail "$1" "the agent's last lines ($workdir/agent.log):" "$(tail -n 15 "$workdir/agent.log")"
}
code_known() { agent_alive && [[ -n $(activation_code) ]]; }
wait_until "$stage_timeout" code_known || agent_failed "the agent did not register with the back-end simulator"
agent_alive || agent_failed "the agent ended"
code=$(activation_code)
info "the agent registered; activation code $code"

stage "7/8 attach the box to a store with its activation code"
curl -fsS --max-time 10 -H 'Content-Type: application/json' \
  -d "{\"activationCode\": \"$code\", \"store\": \"demo shop\"}" "${api_url}admin/attach" >/dev/null ||
  fail "attaching activation code $code through the simulator (${api_url}admin/attach)"
info "attached; the agent now polls for its broker connection string and token"
version_answered() { agent_alive && ctl --timeout 5 version >"$workdir/version.out" 2>"$workdir/version.err"; }
wait_until "$stage_timeout" version_answered ||
  agent_failed "the agent did not answer \"version\" on its queue ($(cat "$workdir/version.err"))"
box_id=$(sed -n 's/^TILLNEX_TILLNEX_ID=//p' "$workdir/tillnex.conf")
info "\"version\" on queue $box_id-main answered: $(cat "$workdir/version.out")"
ctl status | sed 's/^/   | /'

stage "8/8 print a test receipt through the agent (queue $box_id-$vid-$pid)"
# Only refusals (queue not served yet) are tried again: they send nothing.
printed() {
  agent_alive || return 2
  ctl print "$demo" >"$workdir/print.out" 2>"$workdir/print.err" && return 0
  grep -qE "does not exist|nobody is serving" "$workdir/print.err" && return 1
  return 2
}
print_status=1
end=$((SECONDS + stage_timeout))
while ((SECONDS < end)); do
  printed && print_status=0 || print_status=$?
  ((print_status == 1)) || break
  sleep 1
done
((print_status == 0)) || agent_failed "printing through the agent failed: $(cat "$workdir/print.err")"
info "$(cat "$workdir/print.out")"
job_done() { [[ -s $printer_out ]] && ! lpstat -o "$cups_queue" 2>/dev/null | grep -q .; }
wait_until 30 job_done || fail "CUPS did not write the job to $printer_out" "lpstat -o: $(lpstat -o 2>&1)"
info "the receipt's bytes in $printer_out ($(stat -c %s "$printer_out") bytes, ESC/POS codes shown as ^[):"
cat -v "$printer_out" | sed 's/^/   | /'
echo

stage "the agent keeps running; its log follows. Ctrl-C stops it and the simulator."
info "try the operator tool yourself:"
info "  $ctl_bin --dir $workdir status"
info "  $ctl_bin --dir $workdir usb"
info "  $ctl_bin --dir $workdir version"
info "  $ctl_bin --dir $workdir print $demo \"hello\""
echo
tail -n +1 -f "$workdir/agent.log" &
tail_pid=$!
wait "$agent_pid" || true
agent_pid=
fail "the agent ended by itself" "its log: $workdir/agent.log"
