#!/usr/bin/env bash
# Installs the Debian packages of the named sets; only what is missing, so it
# is cheap to call before every build.
#   scripts/install-deps.sh [run] [package] [test] [bench]   (no set: run)
#     run      building and running the daemon, the demo and the traffic tool
#     package  building the Debian packages (scripts/deb.sh), with run
#     test     the test command's toolchain: clang, sanitizers, GoogleTest,
#              clang-tidy and clang-format, strace, systemd-analyze, tcpdump,
#              tshark, Google Benchmark (the micro-benchmarks are built, not
#              run), the Python module and its tests, and the packaging and
#              its checks
#     bench    the benchmarks: Google Benchmark, gnuplot, iperf3, the Python
#              module, perf
set -euo pipefail

run=(
  # build
  cmake make g++ pkg-config libnetfilter-queue-dev libnetfilter-conntrack-dev libtins-dev libpcap-dev
  # namespaces, firewall rules (the demo, the kernel tests)
  iptables iproute2 util-linux
)
# cpack finds libraries with file, dependencies with dpkg-shlibdeps; the
# build flags come from dpkg-buildflags; the Python module (python3-nfqueue)
# is built for Debian's python3 with pybind11.
package=(file dpkg-dev python3-dev pybind11-dev)
test=(
  # sanitizers, fuzzing, lint, unit and kernel tests
  clang libclang-rt-14-dev clang-tidy clang-format libgtest-dev libbenchmark-dev
  # the service unit is checked by systemd-analyze, and what it allows
  # against a trace of the daemon
  strace systemd
  # captures made on the machine, and a recording's comments filtered as a user filters them
  tcpdump tshark
  # the package tests: Debian packages checked by lintian and a Python
  # program; the manual pages rendered by man
  "${package[@]}" lintian python3 man-db
  # nfqueue-stat's Prometheus text, read back by Prometheus' own parser
  python3-prometheus-client
  # the ABI check: abidw and abidiff
  abigail-tools
  # the Python module's tests: pytest, its stubs checked by mypy's stubtest,
  # a payload rewritten with scapy
  python3-pytest mypy python3-scapy
)
# perf shows where a consumer's time goes, where a figure misses its mark.
bench=(libbenchmark-dev gnuplot-nox iperf3 python3 python3-dev pybind11-dev linux-perf)

[ $# -gt 0 ] || set -- run
packages=()
for set in "$@"; do
  case "$set" in
    run) packages+=("${run[@]}") ;;
    package) packages+=("${run[@]}" "${package[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "install-deps: unknown set '$set' (run, package, test, bench)" >&2; exit 2 ;;
  esac
done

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
