#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts and stops the throwaway PostgreSQL cluster the server's tests use:
#   pg-fixture.sh start DIR PORT   new cluster in DIR, listening only on a socket in DIR
#   pg-fixture.sh stop DIR PORT    stop it and remove DIR
# and, for tests of a database that goes away under a running server:
#   pg-fixture.sh halt DIR PORT    stop it at once (as a crash would), keeping its data
#   pg-fixture.sh resume DIR PORT  start a halted cluster again
#   pg-fixture.sh freeze DIR PORT  SIGSTOP the postmaster and its children: connections stay open, nothing answers
#   pg-fixture.sh thaw DIR PORT    SIGCONT them
# PostgreSQL refuses to run as root, so as root the cluster runs as the
# postgres system user. When no cluster can be made (no binaries, no such
# user) "start" says why and still succeeds: the suites then skip their
# PostgreSQL cases with that reason instead of failing.
set -u
action=${1:?start or stop} dir=${2:?directory} port=${3:?port}
bindir=${TAV_PG_BINDIR:-/usr/lib/postgresql/15/bin}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop_cluster() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

run_cluster() {
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-p $port -k $dir -c listen_addresses='' -c max_connections=2000 -c fsync=on" start >/dev/null
}

signal_cluster() {  # by process id: the postmaster's, then each of its children's
  local pid child children
  pid=$(head -n 1 "$dir/data/postmaster.pid") || exit 1
  # grep -s goes on past processes that end during the scan.
  children=$(grep -s -l -x "PPid:[[:space:]]*$pid" /proc/[0-9]*/status || true)
  kill "-$1" "$pid"
  for child in $children; do
    child=${child#/proc/}
    kill "-$1" "${child%/status}" 2>/dev/null || true
  done
}

case "$action" in
  start)
    if [ ! -x "$bindir/initdb" ]; then
      echo "pg-fixture: no PostgreSQL binaries in $bindir; PostgreSQL tests will be skipped"
      exit 0
    fi
    if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
      echo "pg-fixture: running as root and no postgres user; PostgreSQL tests will be skipped"
      exit 0
    fi
    stop_cluster  # a cluster left behind by an interrupted run
    mkdir -p "$dir" && chmod 700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    if ! as_owner "$bindir/initdb" -D "$dir/data" -A trust -U postgres --no-sync >"$dir/initdb.log" 2>&1; then
      echo "pg-fixture: initdb failed; PostgreSQL tests will be skipped"; cat "$dir/initdb.log"; exit 0
    fi
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
         -o "-p $port -k $dir -c listen_addresses='' -c max_connections=2000 -c fsync=on" start >/dev/null; then
      echo "pg-fixture: the server did not start; PostgreSQL tests will be skipped"; cat "$dir/server.log"; exit 0
    fi
    echo "pg-fixture: PostgreSQL running with its socket in $dir, port $port"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then signal_cluster CONT 2>/dev/null || true; fi
    stop_cluster
    ;;
  halt)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    ;;
  resume)
    run_cluster
    ;;
  freeze)
    signal_cluster STOP
    ;;
  thaw)
    signal_cluster CONT
    ;;
  *)
    echo "usage: $0 start|stop|halt|resume|freeze|thaw DIR PORT" >&2; exit 2 ;;
esac
