#!/usr/bin/env bash
# Long soak, as root: builds the release configuration and runs the long
# form of each soak in tests/kernel (*_soak_test.cpp: the packet path
# assembled in-process, the daemon binary, and the pull queue answered from
# several threads) until the kernel has queued N packets in each, in a
# private network namespace per form. Each form prints the packets queued
# per queue, the accounting table and, for the daemon, its resident set at
# start and end; any unaccounted packet, stall or growth fails it.
#   scripts/soak.sh [--packets N] [--prebuilt DIR]
#
#   --packets N     packets for the kernel to queue per form (default 3000000)
#   --prebuilt DIR  take the test binaries from the build tree DIR, built
#                   already, instead of building build/release
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "soak: $*" >&2
  exit 1
}

packets=3000000
prebuilt=""
while [ $# -gt 0 ]; do
  case "$1" in
    --packets)
      [ $# -ge 2 ] || die "--packets needs a number"
      packets=$2
      shift
      ;;
    --prebuilt)
      [ $# -ge 2 ] || die "--prebuilt needs a build directory"
      prebuilt=$2
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
  shift
done
[[ $packets =~ ^[1-9][0-9]*$ ]] || die "--packets must be a positive number, not '$packets'"
[ "$(id -u)" -eq 0 ] || die "run as root (it makes network namespaces and binds netfilter queues)"

soaks=(handoff_soak_test daemon_soak_test pull_queue_soak_test)
if [ -n "$prebuilt" ]; then
  build=$prebuilt
else
  scripts/install-deps.sh run test
  echo "soak: building (release)"
  scripts/build.sh release "${soaks[@]}"
  build=build/release
fi
for soak in "${soaks[@]}"; do
  [ -x "$build/tests/kernel/$soak" ] || die "no $build/tests/kernel/$soak"
done

echo "soak: $packets packets per form"
for soak in "${soaks[@]}"; do
  NFQUEUE_SOAK_PACKETS=$packets "$build/tests/kernel/$soak" --gtest_filter='*/Long' --gtest_color=no
done
