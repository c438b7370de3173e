#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What one client leaves to everyone else (not a test: it opens hundreds of
# loopback connections from hundreds of addresses for minutes).
#
#   bash server/bench/run-fairness.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree). OTHER_SERVER names a second tav-server (say an
#       older one) to run the same attacks against, before this one.
#
# For each server, a fresh one with its defaults but for what is named:
#   budget  one address with the code opens 256 connections, each sending
#           the header of a 1 MiB store and 1,000 bytes of it, all opened
#           again every REARM [25] s (inside the 30 s frame time-out); a
#           probe from other addresses (127.30.0.x) tries an 8 KiB store
#           every 0.5 s after a good hello: how many are answered (the
#           bytes are no record, so the answer is a refusal: what counts is
#           that the store got through the buffered-bytes budget at all);
#   slots   --max-connections 300: 400 addresses with one connection each
#           that never says hello, opened again as soon as the server closes
#           it; a newcomer with the code tries a hello every 2 s: how many
#           are answered OK; and how much the server logged meanwhile;
#   normal  tav-load run's usual mix (fetches and 20 % stores of 5 KB
#           records) on 256 connections for DURATION s, with the rate limits
#           per address off (every connection comes from 127.0.0.1) and the
#           rest as they are: how many connections were refused or closed.
# Each attack lasts DURATION [60] s. SECTIONS [budget slots normal] picks.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
other_bin=${OTHER_SERVER:-}
load_bin=$build/tav-load
for f in "$server_bin" "$load_bin" ${other_bin:+"$other_bin"}; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
duration=${DURATION:-60}
rearm=${REARM:-25}
sections=${SECTIONS:-budget slots normal}
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 4096 ] || { echo "needs a descriptor limit of 4096 or more" >&2; exit 2; }

work=$(mktemp -d /tmp/tav-fairness-XXXXXX)
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

TAV_ACCESS_CODE=fair-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

start_server() {  # binary, flags...
  local bin=$1
  shift
  rm -f "$work/port" "$work/tav.db"*
  "$bin" serve --create --listen 127.0.0.1:0 --port-file "$work/port" --sqlite "$work/tav.db" "$@" \
    2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 500); do [ -s "$work/port" ] && return 0; sleep 0.02; done
  echo "tav-server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}
log_figures() {
  local bytes lines
  bytes=$(stat -c %s "$work/server.log")
  lines=$(wc -l <"$work/server.log")
  echo "  log: $bytes bytes, $lines lines in $duration s; by result:"
  grep -o 'result=[^ ]*' "$work/server.log" | sort | uniq -c | sort -rn | head -6 | sed 's/^/    /'
  local summaries
  summaries=$(grep -c '^.*refused [0-9,]* connection' "$work/server.log" || true)
  echo "    summary lines: $summaries"
  grep -m 2 'refused [0-9,]* connection' "$work/server.log" | sed 's/^/    e.g. /' || true
}

for bin in ${other_bin:+"$other_bin"} "$server_bin"; do
  echo "=== $bin"
  for section in $sections; do
    case $section in
      budget)
        start_server "$bin"
        echo "-- budget: 256 connections from 127.10.0.1, 1 MiB store headers, opened again every $rearm s"
        "$load_bin" flood --port "$(cat "$work/port")" --connections 256 --per-address 256 --hello \
          --length 1048576 --send 1005 --rearm-seconds "$rearm" --hold-seconds "$duration" \
          --probe store --probe-every 0.5 --probe-length 8192
        echo "  evictions: $(grep -c 'result=evicted:buffered-bytes' "$work/server.log" || true)," \
          "refused frames: $(grep -c 'result=limit:buffered-bytes' "$work/server.log" || true)"
        stop_server
        ;;
      slots)
        start_server "$bin" --max-connections 300
        echo "-- slots: 400 addresses, one silent connection each, opened again when closed; --max-connections 300"
        "$load_bin" flood --port "$(cat "$work/port")" --connections 400 --per-address 1 --silent --reconnect \
          --hold-seconds "$duration" --probe hello --probe-every 2
        log_figures
        stop_server
        ;;
      normal)
        start_server "$bin" --max-fetches 0 --max-unknown-fetches 0 --max-stores 0 --max-stores-per-user 0 \
          --max-unauthenticated 0
        echo "-- normal: tav-load run, 256 connections, 20 % stores, $duration s"
        "$load_bin" run --port "$(cat "$work/port")" --connections 256 --threads 4 --duration "$duration" \
          --store-percent 20 | tail -3
        echo "  refusals and closes in the log: $(grep -cE 'cmd=- |result=limit:|result=evicted|refused [0-9,]* conn' \
          "$work/server.log" || true)"
        stop_server
        ;;
    esac
  done
done
