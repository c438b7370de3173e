#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job in one command: installs what is missing for it (the main
# profile of tools/install-deps.sh), builds only what the chain runs (tav,
# tav-server, the library and the stand-in toolkit) in build-main/, with
# the build's progress shown, and runs the whole chain (tools/chain.sh)
# against a fresh test CA, a fresh tav-server and a fresh local store,
# printing each step and how long it took; then the same chain over TLS,
# with a server certificate it makes.
#
#   tools/main-job.sh
#   JOBS  parallel build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-main"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The time since a now_ms reading, as seconds with one decimal.
elapsed() {
  local ms=$(($(now_ms) - $1))
  printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100))
}
job_start=$(now_ms)

# step TITLE COMMAND...: runs one step and says how long it took.
step() {
  local title=$1 start
  start=$(now_ms)
  shift
  echo "== $title"
  "$@"
  echo "== $title: done in $(elapsed "$start")"
}

step "Installing what is missing (tools/install-deps.sh main)" bash tools/install-deps.sh main
# Tests are not built here (tools/test.sh builds them in build/), so
# GoogleTest and the other test packages are not needed.
step "Configuring $build (preset main)" cmake --preset main
step "Building tav, tav-server, libTAV_Client.so and the stand-in libSKComdIF.so" \
  cmake --build "$build" -j"$jobs" --target main_job
step "Running the chain (plain TCP)" bash tools/chain.sh "$build"
step "Running the chain over TLS" env TAV_CHAIN_TLS=1 bash tools/chain.sh "$build"
echo "== Main job done in $(elapsed "$job_start")"
