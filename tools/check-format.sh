#!/usr/bin/env bash
# Fails when a tracked C++ source or header differs from what clang-format
# makes of it with the repository's .clang-format; prints where.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
