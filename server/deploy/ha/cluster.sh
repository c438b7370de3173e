#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A replicated tav-server service on one machine, in network namespaces:
# three etcd members and three PostgreSQL 15 nodes under Patroni
# (synchronous_mode with synchronous_mode_strict) on nodes n1-n3, two
# tav-servers on t1 and t2, HAProxy on lb in front of them (the shipped
# deploy/haproxy/tav-server.cfg) and in front of the PostgreSQL primary
# (haproxy-postgres.cfg, Patroni's REST /primary check). The namespaces meet
# on a bridge in a hub namespace, from which clients connect.
#
#   cluster.sh up        build it all; on any failure, tear down what was built
#   cluster.sh down      stop every process in the namespaces, remove them and the state
#   cluster.sh status    the nodes as Patroni sees them, and the processes
#   cluster.sh primary   the name of the PostgreSQL primary (n1, n2 or n3)
#   cluster.sh sync-standby            the name of its synchronous standby
#   cluster.sh kill-primary            SIGKILL the primary's Patroni and PostgreSQL
#   cluster.sh start-node NODE         start Patroni (and so PostgreSQL) on NODE again
#   cluster.sh switchover              patronictl switchover to another node
#   cluster.sh partition NODE|heal NODE  cut NODE off the others (nftables), or join it again
#   cluster.sh stop-etcd NODE|start-etcd NODE     SIGKILL NODE's etcd member, or start it again
#   cluster.sh stop-server t1|t2|start-server t1|t2  SIGKILL one tav-server, or start it again
#   cluster.sh wait-writable [SECONDS] wait for a primary with a synchronous standby
#   cluster.sh wait-healthy [SECONDS]  wait for all three nodes: a primary, two standbys
#                                      streaming from it (one synchronously), all
#                                      three etcd members, both tav-servers
#   cluster.sh hub CMD...              run CMD in the hub namespace (the clients' side)
#
# Settings (environment): TAV_HA_NAME (namespace prefix, default tavha),
# TAV_HA_DIR (state, default /tmp/$TAV_HA_NAME), TAV_HA_NET (first three
# octets, default 10.231.0), TAV_SERVER_BIN (tav-server; default the build
# tree's), TAV_ACCESS_CODE (default ha-code-1), TAV_HA_PG (multihost: the
# servers use "host=n1,n2,n3 target_session_attrs=read-write"; haproxy:
# they use HAProxy's PostgreSQL frontend), TAV_HA_TTL, TAV_HA_LOOP_WAIT,
# TAV_HA_RETRY_TIMEOUT (Patroni's, default 10 / 2 / 3),
# TAV_HA_WAL_SENDER_TIMEOUT (PostgreSQL's wal_sender_timeout, default 60s,
# PostgreSQL's own) and TAV_HA_ETCD_PRE_VOTE (etcd's --pre-vote, default
# false, etcd 3.4's own), TAV_HA_DCS (etcd, the default: Patroni speaks
# etcd's v2 API, its etcd section, with etcd started --enable-v2; etcd3:
# the v3 API, its etcd3 section, whose leader key Patroni 3.0.2 overwrites
# without a compare): see the server README ("Under load").
#
# Addresses: node nI is NET.1I, tav-server tI is NET.2I, lb is NET.5 (tav
# on 7001, PostgreSQL on 5000), the hub is NET.254. Every wait is bounded;
# every process runs inside a namespace, so "down" finds them all there.
# Needs root, Debian's patroni, etcd-server, etcd-client, haproxy,
# nftables and postgresql-15 (tools/install-deps.sh tests).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
name=${TAV_HA_NAME:-tavha}
state=${TAV_HA_DIR:-/tmp/$name}
net=${TAV_HA_NET:-10.231.0}
server_bin=${TAV_SERVER_BIN:-$here/../../../build/server/tav-server}
access_code=${TAV_ACCESS_CODE:-ha-code-1}
pg_route=${TAV_HA_PG:-multihost}
ttl=${TAV_HA_TTL:-10}
loop_wait=${TAV_HA_LOOP_WAIT:-2}
retry_timeout=${TAV_HA_RETRY_TIMEOUT:-3}
wal_sender_timeout=${TAV_HA_WAL_SENDER_TIMEOUT:-60s}
etcd_pre_vote=${TAV_HA_ETCD_PRE_VOTE:-false}
dcs=${TAV_HA_DCS:-etcd}
case $dcs in etcd3 | etcd) ;; *) echo "cluster.sh: TAV_HA_DCS is etcd3 or etcd, not $dcs" >&2; exit 2 ;; esac
bindir=/usr/lib/postgresql/15/bin
pg_nodes=(n1 n2 n3)
servers=(t1 t2)
all_ns=(hub n1 n2 n3 t1 t2 lb)

