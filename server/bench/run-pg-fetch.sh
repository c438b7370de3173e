#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches from tav-server on PostgreSQL, the figure the capacity section of
# README.md needs and run-server-bench.sh does not give (its fetch section
# runs on SQLite). A throwaway PostgreSQL 15 cluster on a Unix socket, one
# tav-server on it (--threads 4, --workers 64, the per-address limits off,
# as the benchmark's), and `tav-load run` with fetches only: each
# connection stores its own 5 KB record once and then fetches it, one
# request in flight, ROUNDS (3) rounds of DURATION (5) s per connection
# count (CONNECTIONS, "16 256"); every line is printed, then each count's
# median round.
#
#   sudo bash server/bench/run-pg-fetch.sh [BUILD_DIR]     (default build/server)
#
# CPUS (e.g. "4-9") pins the server and the generator to those cores with
# taskset; PostgreSQL is not pinned.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/server}
rounds=${ROUNDS:-3} duration=${DURATION:-5}
read -r -a conns <<<"${CONNECTIONS:-16 256}"
pg_bin=${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
[ -x "$build/tav-server" ] && [ -x "$build/tav-load" ] || { echo "build tav-server and tav-load in $build first" >&2; exit 2; }

work=$(mktemp -d /tmp/tav-pg-fetch-XXXXXX)
pg_dir=$work/pg
port=$((54400 + RANDOM % 500))
server_pid=""
as_postgres() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
finish() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

mkdir -p "$pg_dir" && chmod 755 "$work" && chmod 700 "$pg_dir"
[ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/pg.log" -w -t 30 \
  -o "-p $port -k $pg_dir -c listen_addresses='' -c max_connections=200" start >/dev/null

export TAV_ACCESS_CODE=pgfetch-1
"${pin[@]}" "$build/tav-server" serve --create --listen 127.0.0.1:0 --port-file "$work/port" --threads 4 --workers 64 \
  --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
  --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 \
  --postgres "host=$pg_dir port=$port user=postgres dbname=postgres" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "tav-server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
tav_port=$(cat "$work/port")
echo "== fetches from tav-server on PostgreSQL 15 (threads 4, workers 64), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A rates
for ((r = 1; r <= rounds; r++)); do
  for c in "${conns[@]}"; do
    line=$("${pin[@]}" "$build/tav-load" run --target tav --port "$tav_port" --connections "$c" \
      --duration "$duration" --warmup 1 --store-percent 0)
    echo "round $r: $line"
    rates[$c]="${rates[$c]:-} $(sed -n 's/.* rps=\([0-9]*\).*/\1/p' <<<"$line")"
  done
done
for c in "${conns[@]}"; do
  # shellcheck disable=SC2086
  echo "connections $c: median $(printf '%s\n' ${rates[$c]} | sort -n | sed -n "$(((rounds + 1) / 2))p") fetches/s (rounds:${rates[$c]})"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
