#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# spdx.sh - every source file of ours names its licence in its first
# comment: "SPDX-License-Identifier: Apache-2.0".
#
#   tools/spdx.sh --check   changes nothing; names each source whose first
#                           comment lacks the identifier, and exits 1 if any
#   tools/spdx.sh --fix     adds the identifier where it is missing, as the
#                           first line (after a #! line), or inside a /*
#                           block that opens on a line of its own
#
# The sources: C and C++ (.c .cc .cpp .h .hpp, the .h.in and .rc.in
# templates), CMake (CMakeLists.txt, .cmake, .cmake.in), shell (.sh, .bash
# and every file whose #! line runs sh or bash) and Python (.py).  In a git
# work tree only the files git tracks are looked at; elsewhere every file
# outside .git/, build*/ and out/.  Left out: the records of measured runs
# (server/bench/results/), third-party and generated sources (none today).
# Data and fixtures are none of these kinds and are never touched.
# ctest spdx_identifiers runs --check.  Exits 2 on a usage error or when
# no source can be listed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
identifier="SPDX-License-Identifier: Apache-2.0"
identifier_re="SPDX-License-Identifier: Apache-2\\.0"
case "${1:-}" in
  --check) mode=check ;;
  --fix) mode=fix ;;
  -h|--help) awk 'NR > 1 && /^# SPDX-License-Identifier: [^ ]*$/ { next } NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
  *) echo "usage: tools/spdx.sh --check | --fix" >&2; exit 2 ;;
esac
[ $# -eq 1 ] || { echo "usage: tools/spdx.sh --check | --fix" >&2; exit 2; }

cd "$root"
# Read into a variable first: a failing listing must stop the check, not
# leave it with nothing to look at.
if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  listing=$(git ls-files) || { echo "spdx.sh: git ls-files failed; cannot list the sources" >&2; exit 2; }
else
  listing=$(find . \( -path ./.git -o -path './build*' -o -path ./out \) -prune -o -type f -print |
    sed 's|^\./||' | sort) || { echo "spdx.sh: find failed; cannot list the sources" >&2; exit 2; }
fi

# kind FILE: "c" (// and /* */ comments), "hash" (# comments) or nothing.
kind() {
  case "$1" in
    server/bench/results/*|third_party/*|*/third_party/*|generated/*|*/generated/*) return ;;
    *.c|*.cc|*.cpp|*.h|*.hpp|*.h.in|*.rc.in) echo c; return ;;
    CMakeLists.txt|*/CMakeLists.txt|*.cmake|*.cmake.in|*.sh|*.bash|*.py) echo hash; return ;;
  esac
  local first
  first=$(head -n 1 -- "$1" 2>/dev/null | tr -d '\0') || return 0
  case "$first" in
    '#!'*[/\ ]sh|'#!'*[/\ ]sh\ *|'#!'*[/\ ]bash|'#!'*[/\ ]bash\ *|'#!'*python*) echo hash ;;
  esac
}

# Prints "yes" when the file's first comment (after a #! line and blank
# lines) has the identifier on a line of its own.
has_identifier() {
  awk -v kind="$2" -v want="$identifier_re" '
    FNR == 1 && /^#!/ { next }
    state == "" && /^[ \t]*$/ { next }
    state == "" {
      if (kind == "hash" && /^#/) state = "hash"
      else if (kind == "c" && /^\/\//) state = "line"
      else if (kind == "c" && /^\/\*/) { state = "block"; opened = FNR }
      else exit
    }
    state == "hash" && !/^#/ { exit }
    state == "line" && !/^\/\// { exit }
    $0 ~ ("^[ \t]*(#|//|/\\*|\\*)[ \t]*" want "([ \t]*\\*/)?[ \t]*$") { print "yes"; exit }
    state == "block" && (FNR == opened ? substr($0, 3) : $0) ~ /\*\// { exit }
  ' "$1"
}

# Writes the file with the identifier added.  C sources and headers
# without a comment to join get a /* */ line, C++ ones a // line.
add_identifier() {
  awk -v kind="$2" -v want="$identifier" '
    function put() {
      done = 1
      if (kind == "hash") { print "# " want; return 0 }
      if ($0 == "/*") { print; print " * " want; print " *"; return 1 }
      if ($0 ~ /^\/\//) { print "// " want; return 0 }
      if ($0 ~ /^\/\*/ || FILENAME ~ /\.(c|h|h\.in|rc\.in)$/) { print "/* " want " */"; return 0 }
      print "// " want
      return 0
    }
    FNR == 1 && /^#!/ { print; next }
    !done && put() { next }
    { print }
    END { if (!done) { $0 = ""; put() } }
  ' "$1"
}

sources=0
lacking=()
while IFS= read -r file; do
  if [ -z "$file" ] || [ ! -f "$file" ] || [ -L "$file" ]; then continue; fi
  k=$(kind "$file")
  [ -n "$k" ] || continue
  sources=$((sources + 1))
  [ "$(has_identifier "$file" "$k")" = yes ] && continue
  if [ "$mode" = fix ]; then
    updated=$(add_identifier "$file" "$k"; echo x)
    printf '%s' "${updated%x}" >"$file"  # in place: the mode stays
    [ "$(has_identifier "$file" "$k")" = yes ] || { echo "spdx.sh: could not add the identifier to $file" >&2; exit 1; }
    echo "added: $file"
  else
    lacking+=("$file")
  fi
done <<<"$listing"

if [ "$sources" -eq 0 ]; then
  echo "spdx.sh: found no sources to look at under $root" >&2
  exit 2
fi
if [ ${#lacking[@]} -gt 0 ]; then
  echo "spdx.sh: these sources lack \"$identifier\" in their first comment (run tools/spdx.sh --fix):" >&2
  printf '  %s\n' "${lacking[@]}" >&2
  exit 1
fi
echo "spdx.sh: $sources sources, each with $identifier"
