#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Server benchmarks, all figures and ratios measured in one run (not a test:
# it takes several minutes, gigabytes of disk and a raised descriptor limit,
# so it stays out of ctest and CI).
#
#   bash server/bench/run-server-bench.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree, as the top-level CMake build makes them).
#
# Sections (SECTIONS picks some of them, in this order):
#   fetch  tav-load drives, with the same code, connection counts and record
#          bytes, a fixed-reply floor (tav-load floor-server, FLOOR_THREADS
#          loops), Debian's redis-server (GET over RESP, one thread) and
#          tav-server on SQLite with SERVER_THREADS event loops, with as many
#          loops as the floor, and with one loop.
#   scale  fetches of random users out of databases of SCALE_USERS records,
#          written in bulk by tav-load fill (not through the protocol).
#   store  durable stores at STORE_CONNECTIONS connections: tav-server on
#          SQLite and on PostgreSQL, against pgbench's one-row INSERT of the
#          same bytes on the same throwaway cluster (the reference).
#   idle   IDLE_CONNECTIONS authenticated connections held open; the
#          server's VmRSS and VmHWM.
#
# Every point runs ROUNDS times, the rounds interleaved (each target in turn
# within a round, so that a slow spell of the machine falls on all of them);
# the summary takes each point's median round.
#
# Settings through the environment (defaults in brackets):
#   DURATION [5] seconds measured per point, after WARMUP [1] seconds
#   ROUNDS [3]
#   RECORD_SIZE [5120] bytes of FOLDER$KEYPEM$CERTPEM (Redis holds the same bytes)
#   LOAD_THREADS [4] generator threads (fewer when there are fewer connections)
#   SERVER_THREADS [4] / SERVER_WORKERS [64] tav-server --threads / --workers
#   FLOOR_THREADS [8] event loops of the floor, and of the tav-server measured beside it
#   FETCH_CONNECTIONS [1 16 256], STORE_CONNECTIONS [1 16 64 256]
#   SCALE_USERS [10000 1000000] records per database; SCALE_CONNECTIONS [16 256]
#   IDLE_CONNECTIONS [10000]
#   SECTIONS [fetch scale store idle]
#   SERVER_FLAGS [] more tav-server serve flags, for every server of the run
#   TAV_SERVER [BUILD_DIR/tav-server] another tav-server binary, driven by the same generator
#   OUT_DIR [server/bench/results/latest] where the output, the summary, the
#          tables (*.dat) and the plots (*.png, when gnuplot is installed) go
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=server/bench/bench-common.sh
. "$here/bench-common.sh"
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
load_bin=$build/tav-load
pg_bin=${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}
for f in "$server_bin" "$load_bin"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done

duration=${DURATION:-5}
warmup=${WARMUP:-1}
rounds=${ROUNDS:-3}
record_size=${RECORD_SIZE:-5120}
load_threads=${LOAD_THREADS:-4}
server_threads=${SERVER_THREADS:-4}
server_workers=${SERVER_WORKERS:-64}
floor_threads=${FLOOR_THREADS:-8}
fetch_conns=${FETCH_CONNECTIONS:-1 16 256}
store_conns=${STORE_CONNECTIONS:-1 16 64 256}
scale_users=${SCALE_USERS:-10000 1000000}
scale_conns=${SCALE_CONNECTIONS:-16 256}
idle=${IDLE_CONNECTIONS:-10000}
sections=" ${SECTIONS:-fetch scale store idle} "
read -r -a server_flags <<<"${SERVER_FLAGS:-}"
out_dir=${OUT_DIR:-$here/results/latest}
pg_seconds=$(awk -v d="$duration" 'BEGIN { s = int(d + 0.999); print s < 1 ? 1 : s }')  # pgbench -T takes whole seconds
has() { [[ $sections == *" $1 "* ]]; }

if has fetch; then
  command -v redis-server >/dev/null || { echo "redis-server missing: run tools/install-deps.sh" >&2; exit 2; }
