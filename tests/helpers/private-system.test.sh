#!/usr/bin/env bash
# Two runs of private-system.sh that overlap, as two checkouts' tests or a test
# and a benchmark do: the first ends while the second is still inside. The
# second must keep its own /Applications to the end, and nothing of it may
# reach the machine's folder. Needs root, as the helper's private folders do.
set -euo pipefail

helper=$(dirname "$0")/private-system.sh
if ((EUID != 0)); then
  echo "needs root: the helper mounts private folders only as root" >&2
  exit 1
fi

signals=$(mktemp -d)
trap 'rm -rf "$signals"' EXIT
mkfifo "$signals/first-inside" "$signals/second-inside" "$signals/first-gone"

# The first run waits inside until the second is inside too, then ends.
bash "$helper" sh -c 'echo > "$1/first-inside"; read _ < "$1/second-inside"' _ "$signals" &
first=$!
read -r _ < "$signals/first-inside"

# The second marks its folder, lets the first end, and once it has, checks
# that its folder is still its own and still takes what it writes.
bash "$helper" sh -c '
  touch /Applications/second-run-mark
  echo > "$1/second-inside"
  read _ < "$1/first-gone"
  [ -e /Applications/second-run-mark ] || { echo "the private folder is gone" >&2; exit 1; }
  [ "$(stat -f -c %T /Applications)" = tmpfs ] || { echo "/Applications is not private" >&2; exit 1; }
  touch /Applications/second-run-written' _ "$signals" &
second=$!

wait "$first"
echo > "$signals/first-gone"
status=0
wait "$second" || status=$?

for name in second-run-mark second-run-written; do
  if [[ -e /Applications/$name ]]; then
    echo "the machine's /Applications holds $name" >&2
    rm -f "/Applications/$name"
    status=1
  fi
done
if ((status != 0)); then
  echo "FAILED: a run that ended took the private folder of one still running" >&2
  exit 1
fi
echo "passed: overlapping runs keep their own folders"
