#!/usr/bin/env bash
# Builds the fuzz configuration and runs every fuzz target for a bounded time,
# each from a copy of its seed corpus in a temporary directory (the repository
# is left as it is). Fails on any crash, leak, sanitizer report or timeout,
# and then keeps the temporary directory with the failing input and the log.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: seconds per target must be a positive number, not '$seconds'" >&2
  exit 2
fi
targets=(ip_packet_fuzz attributes_fuzz conntrack_fuzz message_fuzz reject_fuzz capture_fuzz)

echo "== fuzz build"
scripts/build.sh fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/nfqueue-fuzz.XXXXXX")
failed=0

# The committed seeds are what fuzz/make_seeds.cpp makes: one that changed an
# input format without making them again fails here.
build/fuzz/fuzz/make_seeds "$work/seeds"
if ! diff -r "$work/seeds" fuzz/corpus >&2; then
  echo "fuzz: fuzz/corpus is not what make_seeds makes; run build/fuzz/fuzz/make_seeds fuzz/corpus" >&2
  rm -rf "$work"
  exit 1
fi

# message_fuzz binds netfilter queues in a network namespace it makes itself,
# which takes root; without it, a user namespace gives it that root.
namespace_for() {
  if [[ $1 == message_fuzz && $(id -u) -ne 0 ]]; then
    echo unshare --user --map-root-user --net
  fi
}

for target in "${targets[@]}"; do
  corpus="$work/$target/corpus"
  mkdir -p "$corpus" "$work/$target/artifacts"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$work/$target/log"
  echo "== $target: $seconds s"
  status=0
  # shellcheck disable=SC2046 # the namespace command is meant to split into words
  $(namespace_for "$target") "build/fuzz/fuzz/$target" "$corpus" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$target/artifacts/" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$target: ${runs:-?} executions, exit status $status"
  if [[ $status -ne 0 ]] || compgen -G "$work/$target/artifacts/*" >/dev/null; then
    failed=1
    echo "$target FAILED; its log ends:" >&2
    tail -n 40 "$log" >&2
    echo "failing input(s): $(ls "$work/$target/artifacts")" >&2
  fi
done

if [[ $failed -ne 0 ]]; then
  echo "fuzz: failures kept in $work" >&2
  exit 1
fi
rm -rf "$work"
