#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the audit trail costs: fetches and durable stores per second of a
# tav-server with the trail (the default, --audit on) against one without
# (--audit off), both up at once on databases of their own, rounds
# interleaved, on SQLite and on a throwaway PostgreSQL cluster.
#
#   bash server/bench/run-audit-bench.sh [BUILD_DIR]   (default build/server)
#
# Settings through the environment (defaults in brackets):
#   DURATION [5] seconds measured per point, after WARMUP [1]
#   ROUNDS [3], CONNECTIONS [16 256], RECORD_SIZE [5120]
#   SERVER_THREADS [4] / SERVER_WORKERS [64] tav-server --threads / --workers
#   LOAD_THREADS [4] generator threads (fewer when there are fewer connections)
#   ENGINES [sqlite postgres]
#   TAV_PG_BINDIR [/usr/lib/postgresql/15/bin]
#   SECTIONS [rates instructions]: rates as above; instructions, for a machine
#     too busy for rates to say much: user-space instructions per fetch and per
#     store of a tav-server on SQLite (one event loop, 16 connections) under
#     callgrind, from two runs that differ only in the number of requests
#     (FEW [500] and MANY [2500] fetches per connection, a fifth of that in
#     stores), so that the start, the set-up and the stop cancel out; every
#     thread counts, the trail's writer and its final flush included.
# Prints every command with its result line, then the medians and the
# on/off ratios; the summary goes to OUT_DIR/summary.txt when OUT_DIR is set.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=$build/tav-server
load_bin=$build/tav-load
for f in "$server_bin" "$load_bin"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done

duration=${DURATION:-5}
warmup=${WARMUP:-1}
rounds=${ROUNDS:-3}
conns=${CONNECTIONS:-16 256}
record_size=${RECORD_SIZE:-5120}
server_threads=${SERVER_THREADS:-4}
server_workers=${SERVER_WORKERS:-64}
load_threads=${LOAD_THREADS:-4}
engines=${ENGINES:-sqlite postgres}
sections=" ${SECTIONS:-rates instructions} "
few=${FEW:-500}
many=${MANY:-2500}
out_dir=${OUT_DIR:-}

work=$(mktemp -d /tmp/tav-audit-bench-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
pg_port=$((55000 + RANDOM % 1000))
pg_started=""
declare -A server_pid server_port result

cleanup() {
  set +e
  for name in "${!server_pid[@]}"; do kill -TERM "${server_pid[$name]}" 2>/dev/null; wait "${server_pid[$name]}" 2>/dev/null; done
  [ -n "$pg_started" ] && bash "$here/../tests/pg-fixture.sh" stop "$pg_dir" "$pg_port" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

TAV_ACCESS_CODE=bnch-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

start_server() {  # name, flags...
  local name=$1; shift
  rm -f "$work/$name.port"
  # Every connection comes from 127.0.0.1: the per-address limits would
  # take the generator for an attacker.
  "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/$name.port" \
    --threads "$server_threads" --workers "$server_workers" \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
    --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 "$@" 2>>"$work/$name.log" &
  server_pid[$name]=$!
  for _ in $(seq 1 1500); do
    [ -s "$work/$name.port" ] && break
    kill -0 "${server_pid[$name]}" 2>/dev/null || { tail -5 "$work/$name.log" >&2; exit 1; }
    sleep 0.02
  done
  server_port[$name]=$(cat "$work/$name.port")
  echo "  (tav-server $name: --threads $server_threads --workers $server_workers $*)"
}

stop_server() {  # name
  kill -TERM "${server_pid[$1]}"; wait "${server_pid[$1]}" || true; unset "server_pid[$1]"
}

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | sed 's/ms$//'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "n/a" }'; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

# The server's CPU time so far (user and system, all threads), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

load() {  # key, server pid, tav-load arguments...
  local key=$1 pid=$2; shift 2
  local cmd=("$load_bin" "$@") line before after requests
  echo "\$ ${cmd[*]}"
  before=$(cpu_ticks "$pid")
  if ! line=$("${cmd[@]}"); then echo "  FAILED: $line"; result[$key]=""; return 0; fi
  after=$(cpu_ticks "$pid")
  # Server CPU per request, warm-up included on both sides of the division.
  requests=$(field "$line" requests)
  line="$line cpu_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" -v d="$duration" -v w="$warmup" \
    'BEGIN { if (n > 0) printf "%.2f", t * 1000000 / hz / (n * (d + w) / d); else print 0 }')"
  echo "  $line"
  result[$key]=$line
}

median_of() {  # key, field -> the median round's value of the field
  for r in $(seq 1 "$rounds"); do field "${result[$1:$r]:-}" "$2"; done | sort -n | sed -n "$(( (rounds + 1) / 2 ))p"
}

echo "== audit trail on against off, $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "machine: $(nproc) CPUs available; load average at the start: $(load_avg)"
echo "settings: DURATION=$duration WARMUP=$warmup ROUNDS=$rounds CONNECTIONS='$conns' RECORD_SIZE=$record_size" \
     "SERVER_THREADS=$server_threads SERVER_WORKERS=$server_workers LOAD_THREADS=$load_threads ENGINES='$engines'"

