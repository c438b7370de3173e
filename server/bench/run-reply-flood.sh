#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tav-server's resident memory while code holders ask for a big record on
# many connections that never read the replies, and a reading client's fetch
# latency meanwhile (not a test: it needs gigabytes free against an
# unbounded server, a raised descriptor limit and many loopback addresses).
#
#   bash server/bench/run-reply-flood.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree, as the top-level CMake build makes them).
#
# One SQLite database with one record of RECORD_SIZE [990000] bytes (a
# 970 KB key, written by tav-load fill). For each server binary (TAV_SERVER
# [BUILD_DIR/tav-server], then OTHER_SERVER if set, say an older one) and
# each count in CONNECTIONS [1000 4000], a fresh server on a copy of it, with
# --max-buffered-bytes BUDGET [268435456] (the default) and the per-address
# rate limits off (the reading client's fetches all come from 127.0.0.1):
#   1. the reading client alone: tav-load run, LEGIT_CONNECTIONS [4]
#      connections fetching 5 KB records for DURATION [10] s: p50/p99;
#   2. the flood: that many connections from 127.10.x.y, PER_ADDRESS [16]
#      per address, each saying a good hello, sending PIPELINE [4] fetches of
#      the big record at once with SO_RCVBUF RECEIVE_BUFFER [4096] and never
#      reading; then VmRSS/VmHWM and the kernel's TCP memory
#      (/proc/net/sockstat, all sockets of the machine);
#   3. the reading client again, during the flood: p50/p99, and VmHWM after.
# SERVER_FLAGS adds flags to every server (say --send-timeout 5);
# SERVER_WRAPPER runs each under a command (say "prlimit --as=2147483648").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=server/bench/bench-common.sh
. "$here/bench-common.sh"
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
other_bin=${OTHER_SERVER:-}
load_bin=$build/tav-load
for f in "$server_bin" "$load_bin" ${other_bin:+"$other_bin"}; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
counts=${CONNECTIONS:-1000 4000}
per_address=${PER_ADDRESS:-16}
pipeline=${PIPELINE:-4}
record_size=${RECORD_SIZE:-990000}
receive_buffer=${RECEIVE_BUFFER:-4096}
budget=${BUDGET:-268435456}
duration=${DURATION:-10}
legit=${LEGIT_CONNECTIONS:-4}
read -r -a extra_flags <<<"${SERVER_FLAGS:-}"
read -r -a wrapper <<<"${SERVER_WRAPPER:-}"

max_count=0
for n in $counts; do [ "$n" -gt "$max_count" ] && max_count=$n; done
raise_descriptor_limit $((max_count + 1024))

work=$(mktemp -d /tmp/tav-reply-flood-XXXXXX)
server_pid="" flood_pid=""
trap stop_flood_and_server EXIT

TAV_ACCESS_CODE=rfl-$(printf '%05d' $((RANDOM % 100000)))
export TAV_ACCESS_CODE

tcp_mem_mib() {  # the kernel's TCP buffers, all sockets of the machine (pages of 4 KiB), and its orphans
  awk '$1 == "TCP:" { for (i = 2; i < NF; i++) { if ($i == "mem") m = $(i + 1) * 4 / 1024; if ($i == "orphan") o = $(i + 1) }
                      printf "%.1f MiB (%s orphaned sockets)", m, o }' /proc/net/sockstat
}
latency() {  # tav-load run's line -> "p50 X ms, p99 Y ms, N fetches, E errors"
  sed -n 's/.*requests=\([0-9]*\).*errors=\([0-9]*\).*p50=\([0-9.]*\)ms p99=\([0-9.]*\)ms.*/p50 \3 ms, p99 \4 ms, \1 requests, \2 errors/p' "$1"
}

"$load_bin" fill --sqlite "$work/base.db" --users 1 --record-size "$record_size" | sed 's/^/  /'
big_user=bulk-user-00000000

