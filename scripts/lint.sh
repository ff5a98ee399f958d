#!/usr/bin/env bash
# Style and static checks, every finding an error: clang-format (the root
# .clang-format) on all our C and C++ sources, and clang-tidy (the root
# .clang-tidy) on the daemon, the library and the tools. Name folders to
# tidy others too:  scripts/lint.sh tests bench
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(netfilter backend tools)
mapfile -t units < <(git ls-files "${folders[@]/%//*.cpp}")
# clang-tidy reads the compile commands of a clang build.
cmake -S . -B build/tidy -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
if ! run-clang-tidy -quiet -p build/tidy -j "$(nproc)" "${units[@]}" >build/tidy/report.txt 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' build/tidy/report.txt | grep -E 'error:' -A3 | head -100
  echo "lint: clang-tidy found problems (build/tidy/report.txt)" >&2
  exit 1
fi
