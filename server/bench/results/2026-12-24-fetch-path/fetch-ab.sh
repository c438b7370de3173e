#!/bin/bash
# fetch-ab.sh TAV_LOAD ROUNDS NAME=TAV_SERVER... : tav-servers (8 loops, 64 workers, SQLite, limits off) up at once,
# tav-load at 16 and 256 connections against each in turn, ROUNDS interleaved rounds of 3 s (+1 s warm-up).
set -e
load=$1; rounds=$2; shift 2
d=$(mktemp -d /tmp/tav-fetch-ab-XXXXXX)
export TAV_ACCESS_CODE=abcd-1234
names=(); pids=()
for named in "$@"; do
  n=${named%%=*}; bin=${named#*=}; names+=("$n")
  "$bin" serve --create --listen 127.0.0.1:0 --port-file $d/$n.port --threads 8 --workers 64 \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
    --max-refused-hellos 0 --sqlite $d/$n.db 2>$d/$n.log &
  pids+=($!)
done
for n in "${names[@]}"; do for _ in $(seq 100); do [ -s $d/$n.port ] && break; sleep 0.1; done; done
for r in $(seq $rounds); do
  for c in 16 256; do
    for n in "${names[@]}"; do
      rps=$("$load" run --port "$(cat $d/$n.port)" --connections $c --duration 3 --warmup 1 --record-size 5120 | sed -n 's/.*rps=\([0-9]*\).*/\1/p')
      echo "round=$r conns=$c server=$n rps=$rps"
    done
  done
done
kill -TERM "${pids[@]}"; wait || true
rm -rf $d
