#!/usr/bin/env bash
# Builds and starts the installer. With a display ($DISPLAY) the window opens
# there; without one it runs under a virtual display for a few seconds and
# leaves a screenshot in demo-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
executable="${BUILD_DIR:-build}/Brindle Tune Forge Installer.app/Contents/MacOS/brindle-tune-forge-installer"
export WEBKIT_DISABLE_DMABUF_RENDERER=1

if [ -n "${DISPLAY:-}" ]; then
  exec "$executable"
fi

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
sleep 1
export DISPLAY=$display
mkdir -p demo-artifacts
dbus-run-session -- bash -c '
  "$1" & app=$!
  sleep 5
  import -window root demo-artifacts/window.png
  kill "$app"; wait "$app" 2>/dev/null || true
' demo "$executable"
echo "The installer ran on a virtual display; its window: demo-artifacts/window.png"
