#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test.
# The kernel and package tests need root; each kernel case makes a network
# namespace of its own. Warnings are errors in every build here.
#   1. release build: unit, kernel and package tests (the project installed
#      into a staging prefix and used from a program outside the tree; the
#      Debian packages built and checked with lintian), and the unit tests
#      once more as nobody, which shows that they need no privilege
#   2. g++ Release build of every target (-O3, where g++ warns most)
#   3. AddressSanitizer + UndefinedBehaviorSanitizer build: unit and kernel tests
#   4. ThreadSanitizer build: the tests labelled threads
#   5. fuzzing: each libFuzzer target for a bounded time (NFQUEUE_FUZZ_SECONDS, default 60)
#   6. lint: clang-format and clang-tidy
# It ends with a list of every case skipped, and why.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run test
jobs=$(nproc)

# Each ctest run writes what its cases did here (JUnit), for the closing list
# of skipped cases; nobody's run writes into a folder of its own.
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
chmod 0711 "$results"
mkdir "$results/nobody"
chown 65534:65534 "$results/nobody"
# recorded NAME CTEST-COMMAND...: runs it with its cases written to $results/NAME.xml,
# the whole output of a passed case too (a skipped one's reason is in it).
recorded() {
  local name=$1
  shift
  "$@" --output-junit "$results/$name.xml" --test-output-size-passed 1048576
}

# Kernel cases run one at a time: they pace traffic, and a loaded host would
# turn their timing into noise. A second argument narrows both to the tests
# that also carry that label.
run_tests() {
  local only=(${2:+-L "$2"})
  recorded "$1-unit" ctest --test-dir "build/$1" --output-on-failure --timeout 600 -L unit "${only[@]}" -j "$jobs"
  recorded "$1-kernel" ctest --test-dir "build/$1" --output-on-failure --timeout 600 -L kernel "${only[@]}"
}

echo "== release build: unit, kernel and package tests"
scripts/build.sh release
run_tests release
recorded nobody/release-unit scripts/unit-as-nobody.sh release -j "$jobs"
recorded release-package ctest --test-dir build/release --output-on-failure --timeout 900 -L package

echo "== g++ Release build, every target"
scripts/build.sh gcc-release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit and kernel tests"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 run_tests asan

echo "== ThreadSanitizer: the tests labelled threads"
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1 run_tests tsan threads

echo "== fuzzing"
scripts/fuzz.sh "${NFQUEUE_FUZZ_SECONDS:-60}"

echo "== lint"
scripts/lint.sh

echo "== all tests passed"
/usr/bin/python3 tests/support/skipped_cases.py "$results"