say() { echo "cluster.sh: $*" >&2; }
die() { say "$*"; exit 1; }

ns() { echo "$name-$1"; }
ip_of() {
  case $1 in
    n[1-3]) echo "$net.1${1#n}" ;;
    t[1-2]) echo "$net.2${1#t}" ;;
    lb) echo "$net.5" ;;
    hub) echo "$net.254" ;;
  esac
}
in_ns() { local where=$1; shift; ip netns exec "$(ns "$where")" "$@"; }
as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"; }

# $1 seconds at most (by the clock, however long each try takes), polling
# every 0.2 s until the rest of the line succeeds.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$until" ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Starts a daemon in a namespace; every step execs, so $! is its own pid.
start_daemon() {  # NODE LABEL USER(root|postgres) CMD...
  local node=$1 label=$2 user=$3
  shift 3
  if [ "$user" = postgres ]; then
    ip netns exec "$(ns "$node")" setpriv --reuid=postgres --regid=postgres --init-groups -- "$@" \
      >>"$state/log/$label.log" 2>&1 </dev/null &
  else
    ip netns exec "$(ns "$node")" "$@" >>"$state/log/$label.log" 2>&1 </dev/null &
  fi
  echo $! >"$state/run/$label.pid"
}

pid_of() { cat "$state/run/$1.pid" 2>/dev/null || true; }

etcd_hosts() { echo "$(ip_of n1):2379,$(ip_of n2):2379,$(ip_of n3):2379"; }

patroni_config() {  # NODE
  local node=$1 ip dir
  ip=$(ip_of "$node")
  dir=$state/$node
  cat <<EOF
scope: $name
name: $node
restapi:
  listen: $ip:8008
  connect_address: $ip:8008
$dcs:
  hosts: $(etcd_hosts)
bootstrap:
  dcs:
    ttl: $ttl
    loop_wait: $loop_wait
    retry_timeout: $retry_timeout
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    synchronous_mode_strict: true
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        wal_log_hints: "on"
        max_connections: 200
        synchronous_commit: "on"
        wal_sender_timeout: "$wal_sender_timeout"
  initdb:
    - encoding: UTF8
    - data-checksums
postgresql:
  listen: $ip:5432
  connect_address: $ip:5432
  data_dir: $dir/data
  bin_dir: $bindir
  # A demoted primary that cut off was still running when Patroni 3.0.2
  # tried pg_rewind after the partition healed, the rewind failed and the
  # node stayed on its old timeline: it is made again from the primary.
  remove_data_directory_on_rewind_failure: true
  remove_data_directory_on_diverged_timelines: true
  # A node made again copies the primary at once, not after a spread
  # checkpoint (minutes).
  basebackup:
    - checkpoint: fast
  pgpass: $dir/pgpass
  authentication:
    superuser:
      username: postgres
      password: postgres
    replication:
      username: replicator
      password: replicator
    rewind:
      username: postgres
      password: postgres
  parameters:
    unix_socket_directories: $dir/sock
  pg_hba:
    - local all all trust
    - host all all $net.0/24 trust
    - host replication replicator $net.0/24 trust
EOF
}

make_namespaces() {
  local n hubns
  hubns=$(ns hub)
  ip netns add "$hubns"
  ip -n "$hubns" link set lo up
  ip -n "$hubns" link add br0 type bridge
  ip -n "$hubns" link set br0 up
  ip -n "$hubns" addr add "$(ip_of hub)/24" dev br0
  for n in n1 n2 n3 t1 t2 lb; do
    ip netns add "$(ns "$n")"
    ip -n "$(ns "$n")" link set lo up
    ip -n "$hubns" link add "v$n" type veth peer name eth0 netns "$(ns "$n")"
    ip -n "$hubns" link set "v$n" master br0 up
    ip -n "$(ns "$n")" addr add "$(ip_of "$n")/24" dev eth0
    ip -n "$(ns "$n")" link set eth0 up
  done
}

