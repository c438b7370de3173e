#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Faults on the replicated service of deploy/ha/cluster.sh, under load:
#   ha-faults.sh TAV_SERVER TAV_LOAD [FAULT...]
# For each fault, `tav-load soak` stores and fetches from 16 connections
# through HAProxy; the fault comes 5 s in; when the soak ends every store
# answered OK is fetched again. A fault passes when no acknowledged store is
# lost, no fetch after an acknowledged store returned anything else, and
# stores succeeded again within the limit (TAV_HA_RECOVERY_LIMIT, 30 s). Each
# line "ha-faults: FAULT: soak ..." gives the figures (longest_gap_s: the
# longest time without an acknowledged store, the outage as clients saw
# it). Faults, in the default order:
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

if [ "$(id -u)" -ne 0 ]; then echo "ha-faults: needs root (network namespaces); skipped"; exit 77; fi
for tool in etcd patroni patronictl haproxy nft /usr/lib/postgresql/15/bin/postgres; do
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

# FAULT SECONDS AFTER: the soak runs SECONDS; AFTER runs once it has ended.
run_fault() {
  local name=$1 seconds=$2 after=$3 pid rc line victim=""
  bash "$cluster" hub "$load_bin" soak --host "$lb" --port 7001 --connections 16 --duration "$seconds" \
    >"$out/$name" 2>&1 &
  pid=$!
  sleep 5
  case $name in
    switchover) bash "$cluster" switchover >/dev/null ;;
    kill-primary) victim=$(bash "$cluster" kill-primary) ;;
    partition-primary) victim=$(bash "$cluster" primary) && bash "$cluster" partition "$victim" ;;
    partition-standby) victim=$(bash "$cluster" sync-standby) && bash "$cluster" partition "$victim" ;;
    etcd-member) victim=$(bash "$cluster" primary) && bash "$cluster" stop-etcd "$victim" ;;
    tav-server) bash "$cluster" stop-server t1 ;;
  esac
  wait "$pid"
  rc=$?
  line=$(tail -n 1 "$out/$name")
  echo "ha-faults: $name${victim:+ ($victim)}: $line"
  local gap
  gap=$(sed -n 's/.*longest_gap_s=\([0-9.]*\).*/\1/p' <<<"$line")
  if [ "$rc" -ne 0 ] || [ -z "$gap" ]; then
    echo "ha-faults: $name: FAILED (acknowledged stores lost, stale fetches, or no run)"; failed=1
  elif ! awk -v g="$gap" -v l="$limit" 'BEGIN { exit !(g < l) }'; then
    echo "ha-faults: $name: FAILED (no stores for $gap s, limit $limit s)"; failed=1
  fi
  case $after in
    restart) bash "$cluster" start-node "$victim" ;;
    heal) bash "$cluster" heal "$victim" ;;
    etcd) bash "$cluster" start-etcd "$victim" ;;
    server) bash "$cluster" start-server t1 ;;
  esac
  if ! bash "$cluster" wait-healthy 90; then
    echo "ha-faults: $name: the cluster did not recover all three nodes in 90 s"
    bash "$cluster" status
    failed=1
    return 1
  fi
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
