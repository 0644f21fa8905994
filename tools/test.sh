#!/usr/bin/env bash
# The whole test suite from a fresh checkout: dependencies, build, then every
# test (C++ units, page units, the real window) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600
