#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test; only
# what is missing, so it is cheap to call before every build.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkg-config libnetfilter-queue-dev libtins-dev
  # tests, sanitizers, fuzzing, lint
  clang libclang-rt-14-dev clang-tidy clang-format libgtest-dev
  # kernel tests and the demo: namespaces, firewall rules, privilege drop
  iptables iproute2 util-linux
  # the service unit's system-call filter is checked against a trace of the daemon
  strace
  # benchmarks
  libbenchmark-dev gnuplot-nox iperf3 python3
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
