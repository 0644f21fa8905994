# Sourced by the scripts that start a D-Bus session of their own. The
# session's accessibility bus puts its socket in the user's runtime folder, and
# without one in ~/.cache/at-spi, shared by every session of the user: there
# another session's bus replaces or removes it, and GTK then waits 25 s for a
# registry that never answers. Each run gets a runtime folder of its own,
# removed when the script exits.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
