#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the metrics endpoint costs: fetch throughput with --metrics-listen
# against the same server without it, at 16 and 256 connections, on SQLite.
# The runs alternate (off, on, off, on, ...) so that a machine that speeds
# up or slows down over the minutes weighs on both alike; with metrics on
# the endpoint is scraped every second meanwhile, as a Prometheus would.
# Prints every command with its result line, then per connection count the
# median rps of each mode and the ratio on/off (the reference run is the
# same server without metrics, in the same script).
#
#   bench/run-metrics-bench.sh [BUILD_DIR]   (default: build-server next to server/)
# Settings through the environment: ROUNDS (5) pairs of runs per count,
# DURATION (5 s) and WARMUP (1 s) per run, USERS (10000) records of
# RECORD_SIZE (5120) bytes, THREADS (2) event loops, LOAD_THREADS (4).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-server}
server_bin=$build/tav-server
load_bin=$build/tav-load
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build first: tav-server and tav-load not in $build" >&2; exit 2; }
# shellcheck source=bench-common.sh
. "$here/bench-common.sh"
raise_descriptor_limit 4096

rounds=${ROUNDS:-5}
duration=${DURATION:-5}
warmup=${WARMUP:-1}
users=${USERS:-10000}
record_size=${RECORD_SIZE:-5120}
threads=${THREADS:-2}
load_threads=${LOAD_THREADS:-4}

work=$(mktemp -d /tmp/tav-metrics-bench-XXXXXX)
server_pid="" scraper_pid=""
cleanup() {
  set +e
  [ -n "$scraper_pid" ] && { kill "$scraper_pid" 2>/dev/null; wait "$scraper_pid" 2>/dev/null; }
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

TAV_ACCESS_CODE=mtrc-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

echo "tav-server metrics cost: $(nproc) CPUs, --threads $threads, $users users of ${record_size} B, $rounds rounds of ${duration} s"
"$load_bin" fill --sqlite "$work/bench.db" --users "$users" --record-size "$record_size" | sed 's/^/fill      /'

start_server() {  # extra flags...
  rm -f "$work/port"
  "$server_bin" serve --sqlite "$work/bench.db" --listen 127.0.0.1:0 --port-file "$work/port" --threads "$threads" \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
    --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 --audit off \
    "$@" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 500); do
    [ -s "$work/port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
}

stop_server() {
  if [ -n "$scraper_pid" ]; then
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=""
  fi
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

declare -A rps
run_one() {  # mode (off|on), connections, round
  local mode=$1 c=$2 round=$3
  if [ "$mode" = on ]; then
    start_server --metrics-listen 127.0.0.1:0
    local url
    url=$(sed -n 's|.*metrics at \(http://[0-9.:]*/metrics\)$|\1|p' "$work/server.log")
    (while curl -fsS --max-time 2 "$url" -o /dev/null; do sleep 1; done) &
    scraper_pid=$!
  else
    start_server
  fi
  local cmd=("$load_bin" run --port "$(cat "$work/port")" --connections "$c" --threads "$load_threads" --users "$users"
    --duration "$duration" --warmup "$warmup")
  local line
  line=$("${cmd[@]}")
  printf '%-3s %3s   $ %s\n' "$mode" "$c" "${cmd[*]}"
  printf '%-3s %3s     %s\n' "$mode" "$c" "$line"
  rps[$mode,$c,$round]=$(sed -n 's/.* rps=\([0-9]*\) .*/\1/p' <<<"$line")
  stop_server
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for c in 16 256; do
  for ((r = 1; r <= rounds; r++)); do
    run_one off "$c" "$r"
    run_one on "$c" "$r"
  done
done

echo
for c in 16 256; do
  offs=() ons=()
  for ((r = 1; r <= rounds; r++)); do
    offs+=("${rps[off,$c,$r]}")
    ons+=("${rps[on,$c,$r]}")
  done
  off=$(median "${offs[@]}")
  on=$(median "${ons[@]}")
  awk -v c="$c" -v off="$off" -v on="$on" -v offs="${offs[*]}" -v ons="${ons[*]}" 'BEGIN {
    printf "connections=%s fetch rps median: off=%.0f on=%.0f ratio on/off=%.3f (off: %s; on: %s)\n", c, off, on, on / off, offs, ons }'
done
