#!/usr/bin/env bash
# Configures, builds and installs the library and the daemon into PREFIX, as
# a user of the project would: none of the tests, benchmarks or tools, and
# GoogleTest and Google Benchmark hidden from CMake, so that needing either
# fails here. Programs built outside the tree against PREFIX (the package
# tests) then see only what an install gives them.
#   scripts/stage-install.sh PREFIX [BUILD_DIR]   (BUILD_DIR default: build/stage)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/stage-install.sh PREFIX [BUILD_DIR]" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
build=${2:-$repo/build/stage}

cmake --no-warn-unused-cli -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DNFQUEUE_TESTS=OFF -DNFQUEUE_BENCH=OFF -DNFQUEUE_TOOLS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" >/dev/null
echo "stage-install: installed into $prefix"
