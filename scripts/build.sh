#!/usr/bin/env bash
# Builds one configuration into build/<name>: every target, or only those named.
#   scripts/build.sh [release|asan|tsan|fuzz] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

config=${1:-release}
shift $(($# > 0 ? 1 : 0))
targets=()
if [ $# -gt 0 ]; then
  targets=(--target "$@")
fi
jobs=$(nproc)
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
               -DNFQUEUE_SANITIZE=address,undefined -DNFQUEUE_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
               -DNFQUEUE_SANITIZE=thread -DNFQUEUE_BENCH=OFF) ;;
  fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
               -DNFQUEUE_FUZZ=ON -DNFQUEUE_SANITIZE=address,undefined -DNFQUEUE_BENCH=OFF -DBUILD_TESTING=OFF) ;;
  *) echo "build: unknown configuration '$config'" >&2; exit 2 ;;
esac

cmake -S . -B "build/$config" "${flags[@]}" >/dev/null
cmake --build "build/$config" -j "$jobs" "${targets[@]}" >/dev/null
