#!/usr/bin/env bash
# Sets up and runs every test of the project: installs what is missing,
# builds and tests the Linux library (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), the server optimised with both sanitizers, a
# short fuzzing run, then the Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# The tree is kept as tools/format.sh lays it out; TAV_CHECK_FORMAT=0 skips
# the check (for a quick local run).
if [ "${TAV_CHECK_FORMAT:-1}" = 1 ]; then
  echo "== Formatting (clang-format 14)"
  bash tools/format.sh --check
fi
# The server's PostgreSQL suites must run here, not be skipped.
export TAV_REQUIRE_POSTGRES=1

# Each tree is a preset of CMakePresets.json (warnings are errors in all).
for preset in default sanitize; do
  case $preset in
    default) echo "== Linux build and tests" ;;
    sanitize) echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer" ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

echo "== tav-server optimised (-O2 -g) with AddressSanitizer and UndefinedBehaviorSanitizer"
# The debug build above does not see what inlining and the optimiser change
# (asio configured two ways in one program aborted only here); the server
# tree alone keeps the extra build short.
cmake -S server -B build-server-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SANITIZE=ON >/dev/null
cmake --build build-server-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-server-sanitize -j"$jobs" --output-on-failure --timeout 300

echo "== Fuzzing the reply path and the expiry reading (60 s each)"
bash tests/robustness/run-fuzz.sh "${TAV_FUZZ_SECONDS:-60}"

# The Linux tree's packages, installed as an administrator would.
echo "== Debian packages installed into a fresh Debian root (debootstrap, cached)"
bash tools/test-packages.sh build

if [ -f tools/test-windows.sh ]; then
  echo "== Windows DLL: cross-build and tests under Wine"
  bash tools/test-windows.sh
fi
echo "== All tests passed"
