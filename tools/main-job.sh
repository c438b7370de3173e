#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds the
# project, and runs the whole chain (tools/chain.sh) against a fresh test
# CA, a fresh tav-server and a fresh local store, printing each step.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
echo "== Building"
cmake --preset default >/dev/null          # build/, as tools/test.sh builds it
cmake --build --preset default -j"$jobs" >/dev/null
echo "== Running the chain"
exec bash tools/chain.sh build
