#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Durable stores alone: tav-server on SQLite and on PostgreSQL against
# pgbench's one-row INSERT carrying the same bytes, on one throwaway cluster,
# in interleaved rounds so that a slow spell of a shared machine falls on
# every target alike; the summary takes each target's median round.
#
#   server/bench/run-store-bench.sh [BUILD_DIR]     (default: build/server)
#
# Environment:
#   DURATION [5] seconds per point, WARMUP [1]
#   ROUNDS [3] rounds; each round runs every target once
#   CONNECTIONS [64] generator connections (every one from 127.0.0.1)
#   RECORD_SIZE [5120] bytes of FOLDER$KEYPEM$CERTPEM per store
#   KEEP_VERSIONS [10] tav-server --keep-versions: above 0 every store also
#     trims its user's history (retention at store time on); 0 turns it off
#   SERVER_THREADS / SERVER_WORKERS [the server's defaults, from the cores]
#     tav-server --threads / --workers; LOAD_THREADS [4]
#   TAV_SERVER [BUILD_DIR/tav-server] the server measured
#   OTHER_SERVER [] a second tav-server binary measured in the same rounds
#     (for example one built from an older commit)
#   SERVER_FLAGS [] more flags for every tav-server run
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
other_bin=${OTHER_SERVER:-}
load_bin=$build/tav-load
pg_bin=${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}
for f in "$server_bin" "$load_bin" ${other_bin:+"$other_bin"}; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
[ -x "$pg_bin/pgbench" ] && [ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 binaries missing in $pg_bin" >&2; exit 2; }

duration=${DURATION:-5}
warmup=${WARMUP:-1}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
record_size=${RECORD_SIZE:-5120}
keep_versions=${KEEP_VERSIONS:-10}
sizing=()
[ -n "${SERVER_THREADS:-}" ] && sizing+=(--threads "$SERVER_THREADS")
[ -n "${SERVER_WORKERS:-}" ] && sizing+=(--workers "$SERVER_WORKERS")
load_threads=${LOAD_THREADS:-4}
read -r -a extra_flags <<<"${SERVER_FLAGS:-}"
pg_seconds=$(awk -v d="$duration" 'BEGIN { s = int(d + 0.999); print s < 1 ? 1 : s }')  # pgbench -T takes whole seconds

work=$(mktemp -d /tmp/tav-store-bench-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
pg_port=$((54000 + RANDOM % 1000))
server_pid="" pg_started=""

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
  set +e
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  [ -n "$pg_started" ] && as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
TAV_ACCESS_CODE=bnch-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

psql_() { "$pg_bin/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres "$@"; }

# Every generator connection comes from 127.0.0.1: each per-address and
# per-user limit the server has is turned off, or it would take the
# generator for an attacker.
limit_flags() {  # binary
  local help flags=()
  help=$("$1" serve --help 2>&1 || true)
  for f in --max-unauthenticated --max-connections-per-address --max-fetches --max-unknown-fetches \
           --max-refused-hellos --max-stores --max-stores-per-user --max-distinct-users; do
    grep -q -- "$f " <<<"$help" && flags+=("$f" 0)
  done
  # Each point starts on a fresh database: a server that makes one only
  # when told is told.
  grep -q -- "--create" <<<"$help" && flags+=(--create)
  echo "${flags[@]}"
}

n=0
start_server() {  # binary, store flags...
  local bin=$1; shift
  rm -f "$work/port"
  # shellcheck disable=SC2046
  "$bin" serve --listen 127.0.0.1:0 --port-file "$work/port" ${sizing[@]+"${sizing[@]}"} \
    --keep-versions "$keep_versions" $(limit_flags "$bin") ${extra_flags[@]+"${extra_flags[@]}"} \
    "$@" 2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 500); do
    [ -s "$work/port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "tav-server did not start" >&2; tail -5 "$work/server.log" >&2; exit 1
}
stop_server() { kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""; }

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | sed 's/ms$//'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

declare -A rate
tav_point() {  # key binary engine
  local key=$1 bin=$2 engine=$3
  n=$((n + 1))
  if [ "$engine" = sqlite ]; then
    start_server "$bin" --sqlite "$work/s$n.db"
  else
    psql_ -d postgres -c "CREATE DATABASE b$n"
    start_server "$bin" --postgres "host=$pg_dir port=$pg_port user=postgres dbname=b$n"
  fi
  local out
  out=$("$load_bin" run --target tav --port "$(cat "$work/port")" --connections "$connections" \
        --threads "$load_threads" --store-percent 100 --duration "$duration" --warmup "$warmup" \
        --record-size "$record_size") || out="FAILED"
  stop_server
  [ "$engine" = postgres ] && psql_ -d postgres -c "DROP DATABASE b$n"
  rm -f "$work/s$n.db"*
  echo "  $key: $out"
  rate[$key:$round]=$(field "$out" rps)
}

mkdir -p "$pg_dir" && chmod 700 "$pg_dir"
[ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >"$pg_dir/initdb.log" 2>&1 ||
  { cat "$pg_dir/initdb.log" >&2; exit 1; }
as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
  -o "-p $pg_port -k $pg_dir -c listen_addresses='' -c max_connections=300 -c fsync=on -c synchronous_commit=on" \
  start >/dev/null
pg_started=1

# The reference: one-row commits each carrying RECORD_SIZE bytes that do not
# compress (hex of md5 sums), as one record of ours does.
psql_ -d postgres -c "CREATE TABLE commit_rate_5k (client integer NOT NULL, v bytea NOT NULL)"
echo "INSERT INTO commit_rate_5k SELECT :client_id, convert_to(string_agg(md5(random()::text), ''), 'UTF8') FROM generate_series(1, $((record_size / 32)));" \
  >"$work/one-row-5k.sql"
pgbench_cmd=("$pg_bin/pgbench" -n -M prepared -c "$connections" -j 8 -T "$pg_seconds" -f "$work/one-row-5k.sql"
             -h "$pg_dir" -p "$pg_port" -U postgres postgres)

echo "== durable stores, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server: $server_bin ${sizing[*]:-(loops and workers: the defaults from $(nproc) cores)} $(limit_flags "$server_bin") --keep-versions $keep_versions ${extra_flags[*]}"
[ -n "$other_bin" ] && echo "other server: $other_bin $(limit_flags "$other_bin")"
if [ "$keep_versions" -gt 0 ]; then echo "retention at store time: on (each store trims its user to $keep_versions replaced versions)"
else echo "retention at store time: off"; fi
echo "generator: $load_bin run --target tav --connections $connections --threads $load_threads --store-percent 100 --duration $duration --warmup $warmup --record-size $record_size"
echo "reference: ${pgbench_cmd[*]}    (one-row-5k.sql: $(cat "$work/one-row-5k.sql"))"

targets=(pgbench tav:sqlite tav:postgres)
[ -n "$other_bin" ] && targets+=(other:sqlite other:postgres)
for round in $(seq 1 "$rounds"); do
  echo "-- round $round of $rounds"
  out=$("${pgbench_cmd[@]}" 2>&1)
  rate[pgbench:$round]=$(echo "$out" | sed -n 's/^tps = \([0-9]*\).*/\1/p' | head -1)
  echo "  pgbench: tps=${rate[pgbench:$round]} $(echo "$out" | grep '^latency average' | tr -s ' ')"
  tav_point tav:sqlite "$server_bin" sqlite
  tav_point tav:postgres "$server_bin" postgres
  if [ -n "$other_bin" ]; then
    tav_point other:sqlite "$other_bin" sqlite
    tav_point other:postgres "$other_bin" postgres
  fi
done

declare -A median
for t in "${targets[@]}"; do
  median[$t]=$(for r in $(seq 1 "$rounds"); do echo "${rate[$t:$r]:-0}"; done | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
done
echo
echo "medians of $rounds interleaved rounds, stores/s at $connections connections, $record_size-byte records:"
for t in "${targets[@]}"; do
  all=$(for r in $(seq 1 "$rounds"); do printf '%s ' "${rate[$t:$r]:-0}"; done)
  printf '  %-15s %8s   (rounds: %s)  ratio to pgbench one-row-5k: %s\n' "$t" "${median[$t]}" "$all" \
    "$(ratio "${median[$t]}" "${median[pgbench]}")"
done
echo "target: tav:sqlite and tav:postgres >= 1.0 x pgbench one-row-5k"
