#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test.
# The kernel tests need root; each case makes a network namespace of its own.
#   1. release build: unit and kernel tests
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build: unit and kernel tests
#   3. ThreadSanitizer build: the threaded tests
#   4. fuzzing: each libFuzzer target for a bounded time (NFQUEUE_FUZZ_SECONDS, default 60)
#   5. lint: clang-format and clang-tidy
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

# Kernel cases run one at a time: they pace traffic, and a loaded host would
# turn their timing into noise.
run_tests() {
  ctest --test-dir "build/$1" --output-on-failure --timeout 600 -L unit -j "$jobs"
  ctest --test-dir "build/$1" --output-on-failure --timeout 600 -L kernel
}

echo "== release build: unit and kernel tests"
scripts/build.sh release
run_tests release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit and kernel tests"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 run_tests asan

echo "== ThreadSanitizer: threaded tests"
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1 run_tests tsan

echo "== fuzzing"
scripts/fuzz.sh "${NFQUEUE_FUZZ_SECONDS:-60}"

echo "== lint"
scripts/lint.sh

echo "== all tests passed"
