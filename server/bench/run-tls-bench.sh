#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches over TLS against plain TCP, from one tav-server that listens for
# both (the same store, event loops and records), and the handshake's cost
# per connection. Not a test: figures and ratios of one run, against the
# plain run made beside them.
#
#   bash server/bench/run-tls-bench.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server).
#
# The server's own CPU time per fetch (user and system, from /proc, over
# the warm-up and the measured seconds, divided by the fetches those took
# at the measured rate) tells its cost apart from the generator's, which
# pays for TLS too on its own CPUs.
#
# Each point runs ROUNDS times, plain and TLS in turn within a round (so a
# slow spell of the machine falls on both); the summary takes each point's
# median round. TLS connections resume the session of the one before (as a
# host that reconnects does); the handshake section makes CONNECTIONS_HS
# connections with full handshakes (--tls-resume no), then resumed ones.
#
# Settings through the environment (defaults in brackets):
#   DURATION [5] seconds measured per point, after WARMUP [1]
#   ROUNDS [3]
#   CONNECTIONS [16 256]       fetch points
#   CONNECTIONS_HS [256]       connections of the handshake section
#   RECORD_SIZE [5120]         bytes of FOLDER$KEYPEM$CERTPEM
#   SERVER_THREADS [2]         tav-server --threads
#   LOAD_THREADS [2]           generator threads
#   SERVER_CPUS [0-1] / LOAD_CPUS [2]   taskset lists for the server and the generator
#   KEY [ec]                   the server key: ec (P-256) or rsa (2048 bits)
#   OUT_DIR [server/bench/results/latest-tls]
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
connections=${CONNECTIONS:-16 256}
connections_hs=${CONNECTIONS_HS:-256}
record_size=${RECORD_SIZE:-5120}
server_threads=${SERVER_THREADS:-2}
load_threads=${LOAD_THREADS:-2}
server_cpus=${SERVER_CPUS:-0-1}
load_cpus=${LOAD_CPUS:-2}
key_kind=${KEY:-ec}
out_dir=${OUT_DIR:-$here/results/latest-tls}

work=$(mktemp -d /tmp/tav-tls-bench-XXXXXX)
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out_dir"
rm -f "$out_dir"/{output,summary}.txt
exec > >(tee "$out_dir/output.txt") 2>&1

export OPENSSL_CONF=/dev/null
case $key_kind in
  ec) newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
  rsa) newkey=(-newkey rsa:2048) ;;
  *) echo "KEY is ec or rsa" >&2; exit 2 ;;
esac
openssl req -x509 "${newkey[@]}" -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=TLS bench CA" 2>/dev/null
openssl req "${newkey[@]}" -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj "/CN=tav-server bench" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 7 -days 1 \
  -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

TAV_ACCESS_CODE=tlsb-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE
ulimit -n 65536 2>/dev/null || true