run_point() {  # label, binary, connections
  local label=$1 bin=$2 n=$3
  rm -f "$work/port" "$work/ready" "$work/tav.db"*
  for f in "$work"/base.db*; do cp "$f" "$work/tav.db${f#"$work"/base.db}"; done
  "${wrapper[@]}" "$bin" serve --listen 127.0.0.1:0 --port-file "$work/port" --sqlite "$work/tav.db" \
    --max-buffered-bytes "$budget" --max-fetches 0 --max-unknown-fetches 0 --max-stores 0 --max-stores-per-user 0 \
    "${extra_flags[@]}" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 500); do [ -s "$work/port" ] && break; sleep 0.02; done
  [ -s "$work/port" ] || { echo "tav-server did not start" >&2; tail -5 "$work/server.log" >&2; exit 1; }
  local port; port=$(cat "$work/port")
  local run=("$load_bin" run --port "$port" --connections "$legit" --duration "$duration" --warmup 1)
  echo "\$ ${run[*]}   # alone"
  "${run[@]}" >"$work/alone.out" || true
  sed 's/^/  /' "$work/alone.out"
  local idle tcp_before; idle=$(status_kib "$server_pid" VmHWM); tcp_before=$(tcp_mem_mib)
  local flood=("$load_bin" flood --port "$port" --connections "$n" --per-address "$per_address"
               --fetch "$big_user" --pipeline "$pipeline" --receive-buffer "$receive_buffer"
               --hold-seconds 600 --ready-file "$work/ready")
  echo "\$ ${flood[*]}"
  "${flood[@]}" >"$work/flood.out" &
  flood_pid=$!
  while [ ! -s "$work/ready" ]; do
    kill -0 "$flood_pid" 2>/dev/null || { echo "tav-load flood failed" >&2; cat "$work/flood.out" >&2; exit 1; }
    kill -0 "$server_pid" 2>/dev/null || { echo "tav-server ended during the flood" >&2; break; }
    sleep 0.1
  done
  sed 's/^/  /' "$work/flood.out"
  local rss="" hwm="" tcp; tcp=$(tcp_mem_mib)
  if kill -0 "$server_pid" 2>/dev/null; then
    rss=$(status_kib "$server_pid" VmRSS)
    hwm=$(status_kib "$server_pid" VmHWM)
  fi
  echo "\$ ${run[*]}   # during the flood"
  "${run[@]}" >"$work/during.out" || true
  sed 's/^/  /' "$work/during.out"
  local hwm_after=""
  kill -0 "$server_pid" 2>/dev/null && hwm_after=$(status_kib "$server_pid" VmHWM)
  kill "$flood_pid" 2>/dev/null; wait "$flood_pid" 2>/dev/null || true; flood_pid=""
  kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; server_pid=""
  local results
  results=$(sed -n 's/.*cmd=X user="bulk-user-00000000".* result=\([^ ]*\) .*/\1/p' "$work/server.log" | sort | uniq -c |
            awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
  echo "  big-record fetches: ${results:-none}"
  printf '  %-6s %5s connections | before the flood: VmHWM %s, kernel TCP %s | flood sent: VmRSS %s, VmHWM %s, kernel TCP %s | after the reading run: VmHWM %s\n' \
    "$label" "$n" "$(mib "$idle")" "$tcp_before" "$( [ -n "$rss" ] && mib "$rss" || echo -)" \
    "$( [ -n "$hwm" ] && mib "$hwm" || echo -)" "$tcp" "$( [ -n "$hwm_after" ] && mib "$hwm_after" || echo -)"
  summary+=("$(printf '%-6s %5s conns: peak VmHWM %s (budget %s), kernel TCP %s | reading client alone: %s | during: %s' \
    "$label" "$n" "$( [ -n "$hwm_after" ] && mib "$hwm_after" || echo "- (server ended)")" "$(mib $((budget / 1024)))" \
    "$tcp" "$(latency "$work/alone.out")" "$(latency "$work/during.out")")")
}

summary=()
echo "reply flood: record of $record_size bytes, $pipeline fetches per connection, SO_RCVBUF $receive_buffer," \
     "$per_address per address, --max-buffered-bytes $budget"
for n in $counts; do
  run_point new "$server_bin" "$n"
  [ -n "$other_bin" ] && run_point other "$other_bin" "$n"
done
echo "summary (new: $server_bin${other_bin:+; other: $other_bin}):"
for line in "${summary[@]}"; do echo "  $line"; done
