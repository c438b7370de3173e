#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Load figures for tav-server: starts a server on SQLite and one on a
# throwaway PostgreSQL cluster, and runs tav-load against each with 1, 16
# and 256 connections. Prints every command it runs with its result line.
#
#   bench/run-load.sh [BUILD_DIR]     (default: build-server next to server/)
# Settings through the environment:
#   TOTAL_REQUESTS (20000) spread over the connections, STORE_PERCENT (20),
#   RECORD_SIZE (5120 bytes of FOLDER$KEYPEM$CERTPEM), WORKERS (16), THREADS (4).
# The comparisons with other servers are in run-server-bench.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-server}
server_bin=$build/tav-server
load_bin=$build/tav-load
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build first: tav-server and tav-load not in $build" >&2; exit 2; }

total=${TOTAL_REQUESTS:-20000}
store_percent=${STORE_PERCENT:-20}
record_size=${RECORD_SIZE:-5120}
workers=${WORKERS:-16}
threads=${THREADS:-4}

work=$(mktemp -d /tmp/tav-bench-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
pg_port=54331
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  bash "$here/../tests/pg-fixture.sh" stop "$pg_dir" "$pg_port" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The code is made up per run; it only has to match between server and load.
TAV_ACCESS_CODE=bnch-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

start_server() {  # store flags...
  rm -f "$work/port"
  # Every connection comes from 127.0.0.1: the per-address abuse limits
  # would take the generator for an attacker.
  "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/port" --workers "$workers" --threads "$threads" \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 --max-refused-hellos 0 \
    --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 \
    "$@" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 500); do
    [ -s "$work/port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1
}

stop_server() {
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
}

run_engine() {  # name, store flags...
  local name=$1; shift
  start_server "$@"
  local port; port=$(cat "$work/port")
  for c in 1 16 256; do
    local per=$(( (total + c - 1) / c ))
    local cmd=("$load_bin" run --port "$port" --connections "$c" --requests "$per" --store-percent "$store_percent"
               --record-size "$record_size")
    printf '%-9s $ %s\n' "$name" "${cmd[*]}"
    printf '%-9s   %s\n' "$name" "$("${cmd[@]}")"
  done
  stop_server
}

echo "tav-server load: $(nproc) CPUs, server --workers $workers --threads $threads, $total requests per run"
run_engine sqlite --sqlite "$work/bench.db"

pg_out=$(bash "$here/../tests/pg-fixture.sh" start "$pg_dir" "$pg_port")
echo "$pg_out" | sed 's/^/postgres    /'
if ! echo "$pg_out" | grep -q running; then echo "PostgreSQL could not start; no PostgreSQL figures" >&2; exit 1; fi
run_engine postgres --postgres "host=$pg_dir port=$pg_port user=postgres dbname=postgres"
