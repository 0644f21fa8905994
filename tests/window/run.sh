#!/usr/bin/env bash
# Runs the window tests against the installer executable given as $1, inside a
# D-Bus session bus of their own (single-instance detection goes through it).
# The tests start Xvfb, WebKitWebDriver and the installer themselves and end
# them by pid; this script starts only the bus session and the test runner.
set -euo pipefail

if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: $0 PATH_TO_INSTALLER_EXECUTABLE" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
INSTALLER_EXE=$(realpath "$1")
export INSTALLER_EXE

source "$here/../helpers/private-runtime.sh"

# The runner applies --test-timeout to the whole file; each test has its own
# shorter limit.
dbus-run-session -- node --test --test-timeout=600000 "$here/window.test.mjs" "$here/hostile.test.mjs" &
session=$!

# Cut short, the runner (which ends what the tests started) and the bus daemon
# are the children of the bus session: they are told to stop, by pid.
stop() {
  local children
  children=$(cat /proc/"$session"/task/*/children 2>/dev/null || true)
  [[ -n $children ]] && kill -TERM $children 2>/dev/null
  wait "$session"
}
trap 'stop; exit 143' INT TERM
wait "$session"
