#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang in build-fuzz (the fuzz preset)
# and runs each for
# SECONDS (default 60):
#   fuzz_reply     what a server sends to TAV_GetCert: Exchange, the field
#                  cutting, the folder rule and the store, against a model;
#   fuzz_valid_to  the renewal check's validTo reading and date arithmetic,
#                  against strtol and timegm.
# The reply corpus is seeded from hostile_server.txt, the validTo corpus
# from a few written-out dates.  Corpora grow across runs in
# build-fuzz/fuzz-corpus; inputs that crash or disagree with the model land
# in build-fuzz/fuzz-findings, and the script then exits non-zero.
#
#   tests/robustness/run-fuzz.sh [SECONDS]
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

# The "fuzz" preset of CMakePresets.json: clang, TAV_FUZZ=ON, the three
# targets above.
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"$jobs" >/dev/null)

bin=$build/tests/robustness
corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
mkdir -p "$corpus/fuzz_reply" "$corpus/fuzz_valid_to" "$findings"
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT

"$bin/hostile_corpus" "$root/tests/robustness/hostile_server.txt" "$seeds/fuzz_reply"
mkdir -p "$seeds/fuzz_valid_to"
i=0
for date in '2026-06-25 12:00:00' '2026-06-15 12:00:00' '1999-12-31 23:59:59' '2000-02-29 00:00:00' \
            '2100-02-29 00:00:00' '2026-13-01 00:00:00' '   1- +2- -3 +04:-5: 6' '2026' '' \
            '20260625120000' '9999-12-31 23:59:60' '0000-01-01 00:00:00'; do
  printf '%s' "$date" > "$seeds/fuzz_valid_to/seed-$i"
  i=$((i + 1))
done

status=0
for target in fuzz_reply fuzz_valid_to; do
  echo "== $target, $seconds s"
  log=$build/$target.log
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
      -artifact_prefix="$findings/$target-" "$corpus/$target" "$seeds/$target" >"$log" 2>&1
  rc=$?
  set -e
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
  echo "corpus: $(ls "$corpus/$target" | wc -l) inputs"
  if [ $rc -ne 0 ]; then
    echo "FINDING in $target (exit $rc); see $log and $findings"
    grep -E '^(==[0-9]+==ERROR|fuzz_|SUMMARY)' "$log" | head -5 || true
    status=1
  else
    echo "no finding"
  fi
done
exit $status
