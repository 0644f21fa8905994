#!/usr/bin/env bash
# Runs a command that touches the system's own folders with private ones: as
# root, in a private mount namespace, a tmpfs over /Applications and a machine
# id of its own over the system's machine-id files, so whatever the machine
# holds there is neither read nor touched.
# The command sees PRIVATE_APPLICATIONS=1 and PRIVATE_MACHINE_ID=<the id> once
# that is so. With PRIVATE_APPLICATIONS_FOLDER naming a folder, that folder is
# bound over /Applications instead of the tmpfs, for commands that install more
# than a small tmpfs holds.
#
#   private-system.sh COMMAND [ARGS...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

if ((EUID != 0)); then
  # Another user cannot write /Applications, nor make it: the machine's folder
  # is safe from the command as it is. The machine id cannot be replaced, so
  # the cases that need one of their own skip.
  if [[ -e /Applications && -w /Applications ]]; then
    echo "/Applications is writable by this user; run as root so it can be replaced" >&2
    exit 1
  fi
  PRIVATE_APPLICATIONS=1 exec "$@"
fi

scratch=$(mktemp -d)
# A missing mount point is made and left for good: removing a folder that
# another run's namespace has mounted over detaches that mount, and the other
# run would go on writing into the machine's own folder. An empty, root-owned
# /Applications is also what the user branch above takes as safe. The stand-in
# reads /etc/machine-id first, so the second file is covered only where it
# exists.
mkdir -p /Applications
[[ -e /etc/machine-id ]] || : > /etc/machine-id
machine_id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "$machine_id" > "$scratch/machine-id"

if [[ -n ${PRIVATE_APPLICATIONS_FOLDER:-} ]]; then
  mount_applications='mount --bind "$PRIVATE_APPLICATIONS_FOLDER" /Applications'
else
  mount_applications='mount -t tmpfs -o size=64m,mode=0755 private-applications /Applications'
fi

status=0
unshare --mount --propagation private \
  sh -c "$mount_applications"' &&
         mount --bind "$0/machine-id" /etc/machine-id &&
         { [ ! -e /var/lib/dbus/machine-id ] || mount --bind "$0/machine-id" /var/lib/dbus/machine-id; } &&
         PRIVATE_APPLICATIONS=1 exec "$@"' \
  "$scratch" env PRIVATE_MACHINE_ID="$machine_id" "$@" || status=$?
rm -rf "$scratch"
exit "$status"
