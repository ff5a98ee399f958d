#!/usr/bin/env bash
# Builds the daemon and runs it on queues 0, 1 and 2 (as root, or with
# CAP_NET_ADMIN). Divert traffic to it with iptables ... -j NFQUEUE. The
# build's progress goes to standard error; standard output is the daemon's.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
scripts/build.sh run nfqueue >&2
exec build/run/backend/nfqueue/nfqueue
