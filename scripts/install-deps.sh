#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent; safe to run again. Needs root.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake pkg-config g++ git
  libgtest-dev libgmock-dev googletest
  # libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev
  librabbitmq-dev libhidapi-dev libusb-1.0-0-dev libcpp-httplib-dev libcups2-dev
  # sanitizers, fuzzing, thread-safety analysis
  clang-19 libclang-rt-19-dev
  # runtime tools the agent starts
  bash sed usbutils cups-bsd
  # real peers for the tests
  rabbitmq-server cups cups-client umockdev libumockdev-dev udev
  python3 python3-pika
  procps psmisc curl
  # the fleet run (scripts/fleet.sh): a network namespace of its own
  iproute2
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: must run as root" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages already installed"
  exit 0
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
