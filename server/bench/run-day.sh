#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A picture of a day: tav-server with --metrics-listen, a real Prometheus on
# loopback scraping it every second (the shipped scrape example and alert
# rules, deploy/prometheus/), `tav-load day` playing a working day from
# 07:00 to 19:00 in DAY seconds, then what Prometheus scraped, read back
# through its HTTP API (query_range), drawn by gnuplot as one PNG of four
# panels: requests per second by command and outcome, fetch and store p99,
# connections (and lockouts in force), buffered bytes against the budget.
#
#   bench/run-day.sh [BUILD_DIR [OUT_DIR]]
#     BUILD_DIR  default build/server next to server/
#     OUT_DIR    default results/DATE-day next to this script: day.png, the
#                generator's output, and each series as a TSV
# Settings through the environment: DAY (180 s), CLIENTS (64),
# PEAK_FETCHES (400), PEAK_STORES (30), PEAK_BAD_HELLOS (40) per second,
# RECORD_SIZE (5120), UPLOAD_RATE (65536: stores sent at 64 KiB/s, as over a
# slow link, so that the server holds their frames for a while; 0: at
# once), THREADS (2) server event loops.
#
# The day is compressed (an hour in DAY/12 seconds), and each client's
# minutes with it, so the per-minute fetch and store limits are lifted
# (--max-fetches 0 --max-stores 0 --max-stores-per-user 0
# --max-distinct-users 0); the refused-hello lockout stays as shipped, and
# the bad hellos come from 127.66.0.1-8, apart from the good clients.
# Needs prometheus and gnuplot (tools/install-deps.sh bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/server}
out=${2:-$here/results/$(date -u +%F)-day}
server_bin=$build/tav-server
load_bin=$build/tav-load
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build first: tav-server and tav-load not in $build" >&2; exit 2; }
for tool in prometheus gnuplot curl python3; do
  command -v "$tool" >/dev/null || { echo "run-day.sh: no $tool (bash tools/install-deps.sh bench)" >&2; exit 2; }
done
# shellcheck source=bench-common.sh
. "$here/bench-common.sh"
raise_descriptor_limit 4096

day=${DAY:-180}
clients=${CLIENTS:-64}
peak_fetches=${PEAK_FETCHES:-400}
peak_stores=${PEAK_STORES:-30}
peak_bad=${PEAK_BAD_HELLOS:-40}
record_size=${RECORD_SIZE:-5120}
upload_rate=${UPLOAD_RATE:-65536}
threads=${THREADS:-2}
deploy=$here/../deploy/prometheus

