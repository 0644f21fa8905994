#!/usr/bin/env bash
# Configures and builds the installer and its tests into build/ (or $BUILD_DIR),
# with every server on loopback (cmake/local-servers.cmake) as the demo and the
# tests serve them. Extra arguments go to the CMake configure step, e.g.
# -DINSTALLER_UPDATE_SERVERS=...
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -C cmake/local-servers.cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
