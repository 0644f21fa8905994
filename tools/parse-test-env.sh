#!/usr/bin/env bash
# Starts a throw-away PostgreSQL and a Parse Server on 127.0.0.1 for the page's
# analytics integration test, prints their addresses, and stops both (by pid)
# on exit.
#
#   tools/parse-test-env.sh             start, print the settings, wait until interrupted
#   tools/parse-test-env.sh CMD ARGS..  start, run CMD with the settings exported, stop
#
# Exported to CMD: PARSE_TEST_SERVER (the server's address ending in "/parse"),
# PARSE_TEST_APP_ID, PARSE_TEST_MASTER_KEY, PARSE_TEST_DATABASE.
#
# Parse Server listens on a free port and accepts a test application id, unless
# PARSE_TEST_PORT and PARSE_TEST_APP_ID are set already: a built installer talks
# to the fixed address and application id it was built with.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server_dir="$root/tools/parse-server"

pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$pg_bin" ] || [ ! -x "$pg_bin/initdb" ]; then
  echo "parse-test-env: PostgreSQL is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -d "$server_dir/node_modules/parse-server" ]; then
  echo "parse-test-env: run 'npm ci' in tools/parse-server first" >&2
  exit 1
fi

# wait_until_ready NAME PID LOG TRIES CHECK...: polls CHECK every 0.1 s while PID
# lives, at most TRIES times; gives up with LOG on standard error.
wait_until_ready() {
  local name=$1 pid=$2 log=$3 tries=$4
  shift 4
  for _ in $(seq 1 "$tries"); do
    if "$@" 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "parse-test-env: $name did not start" >&2
  cat "$log" >&2
  exit 1
}

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

work="$(mktemp -d /tmp/parse-test-env.XXXXXX)"
chmod 755 "$work"
pg_pid=""
parse_pid=""

as_postgres() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

cleanup() {
  set +e
  if [ -n "$parse_pid" ] && kill -0 "$parse_pid" 2>/dev/null; then
    kill "$parse_pid"
    for _ in $(seq 1 50); do kill -0 "$parse_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$parse_pid" 2>/dev/null && kill -9 "$parse_pid"
  fi
  if [ -n "$pg_pid" ] && kill -0 "$pg_pid" 2>/dev/null; then
    kill -INT "$pg_pid" # fast shutdown
    for _ in $(seq 1 100); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pg_pid" 2>/dev/null && kill -9 "$pg_pid"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

data="$work/data"
mkdir -p "$data" "$work/socket"
[ "$(id -u)" = 0 ] && chown -R postgres "$work"
as_postgres "$pg_bin/initdb" -D "$data" -U postgres -A trust --no-sync >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log" >&2; exit 1; }

pg_port="$(free_port)"
as_postgres "$pg_bin/postgres" -D "$data" -h 127.0.0.1 -p "$pg_port" -k "$work/socket" \
  -c fsync=off -c synchronous_commit=off -c full_page_writes=off >"$work/postgres.log" 2>&1 &
pg_pid=$!

wait_until_ready PostgreSQL "$pg_pid" "$work/postgres.log" 100 \
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"
# runuser stays as the parent; stop the server itself, by the pid it wrote.
pg_pid="$(head -n 1 "$data/postmaster.pid")"
"$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres parse_test

parse_port="${PARSE_TEST_PORT:-$(free_port)}"
export PARSE_PORT="$parse_port"
export PARSE_DATABASE_URI="postgres://postgres@127.0.0.1:$pg_port/parse_test"
export PARSE_APP_ID="${PARSE_TEST_APP_ID:-IntegrationTestApp0000000000000000000001}"
export PARSE_MASTER_KEY="integration-test-master-key-$RANDOM$RANDOM"
node "$server_dir/start.js" >"$work/parse-server.log" 2>&1 &
parse_pid=$!

export PARSE_TEST_SERVER="http://127.0.0.1:$parse_port/parse"
export PARSE_TEST_APP_ID="$PARSE_APP_ID"
export PARSE_TEST_MASTER_KEY="$PARSE_MASTER_KEY"
export PARSE_TEST_DATABASE="$PARSE_DATABASE_URI"
# Lets a test pause the server it runs against (SIGSTOP, then SIGCONT), as a
# server that accepts requests and never answers them.
export PARSE_TEST_PID="$parse_pid"

wait_until_ready "Parse Server" "$parse_pid" "$work/parse-server.log" 300 \
  curl -fsS -o /dev/null "$PARSE_TEST_SERVER/health"

echo "PostgreSQL:   $PARSE_DATABASE_URI"
echo "Parse Server: $PARSE_TEST_SERVER"

if (($#)); then
  status=0
  "$@" || status=$?
  if ((status)); then echo "--- parse-server log ---" >&2; tail -n 50 "$work/parse-server.log" >&2; fi
  exit "$status"
fi
echo "Press Ctrl+C to stop."
while kill -0 "$parse_pid" 2>/dev/null && kill -0 "$pg_pid" 2>/dev/null; do sleep 1; done
echo "parse-test-env: a server stopped" >&2
exit 1
