#!/usr/bin/env bash
# Renders the page's pictures from their hand-drawn sources in
# page/src/assets/images/src/ to the PNGs beside them, then shrinks those to
# 8-bit palettes. The PNGs are checked in, so only whoever edits a source needs
# this: librsvg2-bin, pngquant and optipng, and fonts-dejavu-core for the
# lettering, from Debian. background.svg and warning.svg are used as they are.
set -euo pipefail
cd "$(dirname "$0")/../page/src/assets/images"

for tool in rsvg-convert:librsvg2-bin pngquant:pngquant optipng:optipng; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    echo "render-images: ${tool%%:*} is missing; install the Debian package ${tool#*:}" >&2
    exit 1
  fi
done

# pngquant refuses (and so stops the run) when a palette would fall below the
# lower quality bound, rather than writing a visibly banded picture.
shrink() {
  pngquant --quality=80-98 --speed=1 --strip --force --output "$1" -- "$1"
  optipng -quiet -o5 -- "$1"
}

for source in src/*.svg; do
  picture="$(basename "${source%.svg}").png"
  rsvg-convert --output "$picture" -- "$source"
  shrink "$picture"
done

# The header's mark is the icon's tile alone: its drop shadow would only blur
# at twenty pixels.
rsvg-convert --export-id mark --width 64 --height 64 --output logo.png -- src/icon.svg
shrink logo.png
