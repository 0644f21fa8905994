#!/usr/bin/env bash
# Configures and builds the installer and its tests into build/ (or $BUILD_DIR).
# Extra arguments go to the CMake configure step, e.g. -DINSTALLER_UPDATE_SERVERS=...
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
