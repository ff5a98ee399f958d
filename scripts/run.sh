#!/usr/bin/env bash
# Builds the daemon and runs it on queues 0, 1 and 2 (as root, or with
# CAP_NET_ADMIN). Divert traffic to it with iptables ... -j NFQUEUE.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release
exec build/release/backend/nfqueue/nfqueue