start_etcd() {  # NODE
  local node=$1 ip initial
  ip=$(ip_of "$node")
  initial="n1=http://$(ip_of n1):2380,n2=http://$(ip_of n2):2380,n3=http://$(ip_of n3):2380"
  start_daemon "$node" "etcd-$node" root etcd --name "$node" --data-dir "$state/$node/etcd" \
    --listen-peer-urls "http://$ip:2380" --initial-advertise-peer-urls "http://$ip:2380" \
    --listen-client-urls "http://$ip:2379" --advertise-client-urls "http://$ip:2379" \
    --initial-cluster "$initial" --initial-cluster-state new --initial-cluster-token "$name" \
    --pre-vote="$etcd_pre_vote" --enable-v2="$([ "$dcs" = etcd ] && echo true || echo false)"
}

start_patroni() {  # NODE
  start_daemon "$1" "patroni-$1" postgres patroni "$state/$1/patroni.yml"
}

etcd_healthy() { in_ns hub etcdctl --endpoints="$(etcd_hosts)" --command-timeout=2s endpoint health; }

# Patroni's view, as JSON, from any node that answers.
cluster_json() {
  local n
  for n in "${pg_nodes[@]}"; do
    if in_ns hub timeout 10 patronictl -c "$state/$n/patroni.yml" list -f json 2>/dev/null; then return 0; fi
  done
  return 1
}

primary() {
  cluster_json | python3 -c '
import json, sys
for m in json.load(sys.stdin):
    if m.get("Role") == "Leader" and m.get("State") == "running":
        print(m["Member"])
        sys.exit(0)
sys.exit(1)'
}

# A running leader and a streaming synchronous standby: strict
# synchronous mode accepts writes only then.
writable() {
  cluster_json | python3 -c '
import json, sys
m = json.load(sys.stdin)
ok = any(x.get("Role") == "Leader" and x.get("State") == "running" for x in m) and \
     any(x.get("Role") == "Sync Standby" and x.get("State") in ("running", "streaming") for x in m)
sys.exit(0 if ok else 1)'
}

sync_standby() {
  cluster_json | python3 -c '
import json, sys
for m in json.load(sys.stdin):
    if m.get("Role") == "Sync Standby":
        print(m["Member"])
        sys.exit(0)
sys.exit(1)'
}

