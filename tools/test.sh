#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up and runs every test of the project: installs what is missing,
# checks the formatting and the shell scripts, builds and tests the Linux
# tree (plain, and optimised with AddressSanitizer and
# UndefinedBehaviorSanitizer), a short fuzzing run, the Debian packages in a
# fresh root, then the Windows DLL under Wine.  Prints each stage's time,
# and a summary of them at the end.
#
#   TAV_CHECK_FORMAT=0   skips the formatting check (a quick local run)
#   TAV_FUZZ_SECONDS     seconds of fuzzing per target (default 60)
#   TAV_CCACHE=0         builds without ccache
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$(date +%s)
# The stages in the order they run; each title is printed as it starts, and
# a failure lists the ones that did not run.
order=(install format shell linux sanitize fuzz packages windows)
declare -A title=(
  [install]="Installing what is missing (tools/install-deps.sh)"
  [format]="Formatting (clang-format 14)"
  [shell]="Shell scripts (shellcheck, warnings and errors)"
  [linux]="Linux build and tests"
  [sanitize]="Linux build (-O2) with AddressSanitizer and UndefinedBehaviorSanitizer, and tests"
  [fuzz]="Fuzzing the reply path and the expiry reading (${TAV_FUZZ_SECONDS:-60} s each)"
  [packages]="Debian packages installed into a fresh Debian root (debootstrap, cached)"
  [windows]="Windows DLL: cross-build and tests under Wine"
)
stage_key="" stage_start=$t0
summary=()
# stage KEY: ends the stage before (printing its time) and starts KEY.
stage() {
  local now
  now=$(date +%s)
  if [ -n "$stage_key" ]; then
    summary+=("$(printf '%5ss  %s' $((now - stage_start)) "${title[$stage_key]}")")
    printf '== %s took %ss\n' "${title[$stage_key]}" $((now - stage_start))
  fi
  stage_key=$1 stage_start=$now
  [ -n "$stage_key" ] && printf '== [%ss] %s\n' $((now - t0)) "${title[$stage_key]}"
  return 0
}
report() {
  local status=$? failed=$stage_key key after=0
  stage ""
  echo "== Stage times"
  printf '   %s\n' "${summary[@]}"
  printf '   %5ss  in all\n' $(( $(date +%s) - t0 ))
  if [ -n "${ccache_dir:-}" ]; then ccache --show-stats 2>/dev/null | sed -n 's/^\(cache hit rate\|Hits\|Misses\):*/   ccache \1/Ip' || true; fi
  if [ "$status" -eq 0 ]; then
    echo "== All tests passed"
  else
    echo "== FAILED in: ${title[$failed]:-before the first stage} (exit status $status)"
    for key in "${order[@]}"; do
      if [ "$after" = 1 ]; then echo "   not run: ${title[$key]}"; fi
      if [ "$key" = "$failed" ]; then after=1; fi
    done
  fi
  return "$status"
}
trap report EXIT

stage install
bash tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Every compile goes through ccache when it is there: a second run on the
# same machine rebuilds only what changed, in this clone or another (paths
# are hashed relative to the tree, and the build directory is not hashed).
# CMake reads the launcher from the environment when a tree is first
# configured.
if [ "${TAV_CCACHE:-1}" = 1 ] && command -v ccache >/dev/null 2>&1; then
  ccache_dir=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  ccache --zero-stats >/dev/null 2>&1 || true
fi

# The tree is kept as tools/format.sh lays it out.
if [ "${TAV_CHECK_FORMAT:-1}" = 1 ]; then
  stage format
  bash tools/format.sh --check
fi

stage shell
bash tools/shellcheck.sh

# The server's PostgreSQL suites must run here, not be skipped.
export TAV_REQUIRE_POSTGRES=1

# Each tree is a preset of CMakePresets.json (warnings are errors in all).
# The sanitized tree is optimised (-O2, assertions kept): what inlining and
# the optimiser change is seen there (asio configured two ways in one
# program aborted only at -O2), and the server is built once for it.
for preset in default sanitize; do
  case $preset in
    default) stage linux ;;
    sanitize) stage sanitize ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

stage fuzz
bash tests/robustness/run-fuzz.sh "${TAV_FUZZ_SECONDS:-60}"

# The Linux tree's packages, installed as an administrator would.
stage packages
bash tools/test-packages.sh build

stage windows
bash tools/test-windows.sh
