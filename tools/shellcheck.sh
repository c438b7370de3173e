#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tools/shellcheck.sh runs shellcheck (warnings and errors) over every shell
# script of the project: *.sh, the bash completion, the packages'
# maintainer scripts, the backup script and CI's entry point.  Exits 1 when
# the check finds anything, 2 when it cannot run or finds no scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null 2>&1 ||
  { echo "shellcheck.sh: needs shellcheck (tools/install-deps.sh installs it)" >&2; exit 2; }
scripts=$(find . \( -path ./.git -o -path './build*' -o -path ./out \) -prune -o -type f \
  \( -name '*.sh' -o -name '*.bash' -o -path ./.ci/run -o -path ./server/deploy/tav-server-backup \
     -o -path './server/deploy/debian/p*' \) -print | sort) ||
  { echo "shellcheck.sh: cannot list the scripts" >&2; exit 2; }
[ -n "$scripts" ] || { echo "shellcheck.sh: found no scripts" >&2; exit 2; }
mapfile -t files <<<"$scripts"
shellcheck --severity=warning "${files[@]}"
echo "shellcheck: ${#files[@]} scripts clean"
