#!/usr/bin/env bash
# The installed library as someone else's program meets it, as root: stages
# an install (scripts/stage-install.sh) in a temporary directory, builds
# tests/package/consumer against that prefix only, once with CMake
# (find_package(nfqueue)) and once with pkg-config (nfqueue.pc), and runs each
# build in a network namespace of its own whose loopback UDP to one port is
# diverted to queue 0. The namespace ends with the program.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$repo/tests/package/consumer
port=5300

work=$(mktemp -d "${TMPDIR:-/tmp}/nfqueue-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$repo/scripts/stage-install.sh" "$prefix" "$work/stage-build"

echo "== CMake: find_package(nfqueue) with CMAKE_PREFIX_PATH=$prefix"
cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cmake"

echo "== pkg-config: nfqueue.pc from $prefix"
pc=$(find "$prefix" -name nfqueue.pc)
export PKG_CONFIG_PATH=${pc%/*}
libdir=$(pkg-config --variable=libdir nfqueue)
# shellcheck disable=SC2046 # pkg-config's flags are meant to split into words
c++ -O2 -o "$work/consumer-pkg-config" "$consumer/main.cpp" $(pkg-config --cflags --libs nfqueue) \
  -Wl,-rpath,"$libdir"

status=0
for binary in "$work/cmake/nfqueue-consumer" "$work/consumer-pkg-config"; do
  echo "== run ${binary#"$work"/}"
  # The shared library must come from the prefix, not from anywhere else.
  resolved=$(ldd "$binary" | grep 'libnfqueue-netfilter\.so')
  echo "$resolved"
  if [[ $resolved != *"=> $prefix/"* ]]; then
    echo "consumer_test: ${binary##*/} does not load the staged library" >&2
    status=1
    continue
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  timeout -k 5 60 unshare --net sh -ec 'ip link set lo up
    iptables -A INPUT -p udp --dport "$1" -j NFQUEUE --queue-num 0
    exec "$0" "$1"' "$binary" "$port" || status=1
done
exit "$status"
