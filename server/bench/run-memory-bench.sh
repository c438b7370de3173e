#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tav-server's resident memory under a flood of connections that each send
# most of a large frame and wait, and after they have closed (not a test:
# it needs several gigabytes free against an unbounded server, a raised
# descriptor limit and many loopback addresses).
#
#   bash server/bench/run-memory-bench.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree, as the top-level CMake build makes them).
#
# Each attack gets a fresh server on SQLite with its default limits, and
# CONNECTIONS [4000] connections from 127.10.x.y, PER_ADDRESS [16] per
# address (the default per-address limit for connections without a good
# hello), LENGTH [1048576] the frame length announced, all but its last KiB
# sent:
#   hello          hellos of that length, without a code (what any host can send)
#   store          stores of that length before any hello
#   store-16k      stores of 16 KiB before any hello (the most a store may be then)
#   store-auth     stores of that length after a good hello (a code holder)
# For each: VmRSS when idle, VmRSS and VmHWM with every connection sent and
# waiting, and VmRSS AFTER_SECONDS [5] after they closed.
# TAV_SERVER [BUILD_DIR/tav-server] another tav-server binary (say, an
# older one) measured by the same flood; ATTACKS ["hello store store-16k
# store-auth"] the ones to run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=server/bench/bench-common.sh
. "$here/bench-common.sh"
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
load_bin=$build/tav-load
for f in "$server_bin" "$load_bin"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
connections=${CONNECTIONS:-4000}
per_address=${PER_ADDRESS:-16}
length=${LENGTH:-1048576}
after=${AFTER_SECONDS:-5}
attacks=${ATTACKS:-hello store store-16k store-auth}

raise_descriptor_limit $((connections + 1024))

work=$(mktemp -d /tmp/tav-memory-bench-XXXXXX)
server_pid="" flood_pid=""
trap stop_flood_and_server EXIT

TAV_ACCESS_CODE=mem-$(printf '%05d' $((RANDOM % 100000)))
export TAV_ACCESS_CODE


# An older server (TAV_SERVER) made its database unasked; a newer one is told.
create_flag() { "$server_bin" serve --help 2>&1 | grep -- "--create" >/dev/null && echo --create; true; }

run_attack() {  # name, flood flags...
  local name=$1; shift
  rm -f "$work/port" "$work/ready" "$work/tav.db"*
  # shellcheck disable=SC2046
  "$server_bin" serve $(create_flag) --listen 127.0.0.1:0 --port-file "$work/port" --sqlite "$work/tav.db" \
    2>"$work/server-$name.log" &
  server_pid=$!
  for _ in $(seq 1 500); do [ -s "$work/port" ] && break; sleep 0.02; done
  [ -s "$work/port" ] || { echo "tav-server did not start" >&2; tail -5 "$work/server-$name.log" >&2; exit 1; }
  local port idle; port=$(cat "$work/port")
  sleep 0.5
  idle=$(status_kib "$server_pid" VmRSS)
  local cmd=("$load_bin" flood --port "$port" --connections "$connections" --per-address "$per_address"
             --hold-seconds 600 --ready-file "$work/ready" "$@")
  echo "\$ ${cmd[*]}"
  "${cmd[@]}" >"$work/flood.out" &
  flood_pid=$!
  while [ ! -s "$work/ready" ]; do
    kill -0 "$flood_pid" 2>/dev/null || { echo "tav-load flood failed" >&2; cat "$work/flood.out" >&2; exit 1; }
    kill -0 "$server_pid" 2>/dev/null || { echo "tav-server ended during the flood" >&2; tail -5 "$work/server-$name.log" >&2; break; }
    sleep 0.1
  done
  local during="" peak="" later="" verdict=running
  if kill -0 "$server_pid" 2>/dev/null; then
    during=$(status_kib "$server_pid" VmRSS)
    peak=$(status_kib "$server_pid" VmHWM)
  fi
  sed 's/^/  /' "$work/flood.out"
  kill "$flood_pid" 2>/dev/null; wait "$flood_pid" 2>/dev/null || true; flood_pid=""
  sleep "$after"
  if kill -0 "$server_pid" 2>/dev/null; then
    later=$(status_kib "$server_pid" VmRSS)
    kill -TERM "$server_pid"; wait "$server_pid" || true
  else
    wait "$server_pid" || true; verdict="ended (exit or signal)"
  fi
  server_pid=""
  local drops
  drops=$(sed -n 's/.*cmd=- user="" result=\([^ ]*\) .*/\1/p' "$work/server-$name.log" | sort | uniq -c |
          awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
  printf '  %-10s idle %s | during: VmRSS %s, VmHWM %s | %ss after close: VmRSS %s | server %s\n' "$name" \
    "$(mib "$idle")" "$( [ -n "$during" ] && mib "$during" || echo -)" "$( [ -n "$peak" ] && mib "$peak" || echo -)" \
    "$after" "$( [ -n "$later" ] && mib "$later" || echo -)" "$verdict"
  echo "  dropped: ${drops:-none}"
  summary+=("$(printf '%-10s during %s (peak %s), after %s' "$name" "$( [ -n "$during" ] && mib "$during" || echo -)" \
    "$( [ -n "$peak" ] && mib "$peak" || echo -)" "$( [ -n "$later" ] && mib "$later" || echo -)")")
}

summary=()
echo "tav-server memory: $server_bin, $connections connections, $per_address per address, frames of $length bytes"
for a in $attacks; do
  case $a in
    hello) run_attack hello --command V --length "$length" ;;
    store) run_attack store --command W --length "$length" ;;
    store-16k) run_attack store-16k --command W --length 16384 ;;
    store-auth) run_attack store-auth --command W --length "$length" --hello ;;
    *) echo "unknown attack $a" >&2; exit 2 ;;
  esac
done
echo "summary:"
for line in "${summary[@]}"; do echo "  $line"; done
