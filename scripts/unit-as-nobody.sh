#!/usr/bin/env bash
# Runs the unit tests of build/<config> as nobody, to show that they need no
# privilege. Run as root, after scripts/build.sh <config>:
#   scripts/unit-as-nobody.sh [config] [ctest options...]
# The clone may lie where nobody cannot pass (under /root, in a mode-0700
# temporary folder). So the tests run in a mount namespace of their own, in
# which an open tmpfs covers the first folder on the way that nobody cannot
# enter, the clone is mounted back at its own path inside it, and ctest's
# logs go to a tmpfs of nobody's. Nothing changes outside that namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

config=${1:-release}
shift $(($# > 0 ? 1 : 0))
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all)
[ "$(id -u)" -eq 0 ] || { echo "unit-as-nobody: run as root" >&2; exit 2; }
[ -d "build/$config" ] || { echo "unit-as-nobody: no build/$config" >&2; exit 2; }

clone=$PWD
blocked=
path=
IFS=/ read -ra parts <<<"${clone#/}"
for part in "${parts[@]}"; do
  path+=/$part
  if ! "${nobody[@]}" test -x "$path"; then
    blocked=$path
    break
  fi
done
if [ "$blocked" = "$clone" ]; then
  echo "unit-as-nobody: nobody cannot enter the clone itself ($clone)" >&2
  exit 2
fi
mkdir -p "build/$config/Testing"

# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private bash -euc '
  clone=$1 blocked=$2 config=$3
  shift 3
  if [ -n "$blocked" ]; then
    # Held open across the cover: its path then leads into the empty tmpfs.
    exec 3<"$clone"
    mount -t tmpfs -o mode=0755 nfqueue-open "$blocked"
    mkdir -p "$clone"
    mount --no-canonicalize --bind /proc/self/fd/3 "$clone"
    exec 3<&-
  fi
  mount -t tmpfs -o mode=0755,uid=65534,gid=65534 nfqueue-testing "$clone/build/$config/Testing"
  exec "$@"
' _ "$clone" "$blocked" "$config" \
  "${nobody[@]}" ctest --test-dir "build/$config" --output-on-failure --timeout 600 -L unit "$@"
