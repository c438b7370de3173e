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
# RECORD_SIZE (5120) bytes, THREADS (2) event loops, LOAD_THREADS (4);
# SERVER_CPUS and LOAD_CPUS (taskset lists, default unpinned) keep the
# server and the generator off each other's cores. PERF=1: the figure is
# instead the server's CPU time per request (perf stat's task-clock on the
# running server, a fixed TOTAL (200000) requests per run), which another
# load on a shared machine disturbs far less than it does throughput.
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
perf_mode=${PERF:-}
total=${TOTAL:-200000}
[ -n "$perf_mode" ] && ! command -v perf >/dev/null && { echo "PERF=1 wants perf (linux-perf)" >&2; exit 2; }
server_pin=() load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")

work=$(mktemp -d /tmp/tav-metrics-bench-XXXXXX)
server_pid="" scraper_pid="" perf_pid=""
cleanup() {
  set +e
  [ -n "$perf_pid" ] && { kill -INT "$perf_pid" 2>/dev/null; wait "$perf_pid" 2>/dev/null; }
  [ -n "$scraper_pid" ] && { kill "$scraper_pid" 2>/dev/null; wait "$scraper_pid" 2>/dev/null; }
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

TAV_ACCESS_CODE=mtrc-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

echo "tav-server metrics cost: $(nproc) CPUs, --threads $threads, $users users of ${record_size} B, $rounds rounds of ${duration} s," \
  "server on CPUs ${SERVER_CPUS:-any}, load on ${LOAD_CPUS:-any} with $load_threads threads"
"$load_bin" fill --sqlite "$work/bench.db" --users "$users" --record-size "$record_size" | sed 's/^/fill      /'

start_server() {  # extra flags...
  rm -f "$work/port"
  "${server_pin[@]}" "$server_bin" serve --sqlite "$work/bench.db" --listen 127.0.0.1:0 --port-file "$work/port" --threads "$threads" \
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
    (while curl -fsS --max-time 2 "$url" -o /dev/null 2>/dev/null; do sleep 1; done) &
    scraper_pid=$!
  else
    start_server
  fi
  local cmd=("$load_bin" run --port "$(cat "$work/port")" --connections "$c" --threads "$load_threads" --users "$users")
  if [ -n "$perf_mode" ]; then
    cmd+=(--requests $((total / c)))
    perf stat -x, -e task-clock -p "$server_pid" -o "$work/perf.txt" &
    perf_pid=$!
    sleep 0.5
  else
    cmd+=(--duration "$duration" --warmup "$warmup")
  fi
  local line
  line=$("${load_pin[@]}" "${cmd[@]}")
  printf '%-3s %3s   $ %s\n' "$mode" "$c" "${cmd[*]}"
  printf '%-3s %3s     %s\n' "$mode" "$c" "$line"
  if [ -n "$perf_mode" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    perf_pid=""
    local cpu_ms requests per
    cpu_ms=$(awk -F, '/task-clock/ { print $1 }' "$work/perf.txt")
    requests=$(sed -n 's/.* requests=\([0-9]*\) .*/\1/p' <<<"$line")
    per=$(awk -v ms="$cpu_ms" -v n="$requests" 'BEGIN { printf "%.3f", ms * 1000 / n }')
    printf '%-3s %3s     server task-clock=%s ms, %s us per request\n' "$mode" "$c" "$cpu_ms" "$per"
    rps[$mode,$c,$round]=$per
  else
    rps[$mode,$c,$round]=$(sed -n 's/.* rps=\([0-9]*\) .*/\1/p' <<<"$line")
  fi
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
  if [ -n "$perf_mode" ]; then
    # CPU time: the throughput a CPU-bound server reaches is its inverse.
    awk -v c="$c" -v off="$off" -v on="$on" -v offs="${offs[*]}" -v ons="${ons[*]}" 'BEGIN {
      printf "connections=%s server CPU us per fetch median: off=%.3f on=%.3f throughput ratio on/off=%.3f (off: %s; on: %s)\n", c, off, on, off / on, offs, ons }'
  else
    awk -v c="$c" -v off="$off" -v on="$on" -v offs="${offs[*]}" -v ons="${ons[*]}" 'BEGIN {
      printf "connections=%s fetch rps median: off=%.0f on=%.0f ratio on/off=%.3f (off: %s; on: %s)\n", c, off, on, on / off, offs, ons }'
  fi
done
