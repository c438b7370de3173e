#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where a fetch's time goes in tav-server (SQLite, one event loop), measured
# two ways (not a test; a minute or two; valgrind, perf and python3 from
# tools/install-deps.sh --bench):
#
#   bash server/bench/run-fetch-profile.sh [BUILD_DIR]
#
# 1. Instructions per fetch, by part, from valgrind's callgrind: two runs
#    that differ only in the number of fetches (16 connections, FEW and MANY
#    fetches each); the difference divided by the extra fetches leaves out
#    the start, the stores of the set-up and the shutdown. Counts only the
#    server's own instructions in user space, not the kernel's.
# 2. Shares of the CPU time, kernel included, from perf's cpu-clock samples
#    (a software event, so it works in a VM without hardware counters) of a
#    server under 16 connections for PROFILE_SECONDS seconds.
#
# Settings: FEW [500], MANY [2500] fetches per connection; PROFILE_SECONDS [3];
# THREADS [1] event loops of the profiled server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
load_bin=$build/tav-load
for f in "$server_bin" "$load_bin"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }
done
for t in valgrind callgrind_annotate python3; do
  command -v "$t" >/dev/null || { echo "$t missing: bash tools/install-deps.sh --bench" >&2; exit 2; }
done
few=${FEW:-500}
many=${MANY:-2500}
seconds=${PROFILE_SECONDS:-3}
threads=${THREADS:-1}

work=$(mktemp -d /tmp/tav-fetch-profile-XXXXXX)
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
TAV_ACCESS_CODE=prof-$(printf '%04d' $((RANDOM % 10000)))
export TAV_ACCESS_CODE

serve() {  # database, command prefix...
  local db=$1; shift
  rm -f "$work/port"
  "$@" "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/port" --threads "$threads" --workers 4 \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
    --max-refused-hellos 0 --max-distinct-users 0 --sqlite "$db" 2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 600); do [ -s "$work/port" ] && return 0; sleep 0.05; done
  echo "tav-server did not start" >&2; tail -5 "$work/server.log" >&2; exit 1
}
stop() { kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""; }

echo "== where a fetch's time goes: tav-server $server_bin, $threads event loop(s), SQLite, 16 connections"
echo "   $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
     "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "-- 1. instructions per fetch (callgrind, user space)"
for n in "$few" "$many"; do
  serve "$work/cg-$n.db" valgrind --tool=callgrind --callgrind-out-file="$work/cg-$n.out"
  "$load_bin" run --port "$(cat "$work/port")" --connections 16 --threads 1 --requests "$n" | sed 's/^/  /'
  stop
  callgrind_annotate --inclusive=yes --threshold=100 "$work/cg-$n.out" >"$work/cg-$n.txt" 2>/dev/null
done
python3 - "$work/cg-$few.txt" "$work/cg-$many.txt" $(( 16 * (many - few) )) <<'EOF'
import re, sys
def load(path):
    d = {}
    for line in open(path):
        m = re.match(r'\s*([\d,]+) \([ \d.]+%\)\s+(.*)', line)
        if m:
            name = re.sub(r' \[[^\]]*\]$', '', m.group(2))
            d[name] = d.get(name, 0) + int(m.group(1).replace(',', ''))
    return d
a, b, n = load(sys.argv[1]), load(sys.argv[2]), int(sys.argv[3])
def per(pattern):  # inclusive count of the functions matching, per fetch
    return sum(v - a.get(k, 0) for k, v in b.items() if re.search(pattern, k)) / n
total = per(r'^PROGRAM TOTALS$')
# The reply is put together inside the lookup, by the visitor the session
# hands fetch_view; it counts as the reply's.
visitor = per(r'_Function_handler<void \(tav::storage::RecordView const&\), tav::protocol::Session::fetch')
lookup = per(r'SqliteStore::fetch(_view)?\(') - visitor
fetch = per(r'Session::fetch\(')
log = per(r'tav::log::write_line\(') + per(r'tav::log::format_request')
printf = per(r'stdio-common/snprintf.c:snprintf$')
parts = [
    ('lookup: SqliteStore::fetch_view less the visitor (statement, B-tree, the row\'s bytes)', lookup),
    ('reply: assembling FOLDER$KEY$CERT from the row (Session::fetch less the lookup)', fetch - lookup),
    ('log line: format_request and write_line (formatting, the stream lock, fwrite)', log),
    ('  of which snprintf', printf),
    ('the rest: event loop, framing, timers, reads and writes of asio, malloc', total - fetch - log),
]
print(f'  {total:8.0f}  instructions per fetch in all')
for name, v in parts:
    print(f'  {v:8.0f}  {100 * v / total:5.1f} %  {name}')
EOF
echo
echo "-- 2. CPU time of the server, kernel included (perf cpu-clock samples, ${seconds} s)"
if ! command -v perf >/dev/null || ! perf record -e cpu-clock -o "$work/probe.data" true >/dev/null 2>&1; then
  echo "  perf missing or not allowed here (bash tools/install-deps.sh --bench; kernel.perf_event_paranoid)"
  exit 0
fi
serve "$work/perf.db"
"$load_bin" run --port "$(cat "$work/port")" --connections 16 --duration $((seconds + 2)) --warmup 1 >"$work/perf-load.out" &
load_pid=$!
sleep 1.5
perf record -q -e cpu-clock -F 2000 -g -p "$server_pid" -o "$work/perf.data" -- sleep "$seconds" >/dev/null 2>&1
wait "$load_pid" || true
sed 's/^/  /' "$work/perf-load.out"
stop
perf report -i "$work/perf.data" --no-children --sort dso -g none 2>/dev/null | grep -E '^ +[0-9]' |
  sed 's/^/  self, by object: /'
perf report -i "$work/perf.data" --children --sort sym -g none 2>/dev/null |
  grep -E '\[k\] (__x64_sys_sendmsg|__x64_sys_recvfrom|ksys_write|__x64_sys_epoll_wait|__x64_sys_futex)$' |
  awk '{ print "  with what it calls: " $1 "  " $NF }'
echo "  (__x64_sys_sendmsg: the reply, and its delivery to the reader on loopback; __x64_sys_recvfrom: the request;"
echo "   ksys_write: the log line to stderr; __x64_sys_epoll_wait: the event loop waiting)"
