#!/usr/bin/env bash
# Old and new tav-server side by side, rounds interleaved: fetch rps.
set -euo pipefail
export TAV_ACCESS_CODE=bnch-4321
w=$(mktemp -d /tmp/pb-ab-XXXX)
declare -A port pid
for v in old new; do for t in 1 4; do
  bin=/tmp/pb-bin/tav-server; [ $v = new ] && bin=/tmp/pb-bin-new/tav-server
  $bin serve --listen 127.0.0.1:0 --port-file $w/$v$t.port --threads $t --workers 64 --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 --max-refused-hellos 0 --sqlite $w/$v$t.db 2>$w/$v$t.log &
  pid[$v$t]=$!
done; done
sleep 1
for k in old1 old4 new1 new4; do port[$k]=$(cat $w/$k.port); done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for r in 1 2 3 4 5; do
  for c in 16 256; do for t in 1 4; do for v in old new; do
    line=$(/tmp/pb-bin/tav-load run --port ${port[$v$t]} --connections $c --duration 3 --warmup 0.5)
    echo "round=$r loops=$t conns=$c server=$v $(echo "$line" | grep -o 'rps=[0-9]*') $(echo "$line" | grep -o 'p99=[0-9.]*ms')"
  done; done; done
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for k in "${!pid[@]}"; do kill ${pid[$k]}; done; wait; rm -rf $w
