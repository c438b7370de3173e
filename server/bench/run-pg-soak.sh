#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PostgreSQL stores over a long run: tav-server with its default loops and
# workers, storing for DURATION seconds at CONNECTIONS connections, taken
# as back-to-back WINDOW-second runs of tav-load on one server and one
# database (never restarted, so the history and whatever the trims leave
# behind build up as in service). After each window: the stores/s of that
# window, the versions table's size on disk against the pages its live rows
# need (a version of about 5 KB takes a page of 8 KiB of its own), its live
# and dead rows, and the vacuums PostgreSQL logged on it.
#
# Then the reference, on the same cluster at the same connections:
# pgbench -M prepared with one INSERT of a literal RECORD_SIZE-byte record
# (bytes of PEM's alphabet, which hardly compress) into a table shaped like
# certificate_versions, kept in its row as that table keeps it
# (toast_tuple_target = 8160; the script checks its TOAST table stays
# empty), for REF_DURATION seconds with pgbench's progress every WINDOW.
#
#   server/bench/run-pg-soak.sh [BUILD_DIR]     (default: build/server)
#
# Environment:
#   DURATION [600] seconds of stores, WINDOW [10] seconds per window
#   REF_DURATION [120] seconds of the pgbench reference (0: none)
#   CONNECTIONS [64] generator connections; RECORD_SIZE [5120]
#   KEEP_VERSIONS [10] tav-server --keep-versions
#   SERVER_FLAGS [] more flags for tav-server (--threads/--workers: the
#     defaults from the cores unless given here)
#   LOAD_THREADS [4]
#   TAV_SERVER [BUILD_DIR/tav-server]
#
# Passes (exit 0) when every window is at least 0.8 of the median window
# and the table stays under twice the pages its live rows need.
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
[ -x "$pg_bin/pgbench" ] && [ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 binaries missing in $pg_bin" >&2; exit 2; }

duration=${DURATION:-600}
window=${WINDOW:-10}
ref_duration=${REF_DURATION:-120}
connections=${CONNECTIONS:-64}
record_size=${RECORD_SIZE:-5120}
keep_versions=${KEEP_VERSIONS:-10}
load_threads=${LOAD_THREADS:-4}
read -r -a extra_flags <<<"${SERVER_FLAGS:-}"
windows=$(( (duration + window - 1) / window ))

work=$(mktemp -d /tmp/tav-pg-soak-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
pg_port=$((55000 + RANDOM % 1000))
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
TAV_ACCESS_CODE=soak-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

psql_() { "$pg_bin/psql" -X -q -At -h "$pg_dir" -p "$pg_port" -U postgres "$@"; }

mkdir -p "$pg_dir" && chmod 700 "$pg_dir"
[ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >"$pg_dir/initdb.log" 2>&1 ||
  { cat "$pg_dir/initdb.log" >&2; exit 1; }
# The cluster's own defaults otherwise (checkpoints, autovacuum_naptime,
# shared_buffers): what a default install has. Vacuums are logged so that
# they can be counted.
as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
  -o "-p $pg_port -k $pg_dir -c listen_addresses='' -c max_connections=300 -c fsync=on -c synchronous_commit=on -c log_autovacuum_min_duration=0 -c log_checkpoints=on" \
  start >/dev/null
pg_started=1
psql_ -d postgres -c "CREATE DATABASE soak"

# Every generator connection comes from 127.0.0.1: the per-address and
# per-user limits are off, or the server would take it for an attacker.
limits=(--max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0
        --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0)
"$server_bin" serve --listen 127.0.0.1:0 --port-file "$work/port" --keep-versions "$keep_versions" \
  "${limits[@]}" --create ${extra_flags[@]+"${extra_flags[@]}"} \
  --postgres "host=$pg_dir port=$pg_port user=postgres dbname=soak" 2>>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 500); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.02
done
[ -s "$work/port" ] || { echo "tav-server did not start" >&2; tail -5 "$work/server.log" >&2; exit 1; }
port=$(cat "$work/port")

echo "== PostgreSQL soak, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $("$pg_bin/postgres" --version)"
echo "server: $server_bin serve --keep-versions $keep_versions ${limits[*]} ${extra_flags[*]}"
echo "  $(grep -o 'listening on .*' "$work/server.log" | head -1 | cut -d, -f1-3)"
echo "generator: $load_bin run --target tav --connections $connections --threads $load_threads --store-percent 100" \
  "--duration $window --warmup 0 --record-size $record_size, $windows times back to back"
echo "table size against the pages its live rows need (live rows x 8 KiB); rows: live (counted) / dead (estimated)"

# Live rows counted exactly (the table is read whole: cheap while it stays
# small); dead rows as PostgreSQL's statistics estimate them.
table_sql="SELECT pg_relation_size('certificate_versions'), (SELECT count(*) FROM certificate_versions), n_dead_tup,
  autovacuum_count FROM pg_stat_user_tables WHERE relname = 'certificate_versions'"
declare -a rates
worst_size=0
for w in $(seq 1 "$windows"); do
  out=$("$load_bin" run --target tav --port "$port" --connections "$connections" --threads "$load_threads" \
        --store-percent 100 --duration "$window" --warmup 0 --record-size "$record_size") || out="FAILED $out"
  rps=$(echo "$out" | tr ' ' '\n' | sed -n 's/^rps=//p')
  p99=$(echo "$out" | tr ' ' '\n' | sed -n 's/^p99=//p')
  errors=$(echo "$out" | tr ' ' '\n' | sed -n 's/^errors=//p')
  rates+=("${rps:-0}")
  IFS='|' read -r bytes live dead vacuums <<<"$(psql_ -d soak -c "$table_sql")"
  ratio=$(awk -v b="$bytes" -v l="$live" 'BEGIN { if (l > 0) printf "%.2f", b / (l * 8192); else print "n/a" }')
  worst_size=$(awk -v a="$worst_size" -v r="$ratio" 'BEGIN { print ((r != "n/a" && r + 0 > a + 0) ? r : a) }')
  printf '  window %3d  %6.0f stores/s  p99 %9s  errors %s  table %7.1f MiB  %s x live  rows %s / %s  autovacuums %s\n' \
    "$w" "${rps:-0}" "${p99:-?}" "${errors:-?}" "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$ratio" \
    "$live" "$dead" "$vacuums"
done
kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""

median=$(printf '%s\n' "${rates[@]}" | sort -n | awk '{ a[NR] = $1 } END { print ((NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }')
lowest=$(printf '%s\n' "${rates[@]}" | sort -n | head -1)
total=$(printf '%s\n' "${rates[@]}" | awk -v w="$window" '{ s += $1 * w } END { printf "%.0f", s }')
low_ratio=$(awk -v l="$lowest" -v m="$median" 'BEGIN { printf "%.2f", (m > 0 ? l / m : 0) }')
echo
echo "tav-server: $windows windows of $window s, about $total stores; median window $median stores/s," \
  "lowest $lowest ($low_ratio of the median); table at most $worst_size x the pages of its live rows"
echo "  autovacuums of certificate_versions logged: $(grep -c 'automatic vacuum of table "soak.public.certificate_versions"' "$pg_dir/server.log" || true);" \
  "checkpoints: $(grep -c 'checkpoint starting' "$pg_dir/server.log" || true)," \
  "of which too frequent: $(grep -c 'checkpoints are occurring too frequently' "$pg_dir/server.log" || true)"

ref_median=""
if [ "$ref_duration" -gt 0 ]; then
  # The reference's table: certificate_versions' columns, key and index,
  # its rows kept inline as that table keeps them.
  psql_ -d soak -c "CREATE TABLE ref_versions (id bigserial PRIMARY KEY, user_id bytea NOT NULL,
    version bigint NOT NULL, stored_at bigint NOT NULL, peer bytea NOT NULL, replaced_at bigint,
    folder bytea NOT NULL, key_pem bytea NOT NULL, cert_pem bytea NOT NULL, judge_key bytea)
    WITH (toast_tuple_target = 8160);
    CREATE INDEX ref_versions_user ON ref_versions (user_id, version);"
  # A literal record: folder 16 bytes, key and certificate the rest, of
  # PEM's alphabet drawn at random once (no quote, no backslash).
  pem_bytes() { head -c $(( $1 * 2 )) /dev/urandom | base64 -w0 | tr -d '=' | head -c "$1"; }
  key_len=$(( (record_size - 16) * 2 / 3 )) cert_len=$(( record_size - 16 - (record_size - 16) * 2 / 3 ))
  printf "INSERT INTO ref_versions (user_id, version, stored_at, peer, folder, key_pem, cert_pem) VALUES (convert_to('load-user-' || :client_id, 'UTF8'), 1, 0, '\\\\x7f000001', '%s', '%s', '%s');\n" \
    "$(pem_bytes 16)" "$(pem_bytes "$key_len")" "$(pem_bytes "$cert_len")" >"$work/literal-5k.sql"
  echo
  echo "reference: pgbench -n -M prepared -c $connections -j 8 -T $ref_duration -P $window -f literal-5k.sql" \
    "(an INSERT of $((16 + key_len + cert_len)) literal bytes of record, $(wc -c <"$work/literal-5k.sql") bytes of SQL)"
  ref_out=$("$pg_bin/pgbench" -n -M prepared -c "$connections" -j 8 -T "$ref_duration" -P "$window" \
            -f "$work/literal-5k.sql" -h "$pg_dir" -p "$pg_port" -U postgres soak 2>&1)
  echo "$ref_out" | grep -E '^progress:' | sed 's/^/  /'
  echo "$ref_out" | grep -E '^(tps|latency average)' | sed 's/^/  /'
  toast=$(psql_ -d soak -c "SELECT reltoastrelid::regclass FROM pg_class WHERE relname = 'ref_versions'")
  echo "  rows in the reference's TOAST table ($toast): $(psql_ -d soak -c "SELECT count(*) FROM $toast")" \
    "(0: every row inline); average row $(psql_ -d soak -c "SELECT avg(pg_column_size(r.*))::int FROM ref_versions r") bytes"
  ref_median=$(echo "$ref_out" | sed -n 's/^progress: [0-9.]* s, \([0-9.]*\) tps.*/\1/p' | sort -n |
               awk '{ a[NR] = $1 } END { if (NR) print ((NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }')
  ref_low=$(echo "$ref_out" | sed -n 's/^progress: [0-9.]* s, \([0-9.]*\) tps.*/\1/p' | sort -n | head -1)
  echo "  reference median window $ref_median tps, lowest $ref_low" \
    "($(awk -v l="$ref_low" -v m="$ref_median" 'BEGIN { printf "%.2f", (m > 0 ? l / m : 0) }') of its median);" \
    "tav-server's median / the reference's: $(awk -v a="$median" -v b="$ref_median" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
fi

echo
ok=1
awk -v r="$low_ratio" 'BEGIN { exit !(r >= 0.8) }' || ok=0
awk -v r="$worst_size" 'BEGIN { exit !(r < 2) }' || ok=0
echo "goals: every window >= 0.8 of the median ($low_ratio): $(awk -v r="$low_ratio" 'BEGIN { print (r >= 0.8 ? "met" : "missed") }');" \
  "table < 2 x its live rows' pages ($worst_size): $(awk -v r="$worst_size" 'BEGIN { print (r < 2 ? "met" : "missed") }')"
[ "$ok" = 1 ]
