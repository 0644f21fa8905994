#!/usr/bin/env bash
# Runs a command that writes the system applications folder with an empty
# /Applications of its own: as root, a tmpfs mounted over it in a private mount
# namespace, so whatever the machine holds there is neither read nor touched.
# The command sees PRIVATE_APPLICATIONS=1 once that is so. With
# PRIVATE_APPLICATIONS_FOLDER naming a folder, that folder is bound there
# instead, for commands that install more than a small tmpfs holds.
#
#   private-applications.sh COMMAND [ARGS...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

if ((EUID != 0)); then
  # Another user cannot write /Applications, nor make it: the machine's folder
  # is safe from the command as it is.
  if [[ -e /Applications && -w /Applications ]]; then
    echo "/Applications is writable by this user; run as root so it can be replaced" >&2
    exit 1
  fi
  PRIVATE_APPLICATIONS=1 exec "$@"
fi

# A mount point is needed; one made here is removed again.
made=
if [[ ! -e /Applications ]]; then
  mkdir /Applications
  made=1
fi
status=0
if [[ -n ${PRIVATE_APPLICATIONS_FOLDER:-} ]]; then
  mount_command='mount --bind "$PRIVATE_APPLICATIONS_FOLDER" /Applications'
else
  mount_command='mount -t tmpfs -o size=64m,mode=0755 private-applications /Applications'
fi
unshare --mount --propagation private \
  sh -c "$mount_command"' && PRIVATE_APPLICATIONS=1 exec "$@"' \
  sh "$@" || status=$?
[[ -n $made ]] && rmdir /Applications
exit "$status"
