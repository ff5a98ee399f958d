#!/usr/bin/env bash
# End-to-end benchmark, as root (`make bench`): installs what is missing,
# builds the release configuration and runs bench/e2e.py with the arguments
# given, which does the measuring and reporting (see --help, bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

prebuilt=0
for arg in "$@"; do
  case "$arg" in
    -h | --help) exec /usr/bin/python3 bench/e2e.py --help ;;
    --prebuilt) prebuilt=1 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (it makes network namespaces and binds netfilter queues)" >&2
  exit 1
fi

# The release configuration holds the tests too: it needs their toolchain to configure.
scripts/install-deps.sh run test bench
if [ "$prebuilt" -eq 0 ]; then
  echo "bench: building (release, with benchmarks)"
  scripts/build.sh release nfqueue nfqueue-parking nfq-reference nfq-library nfq-traffic nfqueue_python
fi
exec /usr/bin/python3 bench/e2e.py "$@"