echo "tav-server $("$server_bin" --version 2>&1 | head -1), $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server on CPUs $server_cpus (--threads $server_threads), generator on CPUs $load_cpus ($load_threads threads), $key_kind key"
taskset -c "$server_cpus" "$server_bin" serve --create --sqlite "$work/tav.db" --listen 127.0.0.1:0 \
  --listen-tls 127.0.0.1:0 --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
  --port-file "$work/port" --threads "$server_threads" --workers 8 \
  --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
  --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 500); do [ "$(cat "$work/port" 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.02; done
plain_port=$(sed -n 1p "$work/port")
tls_port=$(sed -n 2p "$work/port")
[ -n "$tls_port" ] || { echo "tav-server did not start" >&2; tail -5 "$work/server.log" >&2; exit 1; }

field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p" | sed 's/ms$//'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "" }'; }
hz=$(getconf CLK_TCK)
server_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
# cpu_per_fetch TICKS_BEFORE RPS: the server's microseconds of CPU per fetch.
cpu_per_fetch() {
  awk -v t0="$1" -v t1="$(server_ticks)" -v hz="$hz" -v rps="$2" -v s="$(awk -v d="$duration" -v w="$warmup" 'BEGIN { print d + w }')" \
    'BEGIN { if (rps > 0) printf "%.1f", (t1 - t0) / hz * 1e6 / (rps * s); else print "" }'
}
load() {  # tav-load arguments...: prints the command and its lines, returns them
  echo "\$ tav-load ${*}" >&2
  local out
  out=$(taskset -c "$load_cpus" "$load_bin" "$@") || { echo "  FAILED: $out" >&2; return 1; }
  sed 's/^/  /' <<<"$out" >&2
  echo "$out"
}

declare -A rps p99 cpu
for round in $(seq "$rounds"); do
  echo "== round $round"
  for n in $connections; do
    threads=$load_threads
    [ "$n" -lt "$threads" ] && threads=$n
    common=(--connections "$n" --threads "$threads" --duration "$duration" --warmup "$warmup" --record-size "$record_size")
    t0=$(server_ticks)
    line=$(load run --port "$plain_port" "${common[@]}" | head -1)
    rps[plain-$n]+=" $(field "$line" rps)"
    p99[plain-$n]+=" $(field "$line" p99)"
    cpu[plain-$n]+=" $(cpu_per_fetch "$t0" "$(field "$line" rps)")"
    t0=$(server_ticks)
    out=$(load run --port "$tls_port" --tls-ca "$work/ca.pem" "${common[@]}")
    line=$(head -1 <<<"$out")
    rps[tls-$n]+=" $(field "$line" rps)"
    p99[tls-$n]+=" $(field "$line" p99)"
    cpu[tls-$n]+=" $(cpu_per_fetch "$t0" "$(field "$line" rps)")"
  done
  for resume in no yes; do
    out=$(load run --port "$tls_port" --tls-ca "$work/ca.pem" --tls-resume "$resume" --connections "$connections_hs" \
      --threads 1 --requests 1 --record-size "$record_size")
    hs=$(tail -1 <<<"$out")
    rps[hs-$resume]+=" $(field "$hs" handshake_mean)"
    rps[resumed-$resume]+=" $(field "$hs" resumed)"
  done
done

{
  echo
  echo "== summary (median of $rounds rounds; fetches of $record_size-byte records)"
  printf '%-12s %10s %10s %10s %11s %11s %16s %16s %9s\n' connections "plain rps" "TLS rps" "TLS/plain" \
    "plain p99" "TLS p99" "plain CPU/fetch" "TLS CPU/fetch" "TLS/plain"
  for n in $connections; do
    pr=$(median <<<"${rps[plain-$n]}")
    tr_=$(median <<<"${rps[tls-$n]}")
    pc=$(median <<<"${cpu[plain-$n]}")
    tc=$(median <<<"${cpu[tls-$n]}")
    printf '%-12s %10s %10s %10s %8s ms %8s ms %13s us %13s us %9s\n' "$n" "$pr" "$tr_" "$(ratio "$tr_" "$pr")" \
      "$(median <<<"${p99[plain-$n]}")" "$(median <<<"${p99[tls-$n]}")" "$pc" "$tc" "$(ratio "$tc" "$pc")"
  done
  full=$(median <<<"${rps[hs-no]}")
  resumed=$(median <<<"${rps[hs-yes]}")
  plain16=$(median <<<"${rps[plain-16]:-}")
  echo
  echo "handshake, client's wall time per connection ($connections_hs connections one after another, one generator thread):"
  echo "  full:    $full ms ($(median <<<"${rps[resumed-no]}") of $connections_hs resumed)"
  echo "  resumed: $resumed ms ($(median <<<"${rps[resumed-yes]}") of $connections_hs resumed), $(ratio "$resumed" "$full") of a full one"
  if [ -n "$plain16" ]; then
    echo "  a full handshake takes as long as $(awk -v h="$full" -v r="$plain16" 'BEGIN { printf "%.0f", h / 1000 * r }') plain fetches at 16 connections, a resumed one $(awk -v h="$resumed" -v r="$plain16" 'BEGIN { printf "%.0f", h / 1000 * r }')"
  fi
} | tee "$out_dir/summary.txt"
