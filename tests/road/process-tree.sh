# Sourced by tests/road/run.sh and tools/demo.sh: stopping what a background
# chain started, by pid. A bash script in the chain (parse-test-env.sh) holds
# its own traps until its command ends, so its whole tree is told to stop.

# Every process below pid $1, parents before their children.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Sends TERM to every process below pid $1 and waits for $1 to end, whatever
# its status (callers run under set -e and exit with a status of their own).
stop_tree() {
  local pids
  pids=$(descendants "$1")
  if [[ -n $pids ]]; then kill -TERM $pids 2>/dev/null || true; fi
  wait "$1" || true
}
