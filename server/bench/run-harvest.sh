#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The key-harvest figure: how many distinct users one code holder at one
# address can fetch. Fills a SQLite database with USERS users, then for each
# server binary and each set of limits runs tav-load harvest (one
# connection, every user asked for once, in order, as fast as the server
# answers; a fetch refused by a limit is asked again 10 ms later) for
# DURATION seconds and prints how many records were served.
#
#   bench/run-harvest.sh [BUILD_DIR]   (default: build-server next to server/)
# Settings through the environment:
#   OLD_SERVER   another tav-server binary to compare (one from before
#                --max-distinct-users: the figures of "today")
#   USERS (50000), DURATION (60 seconds per run)
#
# Two sets of limits: the defaults, as a packaged server runs; and the
# per-address rate limits off (--max-fetches 0 --max-unknown-fetches 0), as
# for a harvester spread over many addresses or a server behind NAT that has
# had to raise them. Flags a binary does not know are left out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-server}
new_bin=$build/tav-server
load_bin=$build/tav-load
[ -x "$new_bin" ] && [ -x "$load_bin" ] || { echo "build first: tav-server and tav-load not in $build" >&2; exit 2; }
users=${USERS:-50000}
duration=${DURATION:-60}

work=$(mktemp -d /tmp/tav-harvest-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

TAV_ACCESS_CODE=hrvst-$(printf '%03d' $((RANDOM % 1000)))
export TAV_ACCESS_CODE

echo "filling $users users: $load_bin fill --sqlite $work/h.db --users $users"
"$load_bin" fill --sqlite "$work/h.db" --users "$users" --record-size 2048 >/dev/null

start_server() {  # binary, flags...
  local bin=$1; shift
  rm -f "$work/port"
  "$bin" serve --listen 127.0.0.1:0 --port-file "$work/port" --sqlite "$work/h.db" "$@" 2>"$work/server.log" &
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

run() {  # label, binary, flags...
  local label=$1 bin=$2; shift 2
  start_server "$bin" "$@"
  local cmd=("$load_bin" harvest --port "$(cat "$work/port")" --users "$users" --duration "$duration")
  printf '%-28s server: %s serve %s\n' "$label" "$bin" "$*"
  printf '%-28s $ %s\n' "$label" "${cmd[*]}"
  printf '%-28s   %s\n' "$label" "$("${cmd[@]}")"
  local warned
  warned=$(grep -c "distinct users within its hour" "$work/server.log" || true)
  printf '%-28s   distinct-users warnings in the log: %s\n' "$label" "$warned"
  stop_server
}

binaries=()
[ -n "${OLD_SERVER:-}" ] && binaries+=("$OLD_SERVER")
binaries+=("$new_bin")
echo "tav-server harvest: $users users, $duration s per run, one connection from 127.0.0.1"
for bin in "${binaries[@]}"; do
  name=$([ "$bin" = "$new_bin" ] && echo new || echo old)
  run "$name defaults" "$bin"
  run "$name rate limits off" "$bin" --max-fetches 0 --max-unknown-fetches 0
done
