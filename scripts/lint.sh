#!/usr/bin/env bash
# Style and static checks, every finding an error: clang-format (the root
# .clang-format) on all our C and C++ sources; clang-tidy (the root
# .clang-tidy) on the daemon, the library and the tools; and clang-tidy's
# naming check alone on the tests, the benchmarks, the fuzz targets, the
# Python module's binding and the examples. Name folders to give them every check too:
#   scripts/lint.sh tests bench
# --fix renames whatever breaks the naming convention in all of them:
#   scripts/lint.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."

naming=(-checks='-*,readability-identifier-naming')
# The examples are built against an installed library, so no build of ours
# has their compile commands: they are read with the in-tree headers.
examples_tidy() {
  local example status=0
  for example in $(git ls-files 'examples/*.cpp' 'tests/package/consumer/*.cpp'); do
    clang-tidy -quiet "${naming[@]}" "$@" "$example" -- -std=c++20 -Iinclude || status=1
  done
  return $status
}

fix=false
if [ "${1:-}" = --fix ]; then
  fix=true
  shift
fi
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(netfilter backend tools)
named_only=()
for folder in netfilter backend tools tests bench fuzz python; do
  [[ " ${folders[*]} " == *" $folder "* ]] || named_only+=("$folder")
done

# clang-tidy reads the compile commands of a clang build; the fuzz targets'
# are there only when they are configured.
cmake -S . -B build/tidy -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNFQUEUE_FUZZ=ON >/dev/null

if $fix; then
  # clang-tidy 14 rewrites a lambda's default capture ([&] or [=]) as the
  # renamed variable, which silently changes what the lambda captures: count
  # them in each file before and after.
  captures() { git ls-files '*.cpp' '*.h' | xargs grep -c -E '\[[&=][],]' || true; }
  before=$(captures)
  mapfile -t units < <(git ls-files "${folders[@]/%//*.cpp}" "${named_only[@]/%//*.cpp}")
  run-clang-tidy -quiet "${naming[@]}" -fix -format -p build/tidy -j "$(nproc)" "${units[@]}" >build/tidy/fix.txt 2>&1 || true
  examples_tidy -fix >>build/tidy/fix.txt 2>&1 || true
  echo "lint: renamed (git diff); comments and *.md keep the old names: grep for them" >&2
  if ! diff <(echo "$before") <(captures) >&2; then
    echo "lint: a default capture was rewritten in the files above (< before, > after): put it back" >&2
    exit 1
  fi
  exit 0
fi

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

# The wings' include rule: the pull queue and the hand-off binding stand on
# the core and never include each other's internals; the reject's parts and
# the capture files stand on the core alone, and only the pull queue includes
# the capture files; the core includes none of them; the daemon, the tools
# and the examples see the public headers only.
wing() { git grep -n -E "#include \"netfilter/($1)/" -- "${@:2}" || true; }
crossed=$(wing 'handoff' 'netfilter/pull/*' 'netfilter/core/*'; wing 'pull' 'netfilter/handoff/*' 'netfilter/core/*'
          wing 'pull|handoff|capture' 'netfilter/reject/*'; wing 'reject|capture' 'netfilter/core/*'
          wing 'pull|handoff|reject' 'netfilter/capture/*'; wing 'capture' 'netfilter/handoff/*'
          wing 'core|capture|pull|handoff|reject' 'backend/*' 'tools/*' 'examples/*')
if [ -n "$crossed" ]; then
  echo "$crossed"
  echo "lint: an include crosses the library's wings (CONTRIBUTING.md, Layout)" >&2
  exit 1
fi

tidy() {
  local report=$1
  shift
  if ! run-clang-tidy -quiet -p build/tidy -j "$(nproc)" "$@" >"build/tidy/$report" 2>&1; then
    sed 's/\x1b\[[0-9;]*m//g' "build/tidy/$report" | grep -E 'error:' -A3 | head -100
    echo "lint: clang-tidy found problems (build/tidy/$report)" >&2
    exit 1
  fi
}
mapfile -t units < <(git ls-files "${folders[@]/%//*.cpp}")
tidy report.txt "${units[@]}"
if [ ${#named_only[@]} -gt 0 ]; then
  mapfile -t units < <(git ls-files "${named_only[@]/%//*.cpp}")
  tidy naming.txt "${naming[@]}" "${units[@]}"
fi
if ! examples_tidy >build/tidy/examples.txt 2>&1; then
  grep -E 'error:' -A3 build/tidy/examples.txt | head -100
  echo "lint: clang-tidy found problems in the examples (build/tidy/examples.txt)" >&2
  exit 1
fi
