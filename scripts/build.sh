#!/usr/bin/env bash
# Builds one configuration into build/<name>: every target, or only those
# named. Warnings are errors in all of them (NFQUEUE_WERROR): these are the
# builds we develop, test and lint with.
#   scripts/build.sh [release|run|gcc-release|asan|tsan|fuzz] [target...]
#     release      RelWithDebInfo, the default compiler (g++), everything: what the tests run
#     run          the same without tests and benchmarks: the daemon and nfq-traffic for
#                  scripts/run.sh and scripts/demo.sh, which need no test toolchain
#     gcc-release  Release (-O3) with g++: where g++'s optimiser warns most (array bounds)
#     asan, tsan   clang with AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer
#     fuzz         clang with libFuzzer, ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."

config=${1:-release}
shift $(($# > 0 ? 1 : 0))
targets=()
if [ $# -gt 0 ]; then
  targets=(--target "$@")
fi
jobs=$(nproc)
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# shellcheck disable=SC2054 # address,undefined is one value: the sanitizer list
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  run) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNFQUEUE_TESTS=OFF -DNFQUEUE_BENCH=OFF) ;;
  gcc-release) flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug "${clang[@]}" -DNFQUEUE_SANITIZE=address,undefined -DNFQUEUE_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" -DNFQUEUE_SANITIZE=thread -DNFQUEUE_BENCH=OFF) ;;
  fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" -DNFQUEUE_FUZZ=ON -DNFQUEUE_SANITIZE=address,undefined
               -DNFQUEUE_BENCH=OFF -DNFQUEUE_TESTS=OFF) ;;
  *) echo "build: unknown configuration '$config'" >&2; exit 2 ;;
esac

echo "build: $config${targets[*]:+ (${targets[*]:1})} in build/$config"
cmake -S . -B "build/$config" -DNFQUEUE_WERROR=ON "${flags[@]}" >/dev/null
# The build's own progress lines show what it is at; a full build takes a minute or so.
cmake --build "build/$config" -j "$jobs" "${targets[@]}"
