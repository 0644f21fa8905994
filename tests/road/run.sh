#!/usr/bin/env bash
# Runs the road tests (road.test.mjs, or the test file given as $2) against the
# installer executable given as $1: starts a
# Parse Server on the address and with the application id the installer was
# built for (tools/parse-test-env.sh), and a D-Bus session bus of their own
# (single-instance detection goes through it). The tests start Xvfb,
# WebKitWebDriver, the update and feedback servers and the installer
# themselves and end them by pid.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || ! -x $1 ]]; then
  echo "usage: $0 PATH_TO_INSTALLER_EXECUTABLE [TEST_FILE]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tests=${2:-$here/road.test.mjs}
INSTALLER_EXE=$(realpath "$1")
export INSTALLER_EXE

# The installer's Parse address and application id come from its build.
parse_settings=$(node "$here/parse-settings.mjs" "$INSTALLER_EXE")
read -r PARSE_TEST_PORT PARSE_TEST_APP_ID <<<"$parse_settings"
export PARSE_TEST_PORT PARSE_TEST_APP_ID

source "$root/tests/helpers/private-runtime.sh"

# The runner applies --test-timeout to the whole file; each test has its own
# shorter limit.
"$root/tools/parse-test-env.sh" \
  dbus-run-session -- node --test --test-timeout=840000 "$tests" &
session=$!

# Cut short, every process below this script is told to stop, by pid: the test
# runner ends what the tests started, and parse-test-env.sh then stops its
# servers once its command has ended.
source "$here/process-tree.sh"
trap 'stop_tree "$session"; exit 143' INT TERM
wait "$session"
