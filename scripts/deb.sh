#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB) in BUILD_DIR: nfqueue (the daemon,
# its systemd unit and socket, nfqueue(8)), libnfqueue-netfilter<SOVERSION>
# (the shared library), libnfqueue-netfilter-dev (headers, static library,
# CMake package, nfqueue.pc, libnfqueue-netfilter(3), the guide and the
# examples) and python3-nfqueue (the Python module, its guide and examples). Installed under /usr, compiled with Debian's build flags
# (dpkg-buildflags: hardening), without tests, benchmarks or tools. Installs
# what is missing first (scripts/install-deps.sh package).
#   [NFQUEUE_MAINTAINER="Name <address>"] scripts/deb.sh [BUILD_DIR]
#     BUILD_DIR defaults to build/deb; the .deb files end up there.
#     NFQUEUE_MAINTAINER names who builds them (default: a placeholder).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/deb}

"$repo/scripts/install-deps.sh" package
maintainer=(${NFQUEUE_MAINTAINER:+"-DNFQUEUE_MAINTAINER=$NFQUEUE_MAINTAINER"})
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNFQUEUE_TESTS=OFF -DNFQUEUE_BENCH=OFF -DNFQUEUE_TOOLS=OFF "${maintainer[@]}" \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