work=$(mktemp -d /tmp/tav-day-XXXXXX)
server_pid='' prometheus_pid=''
cleanup() {
  set +e
  [ -n "$prometheus_pid" ] && { kill "$prometheus_pid" 2>/dev/null; wait "$prometheus_pid" 2>/dev/null; }
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "run-day.sh: $*" >&2
  for log in "$work/server.log" "$work/prometheus.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Waits up to a minute for "$@" to succeed.
wait_for() {
  local i
  for ((i = 0; i < 120; i++)); do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

TAV_ACCESS_CODE=day-$(printf '%05d' $((RANDOM % 100000)))
export TAV_ACCESS_CODE
"$server_bin" serve --create --sqlite "$work/tav.db" --listen 127.0.0.1:0 --port-file "$work/port" \
  --threads "$threads" --metrics-listen 127.0.0.1:0 --audit off \
  --max-fetches 0 --max-stores 0 --max-stores-per-user 0 --max-distinct-users 0 >"$work/server.log" 2>&1 &
server_pid=$!
wait_for test -s "$work/port" || fail "the server did not start"
port=$(cat "$work/port")
metrics=$(sed -n 's|.*metrics at http://\([0-9.:]*\)/metrics$|\1|p' "$work/server.log" | head -n 1)
[ -n "$metrics" ] || fail "the server's log names no metrics address"

# The shipped example, pointed at this server and scraped every second.
sed -e "s|127.0.0.1:9101|$metrics|" -e 's|scrape_interval: 15s|scrape_interval: 1s|' \
  -e 's|evaluation_interval: 15s|evaluation_interval: 1s|' "$deploy/prometheus.yml" >"$work/prometheus.yml"
cp "$deploy/tav-server-rules.yml" "$work/"
web=127.0.0.1:$(free_port)
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="$web" >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

scraped() {
  curl -fsS --max-time 5 "http://$web/api/v1/query" --data-urlencode 'query=up{job="tav-server"}' 2>/dev/null |
    grep -q '"value":\[[0-9.]*,"1"\]'
}
wait_for scraped || fail "Prometheus never scraped the server"

mkdir -p "$out"
echo "run-day.sh: a day of $day s ($(awk -v d="$day" 'BEGIN { printf "%.1f", d / 12 }') s an hour), $clients clients," \
  "peaks $peak_fetches fetches/s, $peak_stores stores/s, $peak_bad bad hellos/s, records of $record_size B sent at $upload_rate B/s;" \
  "$(nproc) CPUs, server --threads $threads, $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')" |
  tee "$out/load.txt"
sleep 3  # a few scrapes of the quiet server before the day
"$load_bin" day --port "$port" --duration "$day" --connections "$clients" --record-size "$record_size" \
  --peak-fetches "$peak_fetches" --peak-stores "$peak_stores" --peak-bad-hellos "$peak_bad" --upload-rate "$upload_rate" | tee -a "$out/load.txt" ||
  echo "run-day.sh: tav-load day reported failures (above)" | tee -a "$out/load.txt"
# 07:00 is when the generator says the day started (after the clients'
# first stores), 19:00 the same day's length later.
start=$(sed -n 's/^day .* started=\([0-9.]*\)$/\1/p' "$out/load.txt")
[ -n "$start" ] || fail "tav-load day did not say when the day started"
end=$(awk -v s="$start" -v d="$day" 'BEGIN { printf "%.3f", s + d }')
sleep 4  # the last scrapes

# Each query over the day, one TSV per series: the hour of the day, the value.
range() {  # name query [skip-zero]
  curl -fsS --max-time 30 "http://$web/api/v1/query_range" --data-urlencode "query=$2" \
    --data-urlencode "start=$start" --data-urlencode "end=$end" --data-urlencode "step=1" >"$work/$1.json" ||
    fail "query_range $2 failed"
  python3 - "$work/$1.json" "$out" "$1" "$start" "$day" "${3:-}" <<'PY'
import json, sys
path, out, name, start, day = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
skip_zero = sys.argv[6] == "skip-zero"
result = json.load(open(path))["data"]["result"]
for series in result:
    # Request series that stayed at zero all day (outcomes that never
    # happened) are left out of the picture; load.txt has the generator's
    # own counts.
    if skip_zero and all(v in ("NaN", "+Inf", "-Inf") or float(v) == 0 for _, v in series["values"]):
        continue
    labels = series["metric"]
    tag = "-".join(labels[k] for k in sorted(labels) if k not in ("le",)) or "value"
    with open(f"{out}/{name}.{tag}.tsv", "w") as f:
        f.write(f"# hour\t{name} {json.dumps(labels)}\n")
        for t, v in series["values"]:
            if v in ("NaN", "+Inf", "-Inf"):
                continue
            f.write(f"{7 + (float(t) - start) / day * 12:.4f}\t{v}\n")
PY
}
rm -f "$out"/*.tsv
range rps 'sum by (command, outcome) (irate(tav_requests_total[5s]))' skip-zero
range door 'sum(irate(tav_connection_closes_total{reason="peer-locked-out"}[5s]))' skip-zero
range p99 'histogram_quantile(0.99, sum by (le, command) (rate(tav_request_duration_seconds_bucket[10s]))) * 1000'
range commit 'histogram_quantile(0.99, sum by (le) (rate(tav_store_group_commit_seconds_bucket[10s]))) * 1000'
range connections 'sum by (state) (tav_connections)'
range lockouts 'sum(tav_lockouts)'
range buffered 'sum(tav_buffered_bytes) / 1024'
range budget 'sum(tav_buffered_bytes_limit) / 1048576'
budget_mib=$(awk 'NR == 2 { printf "%.0f MiB", $2 }' "$out"/budget.*.tsv)
[ "$budget_mib" != "0 MiB" ] || budget_mib='off'

# gnuplot's plot list for the files of one query, titled by their labels.
plots() {  # name style
  local f first=1 title
  for f in "$out/$1".*.tsv; do
    [ -e "$f" ] || continue
    title=$(basename "$f" .tsv)
    title=${title#"$1".}
    [ "$title" = value ] && title=${3:-$1}
    [ $first = 1 ] || printf ', '
    printf "'%s' using 1:2 %s title '%s'" "$(basename "$f")" "$2" "${title//-/ }"
    first=0
  done
  [ $first = 0 ] || printf "NaN notitle"
}

# Run in OUT_DIR, with names relative to it, so that the script kept
# there draws the picture again from the TSVs beside it.
cat >"$out/day.gp" <<GP
set terminal pngcairo size 1200,1500 font 'DejaVu Sans,11'
set output 'day.png'
set multiplot layout 4,1 title "tav-server: one working day played in $day s (an hour in $(awk -v d="$day" 'BEGIN { printf "%.0f", d / 12 }') s), as Prometheus scraped it every second\\n$clients clients at most; at the peaks $peak_fetches fetches/s (08:30), $peak_stores stores/s, $peak_bad bad hellos/s (14:45-15:00)\\nrecords of $record_size B, stores sent at $upload_rate B/s; SQLite, --threads $threads" font ',13'
set xrange [7:19]
set xtics 1 format "%02.0f:00"
set mxtics 4
set grid xtics ytics
set key outside right top box
set lmargin 12
set rmargin 30
set xlabel 'hour of the day'

set title 'Requests answered per second, by command and outcome (irate: between the last two scrapes)'
set ylabel 'requests / s'
set yrange [0:*]
plot $(plots rps "with lines lw 2"), $(plots door "with lines lw 2 dt 2 lc rgb '#d62728'" "locked out at door")

set title "Latency p99 from the histograms (over 10 s): request to reply by command, and a store group's commit"
set ylabel 'p99 (ms, log scale)'
set logscale y
set yrange [*:*]
plot $(plots p99 "with lines lw 2"), $(plots commit "with lines lw 2 dt 2" "store group commit")
unset logscale y

set title 'Open connections by state, and addresses locked out for refused hellos'
set ylabel 'connections / addresses'
set yrange [0:*]
plot $(plots connections "with lines lw 2"), $(plots lockouts "with steps lw 2 dt 2" "addresses locked out")

set title "Bytes held by store frames and unsent replies (the memory budget, --max-buffered-bytes: $budget_mib)"
set ylabel 'buffered (KiB)'
plot $(plots buffered "with steps lw 1" "buffered bytes")
unset multiplot
GP
(cd "$out" && gnuplot day.gp) || fail "gnuplot failed"
echo "run-day.sh: $out/day.png ($(python3 -c "print(round($end - $start))") s of load)"
