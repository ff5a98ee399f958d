#!/usr/bin/env bash
# Writes the ABI baseline that the test command checks the shared library
# against (packaging/abi/), from the release build. Run it when an ABI change
# is meant, and raise NFQUEUE_SOVERSION when the change is incompatible.
#   scripts/abi-baseline.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run test
scripts/build.sh release netfilter_shared
library=$(readlink -f build/release/netfilter/libnfqueue-netfilter.so)
mkdir -p packaging/abi
abidw --headers-dir include/netfilter --drop-private-types --drop-undefined-syms --no-corpus-path \
  --no-show-locs --no-comp-dir-path --out-file packaging/abi/libnfqueue-netfilter.abi "$library"
echo "abi-baseline: wrote packaging/abi/libnfqueue-netfilter.abi from $library"