# All three nodes back: a leader, and both others on its timeline with a
# lag known (a node stuck on an old timeline still shows "running"). Not
# caught up: under a heavy load the asynchronous replica was seen 625 MB
# behind, which maximum_lag_on_failover keeps from being promoted.
# Patroni's view alone is not enough: after a partition healed, two nodes
# that had gone on past the new leader's WAL (a timeline 4 of their own)
# were listed as replicas on timeline 4 with lag 0 while neither could
# stream from it. So the leader itself must also show both of them
# streaming, one as its synchronous standby.
healthy() {
  local leader
  leader=$(cluster_json | python3 -c '
import json, sys
m = json.load(sys.stdin)
leaders = [x for x in m if x.get("Role") == "Leader" and x.get("State") == "running"]
def following(x):
    lag = x.get("Lag in MB")
    return (x.get("Role") in ("Sync Standby", "Replica") and x.get("State") in ("running", "streaming")
            and isinstance(lag, (int, float)) and x.get("TL") == leaders[0].get("TL"))
others = [x for x in m if leaders and following(x)]
ok = len(leaders) == 1 and len(others) == 2 and any(x["Role"] == "Sync Standby" for x in others)
print(leaders[0]["Member"] if ok else "")
sys.exit(0 if ok else 1)') || return 1
  [ "$(streaming_standbys "$leader")" = "2 1" ] || return 1
  # And the rest of the service: all three etcd members, both tav-servers.
  etcd_healthy || return 1
  local t
  for t in "${servers[@]}"; do kill -0 "$(pid_of "server-$t")" 2>/dev/null || return 1; done
}

# "STREAMING SYNC": how many standbys stream from NODE, and how many of
# them synchronously, as NODE's PostgreSQL sees them.
streaming_standbys() {
  in_ns hub timeout 10 psql -X -At -F ' ' \
    "host=$(ip_of "$1") port=5432 user=postgres dbname=postgres connect_timeout=3" -c \
    "select count(*) filter (where state = 'streaming'), count(*) filter (where state = 'streaming' and sync_state = 'sync') from pg_stat_replication"
}

postgres_conninfo() {
  if [ "$pg_route" = haproxy ]; then
    echo "host=$(ip_of lb) port=5000 user=postgres dbname=postgres connect_timeout=2"
  else
    echo "host=$(ip_of n1),$(ip_of n2),$(ip_of n3) port=5432,5432,5432 user=postgres dbname=postgres connect_timeout=2 target_session_attrs=read-write"
  fi
}

start_server() {  # t1|t2
  local node=$1
  # The limits are off because the faults' soak is one client that stores
  # and fetches back tens of thousands of users a minute; a site keeps them.
  TAV_ACCESS_CODE=$access_code TAV_SERVER_CONFIG=/dev/null start_daemon "$node" "server-$node" root \
    "$server_bin" serve --listen "$(ip_of "$node"):7001" --proxy-protocol --proxy-from "$(ip_of lb)/32" \
    --allow "$net.0/24" --create --max-fetches 0 --max-unknown-fetches 0 --max-stores 0 --max-stores-per-user 0 \
    --max-refused-hellos 0 --max-distinct-users 0 --postgres "$(postgres_conninfo)"
}

start_balancers() {
  TAV_LISTEN="$(ip_of lb):7001" TAV_SERVER_1="$(ip_of t1):7001" TAV_SERVER_2="$(ip_of t2):7001" \
    start_daemon lb haproxy-tav root haproxy -db -f "$here/../haproxy/tav-server.cfg"
  TAV_PG_LISTEN="$(ip_of lb):5000" TAV_PG_1="$(ip_of n1)" TAV_PG_2="$(ip_of n2)" TAV_PG_3="$(ip_of n3)" \
    start_daemon lb haproxy-postgres root haproxy -db -f "$here/haproxy-postgres.cfg"
}

up() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
  local tool
  for tool in etcd etcdctl patroni patronictl haproxy nft setpriv python3 "$bindir/postgres"; do
    command -v "$tool" >/dev/null || die "missing $tool: run tools/install-deps.sh tests"
  done
  [ -x "$server_bin" ] || die "no tav-server at $server_bin (build it, or set TAV_SERVER_BIN)"
  id postgres >/dev/null 2>&1 || die "no postgres user"
  if ip netns list | grep -q "^$name-"; then die "namespaces $name-* exist: run cluster.sh down first"; fi
  trap 'say "up failed; tearing down"; down' ERR
  rm -rf "$state"
  mkdir -p "$state/log" "$state/run"
  chmod 755 "$state"
  local n
  for n in "${pg_nodes[@]}"; do
    mkdir -p "$state/$n/sock"
    patroni_config "$n" >"$state/$n/patroni.yml"
    chown -R postgres: "$state/$n"
    chmod 700 "$state/$n"
  done
  chown postgres: "$state/log"
  make_namespaces
  for n in "${pg_nodes[@]}"; do start_etcd "$n"; done
  wait_for 30 etcd_healthy || { say "etcd not healthy in 30 s"; false; }
  for n in "${pg_nodes[@]}"; do start_patroni "$n"; done
  wait_for 90 writable || { say "no writable primary with a synchronous standby in 90 s"; false; }
  start_balancers
  # The servers exit at once when their database does not answer at start.
  wait_for 30 in_ns hub bash -c "exec 3<>/dev/tcp/$(ip_of lb)/5000" ||
    { say "HAProxy's PostgreSQL frontend does not accept connections"; false; }
  for n in "${servers[@]}"; do start_server "$n"; done
  for n in "${servers[@]}"; do
    wait_for 30 grep -q "listening on" "$state/log/server-$n.log" ||
      { say "tav-server on $n did not start: $(tail -n 3 "$state/log/server-$n.log")"; false; }
  done
  wait_for 30 in_ns hub bash -c "exec 3<>/dev/tcp/$(ip_of lb)/7001" || { say "HAProxy does not accept connections"; false; }
  trap - ERR
  say "up: primary $(primary), tav on $(ip_of lb):7001 (from $(ns hub)), state in $state"
}

