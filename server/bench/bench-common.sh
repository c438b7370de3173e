# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the server's bench scripts: what each of them needs to run
# thousands of connections and to read a server's memory.

# raise_descriptor_limit N: raises the soft descriptor limit to N (or to the
# hard limit); exits 2 when that is still below N.
raise_descriptor_limit() {
  local need=$1
  if [ "$(ulimit -n)" -lt "$need" ]; then
    ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  fi
  if [ "$(ulimit -n)" -lt "$need" ]; then
    echo "descriptor limit $(ulimit -n) is below $need; raise the hard limit (ulimit -Hn)" >&2
    exit 2
  fi
}

# status_kib PID FIELD: a /proc/PID/status field (VmRSS, VmHWM) in KiB.
status_kib() {
  sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"
}

# mib KIB: the value in MiB, one decimal.
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# stop_flood_and_server: the cleanup of a script with one flood and one
# server (their pids in flood_pid and server_pid) and a work directory.
stop_flood_and_server() {
  set +e
  [ -n "${flood_pid:-}" ] && { kill "$flood_pid" 2>/dev/null; wait "$flood_pid" 2>/dev/null; }
  [ -n "${server_pid:-}" ] && { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "${work:?}"
}