summary=()
[[ $sections == *" rates "* ]] || engines=""
for engine in $engines; do
  if [ "$engine" = postgres ]; then
    pg_out=$(bash "$here/../tests/pg-fixture.sh" start "$pg_dir" "$pg_port")
    echo "$pg_out" | grep -q running || { echo "PostgreSQL could not start: $pg_out" >&2; exit 1; }
    pg_started=1
    # Two databases, one per server, so that neither reads the other's rows.
    for db in on off; do
      "${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres \
        -c "CREATE DATABASE audit_$db" >/dev/null
    done
  fi
  for mode in fetch store; do
    echo "== $engine, $mode"
    for audit in on off; do
      if [ "$engine" = sqlite ]; then store=(--sqlite "$work/$engine-$mode-$audit.db")
      else
        # A fresh schema per mode: the stores' rows do not slow the fetches.
        "${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d "audit_$audit" \
          -c "DROP SCHEMA public CASCADE; CREATE SCHEMA public" >/dev/null
        store=(--postgres "host=$pg_dir port=$pg_port user=postgres dbname=audit_$audit")
      fi
      start_server "$audit" --audit "$audit" "${store[@]}"
    done
    percent=0; [ "$mode" = store ] && percent=100
    for round in $(seq 1 "$rounds"); do
      echo "-- round $round of $rounds (load average $(load_avg))"
      for c in $conns; do
        t=$(( c < load_threads ? c : load_threads ))
        for audit in on off; do
          load "$engine:$mode:$c:$audit:$round" "${server_pid[$audit]}" run --target tav --port "${server_port[$audit]}" --connections "$c" \
            --threads "$t" --duration "$duration" --warmup "$warmup" --record-size "$record_size" \
            --store-percent "$percent"
        done
      done
    done
    for audit in on off; do stop_server "$audit"; done
    grep -h "audit trail" "$work/on.log" | tail -3 || true
    : >"$work/on.log"; : >"$work/off.log"
    for c in $conns; do
      on=$(median_of "$engine:$mode:$c:on" rps); off=$(median_of "$engine:$mode:$c:off" rps)
      cpu_on=$(median_of "$engine:$mode:$c:on" cpu_us); cpu_off=$(median_of "$engine:$mode:$c:off" cpu_us)
      summary+=("$(printf '%-8s | %-5s | %5s | %10s | %10s | %6s | %8s | %8s | %s' "$engine" "$mode" "$c" "$on" "$off" \
        "$(ratio "$on" "$off")" "$cpu_on" "$cpu_off" "$(ratio "$cpu_on" "$cpu_off")")")
    done
  done
done

instructions=()
if [[ $sections == *" instructions "* ]]; then
  command -v valgrind >/dev/null || { echo "valgrind missing: bash tools/install-deps.sh --bench" >&2; exit 2; }
  echo "== instructions per request (callgrind, user space, every thread), SQLite, one event loop, 16 connections"
  declare -A total
  for mode in fetch store; do
    percent=0 f=$few m=$many
    [ "$mode" = store ] && { percent=100; f=$((few / 5)); m=$((many / 5)); }
    for audit in on off; do
      for n in "$f" "$m"; do
        rm -f "$work/cg.port"
        valgrind --tool=callgrind --callgrind-out-file="$work/cg-$mode-$audit-$n.out" \
          "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/cg.port" --threads 1 --workers 4 \
          --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
          --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 --audit "$audit" \
          --sqlite "$work/cg-$mode-$audit-$n.db" 2>>"$work/cg.log" &
        server_pid[cg]=$!
        for _ in $(seq 1 1200); do [ -s "$work/cg.port" ] && break; sleep 0.05; done
        cmd=("$load_bin" run --port "$(cat "$work/cg.port")" --connections 16 --threads 1 --requests "$n"
             --store-percent "$percent" --record-size "$record_size")
        echo "\$ valgrind --tool=callgrind tav-server serve ... --audit $audit; ${cmd[*]}"
        echo "  $("${cmd[@]}")"
        stop_server cg
        total[$mode:$audit:$n]=$(sed -n 's/^summary: //p' "$work/cg-$mode-$audit-$n.out")
      done
      per=$(awk -v a="${total[$mode:$audit:$f]}" -v b="${total[$mode:$audit:$m]}" -v n=$((16 * (m - f))) \
        'BEGIN { printf "%.0f", (b - a) / n }')
      total[$mode:$audit]=$per
      echo "  $mode, audit $audit: $per instructions per request"
    done
    instructions+=("$(printf '%-5s | %10s | %10s | %s' "$mode" "${total[$mode:on]}" "${total[$mode:off]}" \
      "$(ratio "${total[$mode:on]}" "${total[$mode:off]}")")")
  done
fi

{
  if [ ${#instructions[@]} -gt 0 ]; then
    echo
    echo "== instructions per request (callgrind; SQLite, one event loop, 16 connections; on/off: the trail's cost)"
    printf '%-5s | %10s | %10s | %s\n' mode "audit on" "audit off" on/off
    printf '%s\n' "${instructions[@]}"
  fi
  [ ${#summary[@]} -gt 0 ] || exit 0
  echo
  echo "== summary (requests/s and the server's CPU time per request in microseconds, user and system, each"
  echo "   the median of $rounds interleaved rounds of ${duration} s; on/off: the trail's cost, 1.00 none)"
  printf '%-8s | %-5s | %5s | %10s | %10s | %6s | %8s | %8s | %s\n' engine mode conns "rps on" "rps off" on/off \
    "cpu on" "cpu off" on/off
  printf '%s\n' "${summary[@]}"
} | if [ -n "$out_dir" ]; then mkdir -p "$out_dir"; tee "$out_dir/summary.txt"; else cat; fi
