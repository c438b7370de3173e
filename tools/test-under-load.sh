#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# test-under-load.sh - runs a tree's whole ctest suite several times in a
# row on two cores that busy loops keep loaded, as on a crowded CI machine:
# a test that leans on the machine's speed fails here.
#
#   tools/test-under-load.sh [BUILD_DIR]    (default: build)
#   ROUNDS  runs of the suite (default 3), each must pass
#   CORES   the cores the suite and the loops share, a comma list (default 0,1)
#   LOOPS   busy loops on those cores (default 8)
#
# The loops are shell loops (or stress-ng when it is installed), stopped on
# exit whatever happened.  Exits 0 only if every round passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${ROUNDS:-3} cores=${CORES:-0,1} loops=${LOOPS:-8}

pids=()
stop_loops() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_loops EXIT
if command -v stress-ng >/dev/null 2>&1; then
  taskset -c "$cores" stress-ng --cpu "$loops" --quiet >/dev/null 2>&1 &
  pids+=($!)
else
  for _ in $(seq "$loops"); do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    pids+=($!)
  done
fi
jobs=$(( $(tr ',' '\n' <<<"$cores" | wc -l) ))
echo "== $loops busy loops on cores $cores; ctest -j$jobs on the same cores, $rounds rounds"
for round in $(seq "$rounds"); do
  start=$(date +%s)
  if ! taskset -c "$cores" ctest --test-dir "$build" -j"$jobs" --timeout 900 --output-on-failure \
      >"$build/under-load-$round.log" 2>&1; then
    echo "== round $round FAILED after $(( $(date +%s) - start ))s (load $(cut -d' ' -f1 /proc/loadavg)):"
    sed -n '/The following tests FAILED/,$p' "$build/under-load-$round.log"
    exit 1
  fi
  echo "== round $round passed in $(( $(date +%s) - start ))s (load $(cut -d' ' -f1 /proc/loadavg)): $(grep 'tests passed' "$build/under-load-$round.log")"
done