# Every process in our namespaces, by id: TERM, up to 15 s, then KILL;
# then up to 10 s more until each of them has gone from /proc.
down() {
  trap - ERR
  local n pids i seen="" p left
  for i in $(seq 1 75); do
    pids=""
    for n in "${all_ns[@]}"; do
      if ip netns list | grep -q "^$(ns "$n")\b"; then pids="$pids $(ip netns pids "$(ns "$n")")"; fi
    done
    pids=$(echo "$pids" | xargs)
    [ -z "$pids" ] && break
    seen="$seen $pids"
    if [ "$i" -eq 1 ]; then
      # shellcheck disable=SC2086
      kill -TERM $pids 2>/dev/null || true
    elif [ "$i" -ge 50 ]; then
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
    fi
    sleep 0.2
  done
  for i in $(seq 1 50); do
    left=""
    for p in $seen; do
      if [ -e "/proc/$p" ]; then left=$p; fi
    done
    [ -z "$left" ] && break
    sleep 0.2
  done
  for n in "${all_ns[@]}"; do
    if ip netns list | grep -q "^$(ns "$n")\b"; then ip netns del "$(ns "$n")"; fi
  done
  rm -rf "$state"
}

postmaster_of() { head -n 1 "$state/$1/data/postmaster.pid" 2>/dev/null || true; }

kill_node() {  # NODE: Patroni and PostgreSQL, at once
  local node=$1 patroni_pid pg_pid
  patroni_pid=$(pid_of "patroni-$node")
  pg_pid=$(postmaster_of "$node")
  [ -n "$patroni_pid" ] && kill -KILL "$patroni_pid" 2>/dev/null || true
  [ -n "$pg_pid" ] && kill -KILL "$pg_pid" 2>/dev/null || true
  # The backends end when they see the postmaster gone; none may serve on.
  local p
  for p in $(ip netns pids "$(ns "$node")"); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = postgres ]; then kill -KILL "$p" 2>/dev/null || true; fi
  done
}

partition() {  # NODE: only loopback passes
  in_ns "$1" nft -f - <<EOF
table inet tav_partition {
  chain input { type filter hook input priority 0; policy drop; iif lo accept; }
  chain output { type filter hook output priority 0; policy drop; oif lo accept; }
}
EOF
}

heal() { in_ns "$1" nft delete table inet tav_partition; }

status() {
  cluster_json | python3 -c '
import json, sys
for m in json.load(sys.stdin):
    print("%-3s %-13s %-12s tl=%s lag=%s" % (m["Member"], m.get("Role"), m.get("State"), m.get("TL"), m.get("Lag in MB")))' || say "no Patroni answers"
  local p
  if p=$(primary 2>/dev/null); then
    echo "$p: standbys streaming, synchronous: $(streaming_standbys "$p" 2>/dev/null || echo '?')"
    in_ns hub timeout 10 patronictl -c "$state/$p/patroni.yml" history 2>/dev/null | tail -n 6 || true
  fi
  local f
  for f in "$state"/run/*.pid; do
    [ -e "$f" ] || continue
    if kill -0 "$(cat "$f")" 2>/dev/null; then echo "$(basename "$f" .pid) running"; else echo "$(basename "$f" .pid) stopped"; fi
  done
}

case ${1:-} in
  up) up ;;
  down) down ;;
  status) status ;;
  primary) primary ;;
  sync-standby) sync_standby ;;
  kill-primary)
    p=$(primary) || die "no primary"
    kill_node "$p"
    echo "$p"
    ;;
  start-node) start_patroni "${2:?node}" ;;
  switchover)
    p=$(primary) || die "no primary"
    in_ns hub timeout 30 patronictl -c "$state/$p/patroni.yml" switchover --leader "$p" --force
    ;;
  partition) partition "${2:?node}" ;;
  heal) heal "${2:?node}" ;;
  stop-etcd) kill -KILL "$(pid_of "etcd-${2:?node}")" ;;
  start-etcd) start_etcd "${2:?node}" ;;
  stop-server) kill -KILL "$(pid_of "server-${2:?t1 or t2}")" ;;
  start-server) start_server "${2:?t1 or t2}" ;;
  wait-writable) wait_for "${2:-60}" writable ;;
  wait-healthy) wait_for "${2:-60}" healthy ;;
  hub)
    shift
    in_ns hub "$@"
    ;;
  *)
    sed -n '3,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
