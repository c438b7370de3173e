#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Faults on the replicated service of deploy/ha/cluster.sh, under load:
#   ha-faults.sh TAV_SERVER TAV_LOAD [FAULT...]
# For each fault: the group waits (up to TAV_HA_HEALTHY_LIMIT, 120 s) for
# a whole cluster (a primary, two standbys streaming from it, one
# synchronously, three etcd members, two tav-servers); `tav-load soak`
# stores and fetches from 16 connections through HAProxy and lists the
# stores answered OK; the fault comes 5 s in; when the soak has ended the
# fault is undone (node started again, partition healed), the group waits
# for a whole cluster again, and only then fetches every listed store
# (`tav-load check`). A fault passes when no acknowledged store is lost, no
# fetch right after an acknowledged store returned anything else, and
# stores succeeded again within the limit (TAV_HA_RECOVERY_LIMIT, 30 s).
#
# "lost" means only this: a store answered OK that a whole cluster, asked
# after the fault, answers with no record or another one. A store the check
# could not get an answer for is "unchecked"; a cluster that does not
# become whole again is reported as that, with the stores it leaves
# unchecked, never as stores lost. Each fault gives two lines:
#   ha-faults: FAULT (VICTIM): soak ...   (longest_gap_s: the longest time
#       without an acknowledged store, the outage as clients saw it)
#   ha-faults: FAULT: check acked=N found=N lost=N unchecked=N
# Faults, in the default order:
#   switchover          patronictl switchover
#   kill-primary        SIGKILL of the primary's Patroni and PostgreSQL (started again after)
#   partition-primary   nftables cuts the primary from every other node and etcd (healed after)
#   partition-standby   the same for the synchronous standby
#   etcd-member         SIGKILL of one etcd member (the primary's own)
#   tav-server          SIGKILL of one of the two tav-servers behind HAProxy
# Exits 77 (skipped) when not root or a tool is missing.
set -uo pipefail
server_bin=${1:?tav-server} load_bin=${2:?tav-load}
shift 2
if [ $# -gt 0 ]; then faults=("$@"); else
  faults=(switchover kill-primary partition-primary partition-standby etcd-member tav-server)
fi
here=$(cd "$(dirname "$0")" && pwd)
cluster=$here/../deploy/ha/cluster.sh
limit=${TAV_HA_RECOVERY_LIMIT:-30}
healthy_limit=${TAV_HA_HEALTHY_LIMIT:-120}

if [ "$(id -u)" -ne 0 ]; then echo "ha-faults: needs root (network namespaces); skipped"; exit 77; fi
for tool in etcd patroni patronictl haproxy nft psql /usr/lib/postgresql/15/bin/postgres; do
  command -v "$tool" >/dev/null || { echo "ha-faults: no $tool (tools/install-deps.sh tests); skipped"; exit 77; }
done

export TAV_SERVER_BIN=$server_bin
export TAV_HA_NAME=${TAV_HA_NAME:-tavha-t}
export TAV_HA_DIR=${TAV_HA_DIR:-/tmp/$TAV_HA_NAME}
export TAV_ACCESS_CODE=${TAV_ACCESS_CODE:-ha-test-1}
lb=${TAV_HA_NET:-10.231.0}.5
out=$(mktemp -d /tmp/tav-ha-faults-XXXXXX)
failed=0
# The daemons' logs outlive a failed run, for whoever looks into it.
finish() {
  if [ "$failed" -ne 0 ] && [ -d "$TAV_HA_DIR/log" ]; then
    cp -r "$TAV_HA_DIR/log" "$out.logs" && echo "ha-faults: the daemons' logs are in $out.logs"
  fi
  bash "$cluster" down
  rm -rf "$out"
}
trap finish EXIT

bash "$cluster" down  # what an interrupted run left
bash "$cluster" up || { echo "ha-faults: the cluster did not come up"; failed=1; exit 1; }

whole() { bash "$cluster" wait-healthy "$healthy_limit"; }

# Where the Patroni logs stood when a fault began, and what they said since
# that names a known way of Patroni 3.0.2 to lose a node or stores (the
# server README, "Under load"): hints for whoever reads a failure.
mark_logs() {
  local f
  for f in "$TAV_HA_DIR"/log/patroni-n*.log; do wc -l <"$f" >"$out/mark.$(basename "$f")"; done
}
patroni_hints() {  # FAULT
  local f n since
  for f in "$TAV_HA_DIR"/log/patroni-n*.log; do
    n=$(basename "$f" .log)
    since=$(($(cat "$out/mark.$(basename "$f")" 2>/dev/null || echo 0) + 1))
    # Not a pipe: under pipefail, tail killed by SIGPIPE when grep -q stops
    # at the first match fails the test, and a long log hid the hint.
    if grep -q "AsyncExecutor is busy, demoting from the main thread" <(tail -n "+$since" "$f"); then
      echo "ha-faults: $1: ${n#patroni-} was demoted twice at once (\"AsyncExecutor is busy\"): two postmasters on one data directory, which then does not rejoin"
    fi
    if grep -q "Demoting self (immediate-nolock)" <(tail -n "+$since" "$f"); then
      echo "ha-faults: $1: ${n#patroni-}, the leader, found another node's name in the leader key and demoted at once: the key was taken from it, and what it committed that the new leader lacks is gone"
    fi
  done
}

# FAULT SECONDS AFTER: the soak runs SECONDS; AFTER runs once it has ended.
# Returns 1 when the group cannot go on (the cluster is not whole).
run_fault() {
  local name=$1 seconds=$2 after=$3 pid rc line victim="" injected=1 gap
  if ! whole; then
    echo "ha-faults: $name: FAILED (not run: the cluster was not whole within $healthy_limit s)"
    bash "$cluster" status
    failed=1
    return 1
  fi
  mark_logs
  bash "$cluster" hub "$load_bin" soak --host "$lb" --port 7001 --connections 16 --duration "$seconds" \
    --acked-file "$out/$name.acked" >"$out/$name" 2>&1 &
  pid=$!
  sleep 5
  case $name in
    switchover) bash "$cluster" switchover >/dev/null || injected=0 ;;
    kill-primary) victim=$(bash "$cluster" kill-primary) || injected=0 ;;
    partition-primary) { victim=$(bash "$cluster" primary) && bash "$cluster" partition "$victim"; } || injected=0 ;;
    partition-standby) { victim=$(bash "$cluster" sync-standby) && bash "$cluster" partition "$victim"; } || injected=0 ;;
    etcd-member) { victim=$(bash "$cluster" primary) && bash "$cluster" stop-etcd "$victim"; } || injected=0 ;;
    tav-server) bash "$cluster" stop-server t1 || injected=0 ;;
  esac
  wait "$pid"
  rc=$?
  line=$(tail -n 1 "$out/$name")
  echo "ha-faults: $name${victim:+ ($victim)}: $line"
  gap=$(sed -n 's/.*longest_gap_s=\([0-9.]*\).*/\1/p' <<<"$line")
  if [ "$injected" -eq 0 ]; then
    echo "ha-faults: $name: FAILED (the fault could not be made: no ${victim:-node} to act on)"; failed=1
  elif [ "$rc" -ne 0 ] || [ -z "$gap" ]; then
    echo "ha-faults: $name: FAILED (stale fetches, no acknowledged store, or no run)"; failed=1
  elif ! awk -v g="$gap" -v l="$limit" 'BEGIN { exit !(g < l) }'; then
    echo "ha-faults: $name: FAILED (no stores for $gap s, limit $limit s)"; failed=1
  fi
  if [ "$injected" -eq 1 ]; then
    case $after in
      restart) bash "$cluster" start-node "$victim" ;;
      heal) bash "$cluster" heal "$victim" ;;
      etcd) bash "$cluster" start-etcd "$victim" ;;
      server) bash "$cluster" start-server t1 ;;
    esac
  fi
  [ -s "$out/$name.acked" ] || return 0
  local healthy=1 acked
  whole || healthy=0
  line=$(bash "$cluster" hub "$load_bin" check --host "$lb" --port 7001 --acked-file "$out/$name.acked" 2>&1 | tail -n 1)
  if [ "$healthy" -eq 1 ]; then
    echo "ha-faults: $name: $line"
    case $line in
      "check acked="*" lost=0 unchecked=0 "*) ;;
      "check acked="*" lost=0 "*) echo "ha-faults: $name: FAILED (stores left unchecked: no answer for 30 s from a whole cluster)"; failed=1 ;;
      "check acked="*) echo "ha-faults: $name: FAILED (acknowledged stores lost)"; failed=1; patroni_hints "$name" ;;
      *) echo "ha-faults: $name: FAILED (the check did not run)"; failed=1 ;;
    esac
    return 0
  fi
  acked=$(sed -n 's/^check acked=\([0-9]*\).*/\1/p' <<<"$line")
  echo "ha-faults: $name: FAILED (the cluster was not whole within $healthy_limit s of the fault's end: ${acked:-the} acknowledged stores not checked)"
  echo "ha-faults: $name: on the cluster as it was, not counted as lost: $line"
  bash "$cluster" status
  patroni_hints "$name"
  failed=1
  return 1
}

for fault in "${faults[@]}"; do
  case $fault in
    switchover) run_fault switchover 15 none || break ;;
    kill-primary) run_fault kill-primary 30 restart || break ;;
    partition-primary) run_fault partition-primary 40 heal || break ;;
    partition-standby) run_fault partition-standby 20 heal || break ;;
    etcd-member) run_fault etcd-member 12 etcd || break ;;
    tav-server) run_fault tav-server 12 server || break ;;
    *) echo "ha-faults: unknown fault $fault"; failed=1 ;;
  esac
done
exit "$failed"
