#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB) in BUILD_DIR: nfqueue (the daemon,
# its systemd unit and socket, nfqueue(8)), libnfqueue-netfilter0 (the shared
# library) and libnfqueue-netfilter-dev (headers, static library, CMake
# package, nfqueue.pc). Installed under /usr, compiled with Debian's build
# flags (dpkg-buildflags: hardening), without tests, benchmarks or tools.
#   scripts/deb.sh [BUILD_DIR]   (default: build/deb); the .deb files end up there
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/deb}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNFQUEUE_TESTS=OFF -DNFQUEUE_BENCH=OFF -DNFQUEUE_TOOLS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