fi
if has store; then
  [ -x "$pg_bin/pgbench" ] && [ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 binaries missing in $pg_bin" >&2; exit 2; }
fi
plots=1
if ! command -v gnuplot >/dev/null; then
  plots=""
  echo "gnuplot missing: no plots this time (bash tools/install-deps.sh --bench, or apt-get install gnuplot-nox)" >&2
fi

# The idle run needs a descriptor per connection on each side, plus some.
raise_descriptor_limit $((idle + 1024))

work=$(mktemp -d /tmp/tav-server-bench-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
pg_port=$((54000 + RANDOM % 1000))
floor_pid="" pg_started=""
declare -A server_pid server_port

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cleanup() {
  set +e
  for name in "${!server_pid[@]}"; do kill -TERM "${server_pid[$name]}" 2>/dev/null; wait "${server_pid[$name]}" 2>/dev/null; done
  [ -n "$floor_pid" ] && { kill -TERM "$floor_pid" 2>/dev/null; wait "$floor_pid" 2>/dev/null; }
  [ -f "$work/redis.pid" ] && kill -TERM "$(cat "$work/redis.pid")" 2>/dev/null
  [ -n "$pg_started" ] && as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$out_dir"
# Only what an earlier run wrote here goes, not whatever else the directory holds.
rm -f "$out_dir"/{output,summary}.txt "$out_dir"/{fetch,store,scale}-*.dat "$out_dir"/{fetch-rps,fetch-p99,store-rps,fetch-scale}.png
exec > >(tee "$out_dir/output.txt") 2>&1

# Made up per run; it only has to match between server and generator.
TAV_ACCESS_CODE=bnch-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

wait_for_file() {  # path pid what log
  for _ in $(seq 1 1500); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.02
  done
  echo "$3 did not start" >&2; [ -f "${4:-}" ] && tail -5 "$4" >&2; exit 1
}

start_server() {  # name, extra flags...
  local name=$1; shift
  rm -f "$work/$name.port"
  # Every connection comes from 127.0.0.1: the per-address abuse limits
  # would take the generator for an attacker. TAV_SERVER may be a binary
  # from before the distinct-users limit.
  local distinct=()
  "$server_bin" serve --help 2>&1 | grep -q -- "--max-distinct-users " && distinct=(--max-distinct-users 0)
  "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/$name.port" \
    --threads "$server_threads" --workers "$server_workers" \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 --max-refused-hellos 0 \
    --max-stores 0 --max-stores-per-user 0 "${distinct[@]}" \
    "${server_flags[@]}" "$@" 2>>"$work/$name.log" &
  server_pid[$name]=$!
  wait_for_file "$work/$name.port" "${server_pid[$name]}" "tav-server $name" "$work/$name.log"
  server_port[$name]=$(cat "$work/$name.port")
  echo "  (tav-server $name: --threads $server_threads --workers $server_workers ${server_flags[*]} $*)"
}

stop_server() {  # name
  kill -TERM "${server_pid[$1]}"; wait "${server_pid[$1]}" || true; unset "server_pid[$1]"
}

field() {  # line key -> value of key=value, units stripped
  echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | sed 's/ms$//; s/B$//'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
goal() {  # value, at least -> "met" or "missed"
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || a == "") print "n/a"; else print (a + 0 >= b + 0) ? "met" : "missed" }'
}
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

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

# result[key:round] for every round -> result[key], the line of the median
# round by rps.
median_of() {  # key
  local key=$1 r median_round
  median_round=$(for r in $(seq 1 "$rounds"); do echo "$(field "${result[$key:$r]:-}" rps) $r"; done |
                 sort -n | sed -n "$(( (rounds + 1) / 2 ))p" | cut -d' ' -f2)
  result[$key]=${result[$key:$median_round]:-}
}

pgbench_run() {  # key, connections, script
  local key=$1 c=$2 script=$3
  local cmd=("$pg_bin/pgbench" -n -M prepared -c "$c" -j "$(( c < 8 ? c : 8 ))" -T "$pg_seconds" -f "$script"
             -h "$pg_dir" -p "$pg_port" -U postgres postgres)
  echo "\$ ${cmd[*]}"
  local out tps lat
  out=$("${cmd[@]}" 2>&1) || { echo "  FAILED: $(echo "$out" | tail -2)"; result[$key]=""; return 0; }
  tps=$(echo "$out" | sed -n 's/^tps = \([0-9]*\).*/\1/p' | head -1)
  lat=$(echo "$out" | sed -n 's/^latency average = \([0-9.]*\) ms/\1/p' | head -1)
  echo "  pgbench connections=$c rps=$tps latency_avg=${lat}ms"
  result[$key]="pgbench connections=$c rps=$tps p50=${lat}ms"
}

commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
# What the binaries are built from: the server and the generator.
git -C "$top" diff --quiet HEAD -- server/src server/tools 2>/dev/null || commit="$commit (server sources changed since)"
machine="$(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
echo "== tav-server benchmarks, $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $commit"
echo "machine: $machine; load average at the start: $(load_avg)"
command -v redis-server >/dev/null && echo "peer: $(redis-server --version | cut -d' ' -f1-3)"
[ -x "$pg_bin/pgbench" ] && echo "peer: $("$pg_bin/pgbench" --version)"
echo "tav-server $server_bin; tav-load threads min(connections, $load_threads); sections:$sections"
echo "record $record_size bytes; each point: $warmup s warm-up, $duration s measured, $rounds rounds; descriptor limit $(ulimit -n)"
echo "settings: DURATION=$duration WARMUP=$warmup ROUNDS=$rounds RECORD_SIZE=$record_size LOAD_THREADS=$load_threads" \
     "SERVER_THREADS=$server_threads SERVER_WORKERS=$server_workers FLOOR_THREADS=$floor_threads" \
     "FETCH_CONNECTIONS='$fetch_conns' STORE_CONNECTIONS='$store_conns' SCALE_USERS='$scale_users'" \
     "SCALE_CONNECTIONS='$scale_conns' IDLE_CONNECTIONS=$idle SERVER_FLAGS='${SERVER_FLAGS:-}'"
echo

common=(--duration "$duration" --warmup "$warmup" --record-size "$record_size")
threads_for() { echo $(( $1 < load_threads ? $1 : load_threads )); }

# The tav-servers of the fetch section: the default loops, the floor's, one;
# each count once.
tav_variants=()
for n in "$server_threads" "$floor_threads" 1; do
  [[ " ${tav_variants[*]} " == *" $n "* ]] || tav_variants+=("$n")
done

# ---------------------------------------------------------------------------
if has fetch; then
  echo "== fetch: floor, redis-server and tav-server (SQLite), one request in flight per connection"
  "$load_bin" floor-server --port 0 --port-file "$work/floor.port" --floor-threads "$floor_threads" &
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
  for n in "${tav_variants[@]}"; do
    server_threads_saved=$server_threads; server_threads=$n
    start_server "tav$n" --sqlite "$work/fetch-$n.db"
    server_threads=$server_threads_saved
  done
  for round in $(seq 1 "$rounds"); do
    echo "-- round $round of $rounds (load average $(load_avg))"
    for c in $fetch_conns; do
      t=$(threads_for "$c")
      load "floor:$c:$round" run --target floor --port "$floor_port" --connections "$c" --threads "$t" "${common[@]}"
      load "redis:$c:$round" run --target redis --port "$redis_port" --connections "$c" --threads "$t" "${common[@]}"
      for n in "${tav_variants[@]}"; do
        load "tav$n:$c:$round" run --target tav --port "${server_port[tav$n]}" --connections "$c" --threads "$t" "${common[@]}"
      done
    done
  done
  for c in $fetch_conns; do
    for target in floor redis "${tav_variants[@]/#/tav}"; do median_of "$target:$c"; done
  done
  for n in "${tav_variants[@]}"; do stop_server "tav$n"; done
  kill -TERM "$floor_pid"; wait "$floor_pid" 2>/dev/null || true; floor_pid=""
  kill -TERM "$(cat "$work/redis.pid")" || true; rm -f "$work/redis.pid"
  echo
fi

# ---------------------------------------------------------------------------
if has scale; then
  echo "== scale: fetches of random users out of databases filled by tav-load fill (tav-server on SQLite, $server_threads loops)"
  echo "  disk before filling: $(df -h "$work" | awk 'NR == 2 { print $4 " free of " $2 }')"
  for u in $scale_users; do
    cmd=("$load_bin" fill --sqlite "$work/scale-$u.db" --users "$u" --record-size "$record_size")
    echo "\$ ${cmd[*]}"
    echo "  $("${cmd[@]}") file=$(du -m "$work/scale-$u.db" | cut -f1)MB"
    start_server "scale$u" --sqlite "$work/scale-$u.db"
  done
  for round in $(seq 1 "$rounds"); do
    echo "-- round $round of $rounds (load average $(load_avg))"
    for c in $scale_conns; do
      # Beside them, in the same rounds, the fetch section's pattern against
      # the first of these servers: each connection its own record, always
      # the same few rows.
      first=${scale_users%% *}
      load "scale:own:$c:$round" run --target tav --port "${server_port[scale$first]}" --connections "$c" \
        --threads "$(threads_for "$c")" "${common[@]}"
      for u in $scale_users; do
        load "scale:$u:$c:$round" run --target tav --port "${server_port[scale$u]}" --connections "$c" \
          --threads "$(threads_for "$c")" --users "$u" "${common[@]}"
      done
    done
  done
  for c in $scale_conns; do for u in own $scale_users; do median_of "scale:$u:$c"; done; done
  for u in $scale_users; do stop_server "scale$u"; rm -f "$work/scale-$u.db"*; done
  echo
fi

# ---------------------------------------------------------------------------
if has store; then
  echo "== stores: tav-server on SQLite and on PostgreSQL, pgbench one-row INSERTs of the same bytes, same cluster"
  echo "  (retention at store time: the server's own --keep-versions unless SERVER_FLAGS says otherwise;" \
       "SERVER_FLAGS='${SERVER_FLAGS:-}')"
  mkdir -p "$pg_dir" && chmod 700 "$pg_dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
  as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >"$pg_dir/initdb.log" 2>&1 ||
    { cat "$pg_dir/initdb.log" >&2; exit 1; }
  max_c=0; for c in $store_conns; do [ "$c" -gt "$max_c" ] && max_c=$c; done
  as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
    -o "-p $pg_port -k $pg_dir -c listen_addresses='' -c max_connections=$((max_c + server_workers + 64)) -c fsync=on -c synchronous_commit=on" \
    start >/dev/null
  pg_started=1
  # The reference: one-row commits, each carrying as many bytes as a record
  # of ours, that do not compress (hex of md5 sums).
  "$pg_bin/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres \
    -c "CREATE TABLE commit_rate_5k (client integer NOT NULL, v bytea NOT NULL)" \
    -c "CREATE TABLE commit_rate (client integer NOT NULL, at timestamptz NOT NULL)"
  echo "INSERT INTO commit_rate_5k SELECT :client_id, convert_to(string_agg(md5(random()::text), ''), 'UTF8') FROM generate_series(1, $((record_size / 32)));" \
    >"$work/one-row-5k.sql"
  echo 'INSERT INTO commit_rate (client, at) VALUES (:client_id, now());' >"$work/one-row.sql"
  echo "  one-row-5k.sql: $(cat "$work/one-row-5k.sql")"
  echo "  one-row.sql: $(cat "$work/one-row.sql")"
  start_server store-sqlite --sqlite "$work/store.db"
  start_server store-postgres --postgres "host=$pg_dir port=$pg_port user=postgres dbname=postgres"
  for round in $(seq 1 "$rounds"); do
    echo "-- round $round of $rounds (load average $(load_avg))"
    for c in $store_conns; do
      t=$(threads_for "$c")
      # Each point starts with nothing of the one before left to write
      # back: on ext4 a commit's sync also waits for other files' dirty
      # pages (the SQLite server's last checkpoint, say) in the journal.
      sync
      load "sqlite:$c:$round" run --target tav --port "${server_port[store-sqlite]}" --connections "$c" --threads "$t" \
        --store-percent 100 "${common[@]}"
      sync
      load "postgres:$c:$round" run --target tav --port "${server_port[store-postgres]}" --connections "$c" --threads "$t" \
        --store-percent 100 "${common[@]}"
      sync
      pgbench_run "pgbench5k:$c:$round" "$c" "$work/one-row-5k.sql"
    done
  done
  for c in $store_conns; do for e in sqlite postgres pgbench5k; do median_of "$e:$c"; done; done
  echo "-- a hint only: pgbench's one-row INSERT of a timestamp at 64 connections"
  pgbench_run "pgbench-small" 64 "$work/one-row.sql"
  stop_server store-sqlite
  stop_server store-postgres
  echo
fi

# ---------------------------------------------------------------------------
if has idle; then
  echo "== $idle idle authenticated connections (tav-server on SQLite)"
  start_server idle --sqlite "$work/idle.db" --max-connections $((idle + 100))
  idle_pid=${server_pid[idle]}
  status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$idle_pid/status"; }
  rss_before=$(status_kb VmRSS)
  hold_cmd=("$load_bin" hold --port "${server_port[idle]}" --connections "$idle" --hold-seconds 3)
  echo "\$ ${hold_cmd[*]}"
  "${hold_cmd[@]}" >"$work/hold.out" &
  hold_pid=$!
  for _ in $(seq 1 1500); do grep -q '^ready' "$work/hold.out" 2>/dev/null && break; sleep 0.02; done
  sleep 1
  rss_held=$(status_kb VmRSS)
  hwm_held=$(status_kb VmHWM)
  server_conns=$(ls "/proc/$idle_pid/fd" | wc -l)
  hold_rc=0
  wait "$hold_pid" || hold_rc=$?
  sed 's/^/  /' "$work/hold.out"
  hwm_end=$(status_kb VmHWM)
  stop_server idle
  echo "  server before: VmRSS ${rss_before} kB; holding: VmRSS ${rss_held} kB, VmHWM ${hwm_held} kB, ${server_conns} descriptors open; VmHWM at the end ${hwm_end} kB"
  echo
fi

# ---------------------------------------------------------------------------
# Tables for the plots: one file per series, "connections rps p50 p99".
series() {  # file, prefix of the result keys, connection counts
  local file=$1 prefix=$2 c line
  for c in $3; do
    line=${result[$prefix:$c]:-}
    [ -n "$line" ] && echo "$c $(field "$line" rps) $(field "$line" p50) $(field "$line" p99)"
  done >"$out_dir/$file"
}

summary() {
  echo "== summary, commit $commit, $(nproc) CPUs, load average at the end $(load_avg)"
  echo "   (rates in requests/s, latencies in ms; each figure the median of $rounds interleaved rounds; the machine is shared)"
  if has fetch; then
    echo
    echo "fetch, one request in flight per connection, a $record_size-byte record; floor: $floor_threads loops, redis: 1 thread;"
    echo "tavN: tav-server with N event loops (SQLite)"
    local hdr="conns" n c cell
    for t in floor redis "${tav_variants[@]/#/tav}"; do hdr+=$(printf ' | %26s' "$t rps (p50/p99)"); done
    echo "$hdr"
    for c in $fetch_conns; do
      local row=$c
      for t in floor redis "${tav_variants[@]/#/tav}"; do
        cell=${result[$t:$c]:-}
        row+=$(printf ' | %26s' "$(field "$cell" rps) ($(field "$cell" p50)/$(field "$cell" p99))")
      done
      echo "$row"
    done
    echo
    printf '%-6s | %12s %12s | %12s %12s %12s | %12s\n' conns \
      "tav$server_threads/redis" "tav1/redis" "tav$floor_threads/floor" "tav$server_threads/floor" "tav1/floor" redis/floor
    for c in $fetch_conns; do
      local f r td te t1
      f=$(field "${result[floor:$c]}" rps) r=$(field "${result[redis:$c]}" rps)
      td=$(field "${result[tav$server_threads:$c]}" rps) te=$(field "${result[tav$floor_threads:$c]}" rps)
      t1=$(field "${result[tav1:$c]}" rps)
      printf '%-6s | %12s %12s | %12s %12s %12s | %12s\n' "$c" "$(ratio "$td" "$r")" "$(ratio "$t1" "$r")" \
        "$(ratio "$te" "$f")" "$(ratio "$td" "$f")" "$(ratio "$t1" "$f")" "$(ratio "$r" "$f")"
    done
    for c in 16 256; do
      [[ " $fetch_conns " == *" $c "* ]] || continue
      local tr tf
      tr=$(ratio "$(field "${result[tav$server_threads:$c]}" rps)" "$(field "${result[redis:$c]}" rps)")
      tf=$(ratio "$(field "${result[tav$floor_threads:$c]}" rps)" "$(field "${result[floor:$c]}" rps)")
      echo "  goals at $c connections: tav$server_threads/redis $tr >= 1.0: $(goal "$tr" 1.0);" \
           "tav$floor_threads/floor $tf >= 0.5 (equal loops): $(goal "$tf" 0.5)"
    done
    for t in floor redis "${tav_variants[@]/#/tav}"; do series "fetch-$t.dat" "$t" "$fetch_conns"; done
  fi
  if has scale; then
    echo
    echo "fetches of random users out of a database of U records (tav$server_threads; tav-load fill wrote them)"
    echo "own: each connection fetches the one record it stored, as in the fetch section, in the same rounds"
    printf '%-9s | %-6s | %9s %8s %8s | %s\n' records conns rps p50 p99 "rps / own's"
    for c in $scale_conns; do
      for u in own $scale_users; do
        local s=${result[scale:$u:$c]:-} own=${result[scale:own:$c]:-}
        printf '%-9s | %-6s | %9s %8s %8s | %s\n' "$u" "$c" "$(field "$s" rps)" "$(field "$s" p50)" "$(field "$s" p99)" \
          "$(ratio "$(field "$s" rps)" "$(field "$own" rps)")"
      done
    done
    for c in $scale_conns; do
      for u in $scale_users; do
        local s=${result[scale:$u:$c]:-}
        [ -n "$s" ] && echo "$u $(field "$s" rps) $(field "$s" p50) $(field "$s" p99)"
      done >"$out_dir/scale-c$c.dat"
    done
  fi
  if has store; then
    echo
    echo "durable stores of a $record_size-byte record (100 % stores), against pgbench's one-row INSERT of the same bytes"
    printf '%-6s | %24s | %24s | %16s | %9s %9s\n' conns "sqlite rps (p50/p99)" "postgres rps (p50/p99)" \
      "pgbench-5k tps" sqlite/pg5k postgres/pg5k
    for c in $store_conns; do
      local s=${result[sqlite:$c]:-} p=${result[postgres:$c]:-} b=${result[pgbench5k:$c]:-}
      printf '%-6s | %24s | %24s | %16s | %9s %9s\n' "$c" \
        "$(field "$s" rps) ($(field "$s" p50)/$(field "$s" p99))" "$(field "$p" rps) ($(field "$p" p50)/$(field "$p" p99))" \
        "$(field "$b" rps)" "$(ratio "$(field "$s" rps)" "$(field "$b" rps)")" "$(ratio "$(field "$p" rps)" "$(field "$b" rps)")"
    done
    if [[ " $store_conns " == *" 64 "* ]]; then
      local sr pr
      sr=$(ratio "$(field "${result[sqlite:64]}" rps)" "$(field "${result[pgbench5k:64]}" rps)")
      pr=$(ratio "$(field "${result[postgres:64]}" rps)" "$(field "${result[pgbench5k:64]}" rps)")
      echo "  goals at 64 connections: sqlite/pgbench-5k $sr >= 1.0: $(goal "$sr" 1.0); postgres/pgbench-5k $pr >= 1.0: $(goal "$pr" 1.0)"
    fi
    echo "  (a hint only: pgbench one-row INSERT of a timestamp at 64 connections: $(field "${result[pgbench-small]:-}" rps) tps)"
    series store-sqlite.dat sqlite "$store_conns"
    series store-postgres.dat postgres "$store_conns"
    series store-pgbench5k.dat pgbench5k "$store_conns"
  fi
  if has idle; then
    echo
    local hwm_mib
    hwm_mib=$(awk -v k="$hwm_end" 'BEGIN { printf "%.1f", k / 1024 }')
    printf 'idle: %s connections held (hold exit %s); server VmRSS %s MiB, VmHWM %s MiB; under 256 MiB: %s\n' \
      "$idle" "$hold_rc" "$(awk -v k="$rss_held" 'BEGIN { printf "%.1f", k / 1024 }')" "$hwm_mib" \
      "$(awk -v m="$hwm_mib" 'BEGIN { print m < 256 ? "met" : "missed" }')"
  fi
}
summary | tee "$out_dir/summary.txt"

# ---------------------------------------------------------------------------
if [ -n "$plots" ]; then
  label="commit $commit, $(nproc) CPUs, $(date -u +%Y-%m-%d)"
  plot_lines() {  # "file:title ..." column
    local col=$1; shift
    local parts=() entry
    for entry in "$@"; do
      [ -s "$out_dir/${entry%%:*}" ] && parts+=("'$out_dir/${entry%%:*}' using 1:$col with linespoints lw 2 title '${entry#*:}'")
    done
    (IFS=,; echo "${parts[*]}")
  }
  gp() { gnuplot -e "set terminal pngcairo size 900,560 font ',11'; set grid; set key below; set logscale x 2; $1" 2>&1 |
         sed 's/^/  gnuplot: /'; }
  fetch_entries=("fetch-floor.dat:floor ($floor_threads loops)" "fetch-redis.dat:redis-server (1 thread)")
  for n in "${tav_variants[@]}"; do fetch_entries+=("fetch-tav$n.dat:tav-server ($n loops)"); done
  if has fetch; then
    gp "set output '$out_dir/fetch-rps.png'; set title \"fetches of a $record_size-byte record, one in flight per connection\\n$label\";
        set xlabel 'connections'; set ylabel 'requests/s'; set yrange [0:*];
        plot $(plot_lines 2 "${fetch_entries[@]}")"
    gp "set output '$out_dir/fetch-p99.png'; set title \"fetch latency, 99th percentile\\n$label\";
        set xlabel 'connections'; set ylabel 'p99 (ms)'; set logscale y;
        plot $(plot_lines 4 "${fetch_entries[@]}")"
  fi
  if has store; then
    gp "set output '$out_dir/store-rps.png'; set title \"durable stores of a $record_size-byte record\\n$label\";
        set xlabel 'connections'; set ylabel 'stores/s (pgbench: transactions/s)'; set yrange [0:*];
        plot $(plot_lines 2 'store-sqlite.dat:tav-server, SQLite' 'store-postgres.dat:tav-server, PostgreSQL' \
               "store-pgbench5k.dat:pgbench, one-row INSERT of $((record_size / 32 * 32)) bytes")"
  fi
  if has scale; then
    entries=()
    for c in $scale_conns; do entries+=("scale-c$c.dat:$c connections"); done
    gp "set output '$out_dir/fetch-scale.png'; set title \"fetches of random users against the records in the database\\n$label\";
        set logscale x 10; set xlabel 'records in the database'; set ylabel 'requests/s'; set yrange [0:*];
        plot $(plot_lines 2 "${entries[@]}")"
  fi
  echo "plots: $(cd "$out_dir" && ls ./*.png 2>/dev/null | tr '\n' ' ')"
fi
echo "output, summary, tables and plots in $out_dir"
