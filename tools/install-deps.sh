#!/usr/bin/env bash
# Installs what building, running and testing the installer needs: Debian
# packages (only those missing) and the page's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev zlib1g-dev p7zip-full libunwind-dev libdw-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth webkit2gtk-driver dbus dbus-x11 at-spi2-core imagemagick x11-utils python3 python3-xlib python3-gi gir1.2-atspi-2.0 xdotool
  postgresql chromium
  squid glib-networking glib-networking-services gsettings-desktop-schemas libproxy1-plugin-webkit
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js and npm are needed for the page build" >&2
  exit 1
fi
if [ ! -d page/node_modules ] || [ page/package-lock.json -nt page/node_modules/.package-lock.json ]; then
  (cd page && npm ci --no-audit --no-fund </dev/null)
fi
if [ ! -d tools/parse-server/node_modules ] || [ tools/parse-server/package-lock.json -nt tools/parse-server/node_modules/.package-lock.json ]; then
  (cd tools/parse-server && npm ci --no-audit --no-fund </dev/null)
fi
