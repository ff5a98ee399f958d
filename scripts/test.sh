#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test
# (the kernel tests need root; they make a network namespace per case).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

echo "== release build: unit and kernel tests"
scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300
