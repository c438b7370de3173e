#!/usr/bin/env bash
# Server benchmarks, all figures and ratios measured in one run (not a test:
# it takes a few minutes and a raised descriptor limit, so it stays out of
# ctest and CI).
#
#   bash server/bench/run-server-bench.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree, as the top-level CMake build makes them).
#
# 1. Fetch: tav-load drives, with the same code, connection counts and record
#    bytes, a fixed-reply floor (tav-load floor-server), Debian's redis-server
#    (GET over RESP) and tav-server on SQLite, at 1, 16 and 256 connections.
# 2. Durable stores at 64 connections: tav-server on SQLite and on PostgreSQL,
#    against pgbench's one-row INSERT commits on the same throwaway cluster.
# 3. Idle: 10,000 authenticated connections held open; the server's VmRSS
#    and VmHWM.
#
# Settings through the environment (defaults in brackets):
#   DURATION [5] seconds measured per point, after WARMUP [1] seconds
#   ROUNDS [3] rounds of the fetch points; the summary shows each one's median
#   RECORD_SIZE [5120] bytes of FOLDER$KEYPEM$CERTPEM (Redis holds the same bytes)
#   LOAD_THREADS [4] generator threads (fewer when there are fewer connections)
#   SERVER_THREADS [4] / SERVER_WORKERS [64] tav-server --threads / --workers
#   IDLE_CONNECTIONS [10000]
#   TAV_SERVER [BUILD_DIR/tav-server] another tav-server binary, driven by the same generator
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
load_bin=$build/tav-load
pg_bin=${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}
for f in "$server_bin" "$load_bin"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
command -v redis-server >/dev/null || { echo "redis-server missing: run tools/install-deps.sh" >&2; exit 2; }
[ -x "$pg_bin/pgbench" ] && [ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 binaries missing in $pg_bin" >&2; exit 2; }

duration=${DURATION:-5}
warmup=${WARMUP:-1}
record_size=${RECORD_SIZE:-5120}
load_threads=${LOAD_THREADS:-4}
server_threads=${SERVER_THREADS:-4}
server_workers=${SERVER_WORKERS:-64}
idle=${IDLE_CONNECTIONS:-10000}
rounds=${ROUNDS:-3}
pg_seconds=$(awk -v d="$duration" 'BEGIN { s = int(d + 0.999); print s < 1 ? 1 : s }')  # pgbench -T takes whole seconds

# The idle run needs a descriptor per connection on each side, plus some.
need_fds=$((idle + 1024))
if [ "$(ulimit -n)" -lt "$need_fds" ]; then
  ulimit -n "$need_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if [ "$(ulimit -n)" -lt "$need_fds" ]; then
  echo "descriptor limit $(ulimit -n) is below $need_fds; raise the hard limit (ulimit -Hn)" >&2; exit 2
fi

work=$(mktemp -d /tmp/tav-server-bench-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
pg_port=$((54000 + RANDOM % 1000))
server_pid="" floor_pid="" pg_started=""

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cleanup() {
  set +e
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  [ -n "$floor_pid" ] && { kill -TERM "$floor_pid" 2>/dev/null; wait "$floor_pid" 2>/dev/null; }
  [ -f "$work/redis.pid" ] && kill -TERM "$(cat "$work/redis.pid")" 2>/dev/null
  [ -n "$pg_started" ] && as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

# Made up per run; it only has to match between server and generator.
export TAV_ACCESS_CODE=bnch-$(printf '%04d' $((RANDOM % 10000)))

wait_for_file() {  # path pid what
  for _ in $(seq 1 500); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.02
  done
  echo "$3 did not start" >&2; [ -f "$work/server.log" ] && tail -5 "$work/server.log" >&2; exit 1
}

start_server() {  # extra flags...
  rm -f "$work/port"
  # Every connection comes from 127.0.0.1: the per-address abuse limits
  # would take the generator for an attacker.
  "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/port" \
    --threads "$server_threads" --workers "$server_workers" \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 --max-refused-hellos 0 \
    --max-stores 0 --max-stores-per-user 0 \
    "$@" 2>>"$work/server.log" &
  server_pid=$!
  wait_for_file "$work/port" "$server_pid" tav-server
  server_port=$(cat "$work/port")
}

stop_server() {
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
}

field() {  # line key -> value of key=value, units stripped
  echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | sed 's/ms$//; s/B$//'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

declare -A result
load() {  # key, tav-load arguments...  (prints the command and its line)
  local key=$1; shift
  local cmd=("$load_bin" "$@")
  echo "\$ ${cmd[*]}"
  local line
  if ! line=$("${cmd[@]}"); then echo "  FAILED: $line"; result[$key]=""; return 0; fi
  echo "  $line"
  result[$key]=$line
}

echo "== tav-server benchmarks, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), kernel $(uname -r)"
echo "peers: $(redis-server --version | cut -d' ' -f1-3), $("$pg_bin/pgbench" --version)"
echo "tav-server $server_bin --threads $server_threads --workers $server_workers; tav-load threads min(connections, $load_threads);"
echo "record $record_size bytes; each point: $warmup s warm-up, $duration s measured; descriptor limit $(ulimit -n)"
echo

# ---------------------------------------------------------------------------
echo "== 1. fetch: floor, redis-server and tav-server (SQLite), one request in flight per connection"
"$load_bin" floor-server --port 0 --port-file "$work/floor.port" &
floor_pid=$!
wait_for_file "$work/floor.port" "$floor_pid" "tav-load floor-server"
floor_port=$(cat "$work/floor.port")
# A port below the ephemeral range, so that no outgoing connection holds it;
# another try on another port if it is taken all the same.
for _ in 1 2 3 4 5; do
  redis_port=$((20000 + RANDOM % 10000))
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
    --pidfile "$work/redis.pid" --dir "$work" --logfile "$work/redis.log" || true
  for _ in $(seq 1 100); do [ -s "$work/redis.pid" ] && break; sleep 0.02; done
  [ -s "$work/redis.pid" ] && break
done
[ -s "$work/redis.pid" ] || { echo "redis-server did not start:" >&2; cat "$work/redis.log" >&2; exit 1; }
start_server --sqlite "$work/fetch.db"

common=(--duration "$duration" --warmup "$warmup" --record-size "$record_size")
# ROUNDS rounds, each target in turn within a round, so that a slow spell of
# the machine falls on all three; the summary takes each target's median round.
for round in $(seq 1 "$rounds"); do
  echo "-- round $round of $rounds"
  for c in 1 16 256; do
    t=$(( c < load_threads ? c : load_threads ))
    load "floor:$c:$round" run --target floor --port "$floor_port" --connections "$c" --threads "$t" "${common[@]}"
    load "redis:$c:$round" run --target redis --port "$redis_port" --connections "$c" --threads "$t" "${common[@]}"
    load "tav:$c:$round" run --target tav --port "$server_port" --connections "$c" --threads "$t" "${common[@]}"
  done
done
for target in floor redis tav; do
  for c in 1 16 256; do
    median_round=$(for r in $(seq 1 "$rounds"); do echo "$(field "${result[$target:$c:$r]}" rps) $r"; done |
                   sort -n | sed -n "$(( (rounds + 1) / 2 ))p" | cut -d' ' -f2)
    result[$target:$c]=${result[$target:$c:$median_round]}
  done
done
stop_server
kill -TERM "$floor_pid"; wait "$floor_pid" 2>/dev/null || true; floor_pid=""
kill -TERM "$(cat "$work/redis.pid")" || true; rm -f "$work/redis.pid"
echo

# ---------------------------------------------------------------------------
echo "== 2. durable stores at 64 connections"
start_server --sqlite "$work/store.db"
load "store:sqlite" run --target tav --port "$server_port" --connections 64 --threads "$load_threads" \
  --store-percent 100 "${common[@]}"
stop_server

mkdir -p "$pg_dir" && chmod 700 "$pg_dir"
[ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >"$pg_dir/initdb.log" 2>&1 ||
  { cat "$pg_dir/initdb.log" >&2; exit 1; }
as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
  -o "-p $pg_port -k $pg_dir -c listen_addresses='' -c max_connections=200 -c fsync=on -c synchronous_commit=on" \
  start >/dev/null
pg_started=1
"$pg_bin/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres \
  -c "CREATE TABLE commit_rate (client integer NOT NULL, at timestamptz NOT NULL)"
echo 'INSERT INTO commit_rate (client, at) VALUES (:client_id, now());' >"$work/one-row.sql"
pgbench_cmd=("$pg_bin/pgbench" -n -M prepared -c 64 -j 8 -T "$pg_seconds" -f "$work/one-row.sql"
             -h "$pg_dir" -p "$pg_port" -U postgres postgres)
echo "\$ ${pgbench_cmd[*]}    (one-row.sql: $(cat "$work/one-row.sql"))"
pgbench_out=$("${pgbench_cmd[@]}" 2>&1)
echo "$pgbench_out" | grep -E "^(number of transactions actually processed|latency average|tps)" | sed 's/^/  /'
pgbench_tps=$(echo "$pgbench_out" | sed -n 's/^tps = \([0-9]*\).*/\1/p' | head -1)

# Not the target's reference, only a hint at where the gap comes from: the
# same one-row commits, each carrying 5 KB that does not compress (hex of
# md5 sums), as one record of ours does; a store of ours writes two such rows
# (the new record and the replaced one, kept in the history).
"$pg_bin/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres \
  -c "CREATE TABLE commit_rate_5k (client integer NOT NULL, v bytea NOT NULL)"
echo "INSERT INTO commit_rate_5k SELECT :client_id, convert_to(string_agg(md5(random()::text), ''), 'UTF8') FROM generate_series(1, $((record_size / 32)));" \
  >"$work/one-row-5k.sql"
pgbench5k_cmd=("$pg_bin/pgbench" -n -M prepared -c 64 -j 8 -T "$pg_seconds" -f "$work/one-row-5k.sql"
               -h "$pg_dir" -p "$pg_port" -U postgres postgres)
echo "\$ ${pgbench5k_cmd[*]}    (one-row-5k.sql: $(cat "$work/one-row-5k.sql"))"
pgbench5k_out=$("${pgbench5k_cmd[@]}" 2>&1)
echo "$pgbench5k_out" | grep -E "^(number of transactions actually processed|latency average|tps)" | sed 's/^/  /'
pgbench5k_tps=$(echo "$pgbench5k_out" | sed -n 's/^tps = \([0-9]*\).*/\1/p' | head -1)

start_server --postgres "host=$pg_dir port=$pg_port user=postgres dbname=postgres"
load "store:postgres" run --target tav --port "$server_port" --connections 64 --threads "$load_threads" \
  --store-percent 100 "${common[@]}"
stop_server
echo

# ---------------------------------------------------------------------------
echo "== 3. $idle idle authenticated connections (tav-server on SQLite)"
start_server --sqlite "$work/idle.db" --max-connections $((idle + 100))
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$server_pid/status"; }
rss_before=$(status_kb VmRSS)
hold_cmd=("$load_bin" hold --port "$server_port" --connections "$idle" --hold-seconds 3)
echo "\$ ${hold_cmd[*]}"
"${hold_cmd[@]}" >"$work/hold.out" &
hold_pid=$!
for _ in $(seq 1 1500); do grep -q '^ready' "$work/hold.out" 2>/dev/null && break; sleep 0.02; done
sleep 1
rss_held=$(status_kb VmRSS)
hwm_held=$(status_kb VmHWM)
server_conns=$(ls "/proc/$server_pid/fd" | wc -l)
hold_rc=0
wait "$hold_pid" || hold_rc=$?
sed 's/^/  /' "$work/hold.out"
hwm_end=$(status_kb VmHWM)
stop_server
echo "  server before: VmRSS ${rss_before} kB; holding: VmRSS ${rss_held} kB, VmHWM ${hwm_held} kB, ${server_conns} descriptors open; VmHWM at the end ${hwm_end} kB"
echo

# ---------------------------------------------------------------------------
echo "== summary ($(nproc) CPUs; rates in requests/s, latencies in ms; fetch: median of $rounds rounds)"
printf '%-6s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %9s %9s %9s\n' conns \
  floor p50 p99 redis p50 p99 tav p50 p99 tav/redis tav/floor redis/floor
for c in 1 16 256; do
  f=${result[floor:$c]} r=${result[redis:$c]} t=${result[tav:$c]}
  printf '%-6s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %9s %9s %9s\n' "$c" \
    "$(field "$f" rps)" "$(field "$f" p50)" "$(field "$f" p99)" \
    "$(field "$r" rps)" "$(field "$r" p50)" "$(field "$r" p99)" \
    "$(field "$t" rps)" "$(field "$t" p50)" "$(field "$t" p99)" \
    "$(ratio "$(field "$t" rps)" "$(field "$r" rps)")" "$(ratio "$(field "$t" rps)" "$(field "$f" rps)")" \
    "$(ratio "$(field "$r" rps)" "$(field "$f" rps)")"
done
echo
s=${result[store:sqlite]} p=${result[store:postgres]}
printf 'stores at 64 connections: sqlite %s/s (p50 %s p99 %s ms), postgres %s/s (p50 %s p99 %s ms), pgbench one-row commits %s/s\n' \
  "$(field "$s" rps)" "$(field "$s" p50)" "$(field "$s" p99)" "$(field "$p" rps)" "$(field "$p" p50)" "$(field "$p" p99)" \
  "${pgbench_tps:-n/a}"
printf '  ratios to pgbench one-row commits: sqlite %s, postgres %s (target 0.5)\n' \
  "$(ratio "$(field "$s" rps)" "${pgbench_tps:-0}")" "$(ratio "$(field "$p" rps)" "${pgbench_tps:-0}")"
printf '  (hint, not the target: pgbench one-row commits carrying %s bytes %s/s; ratios sqlite %s, postgres %s)\n' \
  "$((record_size / 32 * 32))" "${pgbench5k_tps:-n/a}" \
  "$(ratio "$(field "$s" rps)" "${pgbench5k_tps:-0}")" "$(ratio "$(field "$p" rps)" "${pgbench5k_tps:-0}")"
printf 'idle: %s connections held (hold exit %s); server VmRSS %s MiB, VmHWM %s MiB (target under 256 MiB)\n' \
  "$idle" "$hold_rc" "$(awk -v k="$rss_held" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$hwm_end" 'BEGIN { printf "%.1f", k / 1024 }')"
echo
echo "targets: tav/redis >= 1 at 16 and 256 connections, >= 0.5 at 1; stores >= 0.5 x pgbench; idle RSS < 256 MiB"
