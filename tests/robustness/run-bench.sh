#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the client benchmarks (build-robust, RelWithDebInfo) and
# prints the ratios measured in the same run:
#   - TAV_GetCert with a 5 KB reply over loopback, divided by the same work
#     done by hand (target at most 1.01);
#   - the cost of one exchange (TAV_Init) and of that TAV_GetCert above the
#     exchange's fixed 100 ms pause (goal under 5 ms on loopback);
#   - the peak resident growth of a TAV_Init whose reply is at the 16 MiB
#     bound, divided by the reply size (target at most 1.1).
# Extra arguments go to Google Benchmark (e.g. --benchmark_filter=InitPeak).
#
#   tests/robustness/run-bench.sh [benchmark options]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-robust
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target bench_client >/dev/null
exec "$build/tests/robustness/bench_client" "$@"
