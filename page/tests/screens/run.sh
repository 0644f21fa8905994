#!/usr/bin/env bash
# Runs the screen tests in headless Chromium against the built page folder
# given as $1 (the CMake build writes it to <build>/page-dist). One test file
# at a time: each starts its own browser, and the machine may be shared.
set -euo pipefail

if [[ $# -ne 1 || ! -f $1/index.html ]]; then
  echo "usage: $0 BUILT_PAGE_DIR (a folder holding the built index.html)" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
PAGE_DIST=$(realpath "$1")
export PAGE_DIST

# The runner applies --test-timeout to each file as a whole; inside, every
# wait is bounded by the harness.
exec node --test --test-concurrency=1 --test-timeout=600000 "$here"/*.test.mjs
