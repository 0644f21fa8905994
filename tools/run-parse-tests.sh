#!/usr/bin/env bash
# Starts PostgreSQL and Parse Server on 127.0.0.1 (tools/parse-test-env.sh),
# runs the page's analytics integration test against them, and stops both.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/tools/parse-test-env.sh" \
  bash -c 'cd "$1/page" && npx vitest run src/services/analytics.integration.test.ts' run-parse-tests "$root"
