#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the metrics cost a fetch, in instructions: the server runs under
# valgrind's callgrind (which counts every instruction it runs, whatever
# else the machine does) for TOTAL (20000) fetches at 16 and at 256
# connections, with --metrics-listen and without, and once more per mode
# with no request at all, whose count (the start and the stop) is taken
# off. Prints each count, the instructions per fetch of each mode, and the
# ratio off/on: the throughput a CPU-bound server keeps with metrics on.
# Callgrind runs the threads one at a time, so what the shards of the
# counters save in cache lines passed between cores is not in these
# figures (run-metrics-bench.sh measures throughput itself).
#
#   bench/run-metrics-instructions.sh [BUILD_DIR]   (default: build-server next to server/)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-server}
server_bin=$build/tav-server
load_bin=$build/tav-load
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build first: tav-server and tav-load not in $build" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind not found (tools/install-deps.sh bench)" >&2; exit 2; }
total=${TOTAL:-20000}
users=${USERS:-2000}

work=$(mktemp -d /tmp/tav-metrics-instructions-XXXXXX)
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
TAV_ACCESS_CODE=inst-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE
"$load_bin" fill --sqlite "$work/bench.db" --users "$users" --record-size 5120 | sed 's/^/fill   /'

# Instructions of one server life: mode (off|on), connections (0: no request).
count() {
  local mode=$1 c=$2 extra=()
  [ "$mode" = on ] && extra=(--metrics-listen 127.0.0.1:0)
  rm -f "$work/port" "$work/cg.out"
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$server_bin" serve --sqlite "$work/bench.db" \
    --listen 127.0.0.1:0 --port-file "$work/port" --threads 2 --audit off --max-fetches 0 --max-unknown-fetches 0 \
    --max-distinct-users 0 --max-connections-per-address 0 --max-unauthenticated 0 "${extra[@]}" \
    2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  [ -s "$work/port" ] || { echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
  if [ "$c" -gt 0 ]; then
    "$load_bin" run --port "$(cat "$work/port")" --connections "$c" --threads 2 --users "$users" \
      --requests $((total / c)) >"$work/load.txt"
  fi
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  sed -n 's/^summary: //p' "$work/cg.out"
}

declare -A base
for mode in off on; do
  base[$mode]=$(count "$mode" 0)
  echo "$mode   start and stop: ${base[$mode]} instructions"
done
for c in 16 256; do
  declare -A per
  for mode in off on; do
    n=$(count "$mode" "$c")
    requests=$(sed -n 's/.* requests=\([0-9]*\) .*/\1/p' "$work/load.txt")
    per[$mode]=$(( (n - base[$mode]) / requests ))
    echo "$mode   connections=$c requests=$requests instructions=$n per fetch=${per[$mode]}"
  done
  awk -v c="$c" -v off="${per[off]}" -v on="${per[on]}" 'BEGIN {
    printf "connections=%s instructions per fetch: off=%d on=%d (+%d, +%.2f%%) throughput ratio on/off=%.3f\n",
      c, off, on, on - off, (on - off) * 100 / off, off / on }'
done
