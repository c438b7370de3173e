#!/usr/bin/env bash
# System calls per fetch of a tav-server (SQLite), counted by perf's syscall tracepoints
# (little slowdown, unlike strace), from two runs that differ only in the number of fetches.
# usage: syscalls.sh SERVER LOAD THREADS CONNS REQS
set -euo pipefail
server=$1 load=$2 threads=$3 conns=$4 reqs=$5
work=$(mktemp -d /tmp/fs-sc-XXXX)
export TAV_ACCESS_CODE=prof-1234
events=""
for s in futex fcntl sendmsg sendto write writev recvfrom recvmsg read epoll_wait epoll_ctl timerfd_settime ioctl; do events+="syscalls:sys_enter_$s,"; done
count() {
  rm -f $work/port $work/db*
  perf stat -x, -o $work/perf-$1.txt -e ${events%,} "$server" serve --create --listen 127.0.0.1:0 --port-file $work/port --threads $threads --workers 4 \
    --max-unauthenticated 0 --max-connections-per-address 0 --max-fetches 0 --max-unknown-fetches 0 \
    --max-refused-hellos 0 --max-stores 0 --max-stores-per-user 0 --sqlite $work/db 2>$work/server-$1.log &
  pid=$!
  for _ in $(seq 1 600); do [ -s $work/port ] && break; sleep 0.05; done
  "$load" run --port "$(cat $work/port)" --connections $conns --threads 1 --requests $1 >/dev/null
  kill -TERM $(pgrep -P $pid); wait $pid || true
}
count 100
count $((100+reqs))
python3 - $work/perf-100.txt $work/perf-$((100+reqs)).txt $((conns*reqs)) <<'PY'
import sys
def load(p):
    d={}
    for l in open(p):
        f=l.strip().split(',')
        if len(f)>3 and f[0].strip().isdigit(): d[f[2].replace('syscalls:sys_enter_','')]=int(f[0])
    return d
a,b,n=load(sys.argv[1]),load(sys.argv[2]),int(sys.argv[3])
tot=0
for k in sorted(b, key=lambda k: -(b[k]-a.get(k,0))):
    x=(b[k]-a.get(k,0))/n
    if abs(x)>=0.005: print(f"  {k:20s} {x:7.3f}"); tot+=x
print(f"  {'all':20s} {tot:7.3f} per fetch ({n} extra fetches, {sys.argv[2]})")
PY
rm -rf $work
