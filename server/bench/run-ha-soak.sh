#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Rounds of the fault tests on the replicated cluster (not a test: it prints
# figures over many rounds, which depend on the machine). Each round builds
# the cluster of deploy/ha/cluster.sh, runs server/tests/ha-faults.sh's
# faults under tav-load soak and tears it down; the summary gives, per
# fault, the rounds, the rounds whose stores were checked on a whole
# cluster, the acknowledged stores lost and unchecked in all, the longest
# time without an acknowledged store (min / median / max), and why each
# failed round failed.
#
#   sudo bash server/bench/run-ha-soak.sh [BUILD_DIR]
#       BUILD_DIR holds tav-server and tav-load (default: build/server at the
#       top of the work tree).
#
# Settings through the environment: ROUNDS [5], FAULTS [all of
# ha-faults.sh's, in its order], and cluster.sh's (TAV_HA_TTL,
# TAV_HA_LOOP_WAIT, TAV_HA_RETRY_TIMEOUT, TAV_HA_PG).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/server}
rounds=${ROUNDS:-5}
read -r -a faults <<<"${FAULTS:-}"
[ -x "$build/tav-server" ] && [ -x "$build/tav-load" ] || { echo "build first: tav-server and tav-load in $build" >&2; exit 2; }
log=$(mktemp /tmp/tav-ha-soak-XXXXXX)
trap 'rm -f "$log"' EXIT

for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds" >&2
  bash "$here/../tests/ha-faults.sh" "$build/tav-server" "$build/tav-load" "${faults[@]}" | tee -a "$log" >&2 || true
done

python3 - "$log" <<'EOF'
import re, statistics, sys
runs, checks, failed = {}, {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"ha-faults: ([a-z-]+)(?: \(\w+\))?: soak .*acked=(\d+).*longest_gap_s=([0-9.]+)", line)
    if m:
        runs.setdefault(m.group(1), []).append((int(m.group(2)), float(m.group(3))))
    m = re.match(r"ha-faults: ([a-z-]+): check acked=\d+ found=\d+ lost=(\d+) unchecked=(\d+)", line)
    if m:
        checks.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3))))
    m = re.match(r"ha-faults: ([a-z-]+): FAILED \((.*)\)", line)
    if m:
        failed.setdefault(m.group(1), []).append(m.group(2))
for fault, rs in runs.items():
    gaps = sorted(g for _, g in rs)
    cs = checks.get(fault, [])
    print("%-18s rounds=%d acked=%d checked_rounds=%d lost=%d unchecked=%d gap_s min/median/max=%.2f/%.2f/%.2f" % (
        fault, len(rs), sum(a for a, _ in rs), len(cs), sum(l for l, _ in cs), sum(u for _, u in cs),
        gaps[0], statistics.median(gaps), gaps[-1]))
    for why in failed.get(fault, []):
        print("%-18s   failed: %s" % ("", why))
EOF
