#!/usr/bin/env bash
# The demo: builds everything, makes a demo release of the product, serves it
# and a feedback server (and a Parse Server for the analytics events) at the
# loopback ports the build points the installer at, and runs the installer.
# With a display ($DISPLAY) the user installs in the window; without one, the
# window runs on a virtual display, WebDriver walks the whole road and the
# screenshots land in demo-artifacts/. Either way it then prints where the
# product was installed and what the launched product reported.
#
# Not root, the product goes to ~/Applications; as root, to /Applications.
# Everything else it writes is in the temporary folder and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The demo walks the signed road: its build carries the public half of a
# release key the demo makes for itself, and its release is signed with the
# private half. Its own build folder keeps that setting away from the tests'
# unsigned build in build/. The key is made once and kept with the build, so a
# second run rebuilds nothing for it.
build_dir=${BUILD_DIR:-demo-build}
export BUILD_DIR=$build_dir
mkdir -p "$build_dir"
DEMO_RELEASE_KEY="$(realpath "$build_dir")/demo-release-key.pem"
export DEMO_RELEASE_KEY
[ -f "$DEMO_RELEASE_KEY" ] || node tools/release-keygen.mjs "$DEMO_RELEASE_KEY" >/dev/null
# Its release (tools/demo-road.mjs) is also the oldest the build accepts.
bash tools/build.sh -DINSTALLER_RELEASE_KEYS="$(cat "$DEMO_RELEASE_KEY.pub")" -DINSTALLER_MINIMUM_RELEASE=1.0.0
executable="$build_dir/Brindle Tune Forge Installer.app/Contents/MacOS/brindle-tune-forge-installer"

# Parse Server listens where the installer's analytics go, with its application id.
parse_settings=$(node tests/road/parse-settings.mjs "$executable")
read -r PARSE_TEST_PORT PARSE_TEST_APP_ID <<<"$parse_settings"
export PARSE_TEST_PORT PARSE_TEST_APP_ID

if [ -n "${DISPLAY:-}" ]; then
  # Shortens start-up on machines without a GPU. Left out of the virtual
  # display's road, where WebDriver's screenshots once stalled with it (they
  # come from the X server now).
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  driver=(node tools/demo-road.mjs "$executable")
else
  # The installer's single-instance check needs a session bus.
  source tests/helpers/private-runtime.sh
  driver=(dbus-run-session -- node tools/demo-road.mjs --headless "$executable")
fi
tools/parse-test-env.sh "${driver[@]}" &
demo=$!

source tests/road/process-tree.sh
trap 'stop_tree "$demo"; exit 143' INT TERM
wait "$demo"
