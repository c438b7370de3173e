#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A real Prometheus scrapes a running tav-server on loopback, with the
# shipped scrape example and alert rules (deploy/prometheus/), and a counter
# is read back through Prometheus's HTTP API: the hellos this script sends
# with a wrong code, counted as result="refused".
#
#   prometheus-scrape.sh TAV_SERVER DEPLOY_PROMETHEUS_DIR
#
# Exit 77 (ctest's skip) when Debian's prometheus package is not installed.
# Bounded: a minute at most for each wait; both processes are stopped on
# every way out.
set -euo pipefail
server=${1:?tav-server binary} deploy=${2:?deploy/prometheus directory}
prometheus=$(command -v prometheus || true)
if [ -z "$prometheus" ]; then
  echo "prometheus-scrape.sh: no prometheus (Debian's prometheus package; tools/install-deps.sh tests): skipped"
  exit 77
fi

work=$(mktemp -d /tmp/tav-prometheus.XXXXXX)
server_pid='' prometheus_pid=''
cleanup() {
  for pid in $prometheus_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $prometheus_pid $server_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "prometheus-scrape.sh: $*" >&2
  for log in "$work/server.log" "$work/prometheus.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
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

TAV_ACCESS_CODE=good-code "$server" serve --create --sqlite "$work/tav.db" --listen 127.0.0.1:0 \
  --port-file "$work/port" --metrics-listen 127.0.0.1:0 >"$work/server.log" 2>&1 &
server_pid=$!
wait_for test -s "$work/port" || fail "the server did not start"
port=$(cat "$work/port")
metrics=$(sed -n 's|.*metrics at http://\([0-9.:]*\)/metrics$|\1|p' "$work/server.log")
[ -n "$metrics" ] || fail "the server's log names no metrics address"

# Three hellos with a wrong code, each on a connection of its own: a frame
# of length 10 (the command byte and nine characters).
for _ in 1 2 3; do
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '\000\000\000\012Vwrongcode' >&3
  head -c 6 <&3 >/dev/null
  exec 3>&-
done

# The shipped example, pointed at this server and scraped every second.
sed -e "s|127.0.0.1:9101|$metrics|" -e 's|scrape_interval: 15s|scrape_interval: 1s|' \
  -e 's|evaluation_interval: 15s|evaluation_interval: 1s|' "$deploy/prometheus.yml" >"$work/prometheus.yml"
cp "$deploy/tav-server-rules.yml" "$work/"
web=127.0.0.1:$(free_port)
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="$web" >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

# The value Prometheus has for a query, or nothing.
query() {
  curl -fsS --max-time 5 "http://$web/api/v1/query" --data-urlencode "query=$1" 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")' 2>/dev/null
}
is() { [ "$(query "$1")" = "$2" ]; }

wait_for is 'up{job="tav-server"}' 1 || fail "Prometheus never scraped the server"
wait_for is 'tav_requests_total{command="hello",result="refused"}' 3 ||
  fail "refused hellos in Prometheus: '$(query 'tav_requests_total{command="hello",result="refused"}')', not 3"
is 'tav_build_info{engine="sqlite"}' 1 || fail "no tav_build_info{engine=\"sqlite\"}"
# The shipped rules loaded beside the scrape.
rules=$(curl -fsS --max-time 5 "http://$web/api/v1/rules" |
  python3 -c 'import json,sys; print(sum(len(g["rules"]) for g in json.load(sys.stdin)["data"]["groups"]))')
[ "$rules" -gt 0 ] || fail "Prometheus loaded no rules from tav-server-rules.yml"
echo "prometheus-scrape.sh: Prometheus scraped $metrics, read back 3 refused hellos, $rules rules loaded"
