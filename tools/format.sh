#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# format.sh - formats every C and C++ file of ours with clang-format 14 (the
# version Debian ships), each under the .clang-format nearest to it: the
# library's at the top (src/, include/, tests/, tools/tav/, skcomdif/), the
# server's in server/.
#
#   tools/format.sh            rewrites the files in place, and exits 1 if
#                              anything but white space changed (line breaks
#                              included) in any file
#   tools/format.sh --check    changes nothing; lists the files that differ
#                              from their formatting and exits 1 if any do
#
# In a git work tree only the files git tracks are looked at; elsewhere (no
# git, a tree from git archive) every source file outside build*/ and out/.
# Third-party and generated sources (none today) are left out by name.
# Exits 2 on a usage error, without clang-format 14, or when the files
# cannot be listed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  -h|--help) awk 'NR > 1 && /^# SPDX-License-Identifier: [^ ]*$/ { next } NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
  *) echo "format.sh: unknown argument: $1" >&2; echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "format.sh: one argument at most" >&2; exit 2; }

format=${CLANG_FORMAT:-}
if [ -z "$format" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then format=$candidate; break; fi
  done
fi
if [ -z "$format" ] || ! "$format" --version 2>/dev/null | grep -q 'version 14\.'; then
  echo "format.sh: needs clang-format 14 (Debian's clang-format package); found: ${format:-none}" >&2
  exit 2
fi

cd "$root"
# The list of files is read into a variable first: a failure of the command
# that lists them must stop the check, not leave it with nothing to look at.
if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  listing=$(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | tr '\0' '\n') ||
    { echo "format.sh: git ls-files failed; cannot list the files to check" >&2; exit 2; }
else
  # No git, or a tree without its history (git archive, a copied tree):
  # every source file outside the build trees.
  listing=$(find . \( -path ./.git -o -path './build*' -o -path ./out \) -prune -o \
    -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
    -print | sed 's|^\./||' | sort) ||
    { echo "format.sh: find failed; cannot list the files to check" >&2; exit 2; }
fi
files=()
while IFS= read -r file; do
  case "$file" in
    ""|*/third_party/*|third_party/*|*/generated/*|*.in) continue ;;
  esac
  files+=("$file")
done <<<"$listing"
if [ ${#files[@]} -eq 0 ]; then
  echo "format.sh: found no C or C++ files to check under $root" >&2
  exit 2
fi

# Everything but white space (and a macro's line continuations), file by
# file: formatting must leave it as it was (the settings never sort
# includes nor rewrap comments or strings).
# git diff -w does not show this, since it counts a moved line break.
fingerprints() {
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} sh -c \
    'printf "%s %s\n" "$(perl -0pe "s/\\\\\n//g; s/\\s+//g" "$1" | sha1sum | cut -c1-40)" "$1"' sh {} | sort -k2
}

if [ "$check" -eq 0 ]; then
  before=$(fingerprints)
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$format" -i --style=file
  after=$(fingerprints)
  if [ "$before" != "$after" ]; then
    echo "format.sh: formatting changed more than white space in:" >&2
    diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed -n 's/^> [0-9a-f]* /  /p' >&2
    exit 1
  fi
  exit 0
fi

differ=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} sh -c \
  '"$1" --style=file "$2" | cmp -s - "$2" || printf "%s\n" "$2"' sh "$format" {} | sort)
if [ -n "$differ" ]; then
  echo "format.sh: these files differ from their formatting (run tools/format.sh):" >&2
  printf '%s\n' "$differ"
  exit 1
fi
