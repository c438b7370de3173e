#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Stores racing for one user (not a test: it prints figures, and the figures
# depend on the machine). CONNECTIONS connections each send STORES stores for
# the same user at once, all with one certificate, so that every store
# passes the store rules; the script prints what share the server refused,
# and stores per second, on SQLite and on a throwaway PostgreSQL cluster.
#
#   bash server/bench/run-one-user-stores.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree, as the top-level CMake build makes them).
#
# Settings through the environment (defaults in brackets):
#   CONNECTIONS [64]  STORES [10] per connection  ROUNDS [3]
#   SERVER_THREADS [4] / SERVER_WORKERS [64] tav-server --threads / --workers
#   TAV_SERVER [BUILD_DIR/tav-server]
#   TAV_SERVER_BEFORE  another tav-server binary (an older build, say), run
#                      the same way in the same rounds, for a before/after pair
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
before_bin=${TAV_SERVER_BEFORE:-}
load_bin=$build/tav-load
pg_bin=${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}
for f in "$server_bin" "$load_bin" ${before_bin:+"$before_bin"}; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
[ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 binaries missing in $pg_bin" >&2; exit 2; }

connections=${CONNECTIONS:-64}
stores=${STORES:-10}
rounds=${ROUNDS:-3}
server_threads=${SERVER_THREADS:-4}
server_workers=${SERVER_WORKERS:-64}

work=$(mktemp -d /tmp/tav-one-user-XXXXXX)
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

export TAV_ACCESS_CODE=race-code

# Every per-address and per-user limit the binary knows is turned off: the
# race comes from one address and aims at one user on purpose.
limit_flags() {
  local bin=$1 help flags=()
  help=$("$bin" serve --help)
  for f in max-unauthenticated max-connections-per-address max-fetches max-unknown-fetches max-stores max-stores-per-user max-distinct-users; do
    grep -q -- "--$f " <<<"$help" && flags+=("--$f" 0)
  done
  # A server that makes its database only when told.
  grep -q -- "--create" <<<"$help" && flags+=(--create)
  echo "${flags[@]}"
}

start_server() {
  local bin=$1
  shift
  rm -f "$work/port"
  # shellcheck disable=SC2046
  "$bin" serve --listen 127.0.0.1:0 --port-file "$work/port" --threads "$server_threads" \
    --workers "$server_workers" --keep-versions 0 --keep-days 0 $(limit_flags "$bin") "$@" \
    2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || { cat "$work/server.log" >&2; exit 1; }
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

race() {
  local label=$1 bin=$2
  shift 2
  start_server "$bin" "$@"
  local cmd=("$load_bin" race --port "$(cat "$work/port")" --connections "$connections" --requests "$stores")
  echo "\$ ${cmd[*]}    ($label: $bin)"
  "${cmd[@]}" | tee "$work/out" | sed 's/^/  /' || true
  echo "$label $(head -1 "$work/out")" >>"$work/summary"
  stop_server
}

mkdir -p "$pg_dir" && chmod 700 "$pg_dir"
[ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >"$pg_dir/initdb.log" 2>&1 ||
  { cat "$pg_dir/initdb.log" >&2; exit 1; }
as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
  -o "-p $pg_port -k $pg_dir -c listen_addresses='' -c max_connections=300 -c fsync=on -c synchronous_commit=on" \
  start >/dev/null
pg_started=1
pg_conninfo="host=$pg_dir port=$pg_port user=postgres dbname=postgres"
psql=("$pg_bin/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres)

for round in $(seq "$rounds"); do
  echo "== round $round"
  for engine in sqlite postgres; do
    for which in ${before_bin:+before} after; do
      bin=$server_bin
      [ "$which" = before ] && bin=$before_bin
      # Each run starts from an empty database.
      if [ "$engine" = sqlite ]; then
        rm -f "$work"/race.db*
        race "$engine:$which" "$bin" --sqlite "$work/race.db"
      else
        "${psql[@]}" -c "SET client_min_messages = warning; DROP SCHEMA public CASCADE; CREATE SCHEMA public"
        race "$engine:$which" "$bin" --postgres "$pg_conninfo"
      fi
    done
  done
done

echo "== summary ($connections connections x $stores stores, one user, $rounds rounds)"
sed -n 's/^\([a-z]*:[a-z]*\) .*refusal_rate=\([0-9.]*%\).*stores_per_s=\([0-9]*\).*/\1 \2 \3/p' "$work/summary" |
  awk '{ rate[$1] = rate[$1] " " $2; rps[$1] = rps[$1] " " $3 }
       END { for (k in rate) printf "  %-16s refused:%s   stores/s:%s\n", k, rate[k], rps[k] }' | sort
