#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The hold attack, measured (not a test: it opens thousands of loopback
# connections and needs a descriptor limit above 10,000, so it stays out of
# ctest and CI).
#
#   bash server/bench/run-hold-attack.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server (default: build/server at the top of the
#       work tree, as the top-level CMake build makes them).
#
# tav-server runs with its default limits (4096 connections, 256 per
# address). Code holders open authenticated connections until refused:
#   1. one address alone, then a second one: the slots left to it;
#   2. then 16 more addresses, until the server is full;
#   3. then a new address: the slots left to it;
# and the same with --max-connections-per-address 0, where one address may
# take every slot and the share-out alone lets the new one in.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
server_bin=${TAV_SERVER:-$build/tav-server}
[ -x "$server_bin" ] || { echo "build first: $server_bin is missing" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 10000 ] || { echo "needs a descriptor limit of 10000 or more" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
code=holdcode1

start_server() {  # extra flags...
  rm -f "$work/port" "$work/tav.db"*
  TAV_ACCESS_CODE=$code "$server_bin" serve --create --listen 127.0.0.1:0 --port-file "$work/port" \
    --sqlite "$work/tav.db" "$@" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 500); do [ -s "$work/port" ] && break; sleep 0.02; done
  [ -s "$work/port" ] || { echo "tav-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

attack() {  # label
  python3 - "$(cat "$work/port")" "$code" "$1" <<'PY'
import socket, struct, sys
port, code, label = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]

def hold(source, at_most=5000):
    """Authenticated connections from source until one is refused."""
    held = []
    while len(held) < at_most:
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(struct.pack(">I", 1 + len(code)) + b"V" + code)
            head = b""
            while len(head) < 4:
                more = s.recv(4 - len(head))
                if not more:
                    raise ConnectionError
                head += more
            body = s.recv(struct.unpack(">I", head)[0])
            if body != b"OK":
                raise ConnectionError
        except (OSError, ConnectionError):
            s.close()
            break
        held.append(s)
    return held

def alive(conns):
    n = 0
    for s in conns:
        s.setblocking(False)
        try:
            n += s.recv(1) != b""  # bytes would be a protocol error: counted as alive
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n

one = hold("127.0.0.1")
print(f"{label}: one address holds {len(one)} connections, all it can")
first = hold("127.0.3.1")
print(f"{label}: slots left to a new address under the one-address hold attack: {len(first)}"
      f" (the holder keeps {alive(one)})")
others = [hold(f"127.0.1.{i}") for i in range(1, 17)]
print(f"{label}: 16 more addresses take what they can: {', '.join(str(len(o)) for o in others)};"
      f" open now {alive(one) + alive(first) + sum(alive(o) for o in others)}")
newcomer = hold("127.0.2.1")
print(f"{label}: slots left to a new address when 18 addresses hold every slot: {len(newcomer)}")
print(f"{label}: open after it: the first holder {alive(one)}, the second {alive(first)},"
      f" the 16 others {sum(alive(o) for o in others)}, the new one {alive(newcomer)}")
PY
}

echo "== defaults (--max-connections 4096, --max-connections-per-address 256)"
start_server
attack defaults
echo "evicted lines in the log: $(grep -c 'result=evicted' "$work/server.log" || true)"
stop_server
echo
echo "== --max-connections-per-address 0 (the share-out alone)"
start_server --max-connections-per-address 0
attack no-cap
echo "evicted lines in the log: $(grep -c 'result=evicted' "$work/server.log" || true)"
stop_server
