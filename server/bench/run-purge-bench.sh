#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The history purge on a large history while stores go on, on SQLite and on
# PostgreSQL (a throwaway cluster): rows per batch, how long each batch holds
# the write lock, and how long the stores made meanwhile took. Not a test:
# the figures depend on the disk, so they are printed, never asserted.
#
#   bash server/bench/run-purge-bench.sh [BUILD_DIR]
#       BUILD_DIR holds tav-purge-bench (default: build/server at the top of
#       the work tree, as the top-level CMake build makes it).
#
# Settings through the environment (defaults in brackets):
#   ROWS [100000] history rows, all but USERS*KEEP*2 of them one user's
#   USERS [1000] other users, each with twice KEEP versions
#   RECORD_BYTES [5120] bytes of each row's key (random, so incompressible)
#   KEEP [10] versions the purge keeps per user
#   BATCH [the server's default] rows per purge transaction at most
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/server}
bench=$build/tav-purge-bench
[ -x "$bench" ] || { echo "build first: $bench is missing" >&2; exit 2; }
args=(--rows "${ROWS:-100000}" --users "${USERS:-1000}" --record-bytes "${RECORD_BYTES:-5120}" --keep "${KEEP:-10}")
[ -n "${BATCH:-}" ] && args+=(--batch "$BATCH")

work=$(mktemp -d /tmp/tav-purge-bench-XXXXXX)
pg_dir=$work/pg
chmod 755 "$work"
cleanup() { bash "$top/server/tests/pg-fixture.sh" stop "$pg_dir" 54333 >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

echo "== SQLite (WAL, synchronous=FULL) in $work"
"$bench" --sqlite "$work/purge.db" "${args[@]}"

echo "== PostgreSQL (throwaway cluster, fsync on)"
if bash "$top/server/tests/pg-fixture.sh" start "$pg_dir" 54333 | grep -q running; then
  "$bench" --postgres "host=$pg_dir port=54333 user=postgres dbname=postgres" "${args[@]}"
else
  echo "no PostgreSQL cluster could be started; skipped"
fi
