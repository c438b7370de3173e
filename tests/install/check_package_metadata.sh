#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_package_metadata.sh BUILD_DIR WORK_DIR - the Debian packages cpack
# makes of the build, as a distributor would take them: lintian with no
# error (its warnings are printed), and what lintian does not look at:
# each package's own synopsis, an extended description without the ";" a
# CMake list leaves at line starts, the machine-readable copyright file
# naming the Apache License 2.0, and compressed man pages with the
# FILES, ENVIRONMENT, EXIT STATUS and SEE ALSO sections.
set -euo pipefail
build=$1 work=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v lintian >/dev/null 2>&1 ||
  fail "needs lintian (the tests profile of tools/install-deps.sh installs it)"
rm -rf "$work"; mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"

errors=0
problem() { echo "  $*" >&2; errors=$((errors + 1)); }
synopses=""
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  description=$(dpkg-deb -f "$deb" Description)
  synopsis=$(printf '%s\n' "$description" | head -1)
  synopses+="$synopsis"$'\n'
  [ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] || problem "$pkg: no extended description: $description"
  if printf '%s\n' "$description" | sed 1d | grep -n '^ *;' >&2; then
    problem "$pkg: extended description lines start with ';'"
  fi

  rm -rf "$work/x"; dpkg-deb -x "$deb" "$work/x"
  copyright=$work/x/usr/share/doc/$pkg/copyright
  if [ ! -f "$copyright" ]; then
    problem "$pkg: no /usr/share/doc/$pkg/copyright"
  else
    head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      problem "$pkg: copyright is not in the machine-readable format 1.0"
    for line in '^License: Apache-2.0$' '/usr/share/common-licenses/Apache-2.0'; do
      grep -q -- "$line" "$copyright" || problem "$pkg: copyright lacks $line"
    done
  fi

  while IFS= read -r page; do
    case $page in
      *.gz) ;;
      *) problem "$pkg: ${page#"$work/x"} is not compressed"; continue ;;
    esac
    for section in FILES ENVIRONMENT '"EXIT STATUS"' '"SEE ALSO"'; do
      zcat "$page" | grep -qx "\.SH $section" || problem "$pkg: ${page#"$work/x"} has no $section section"
    done
  done < <(find "$work/x/usr/share/man" -type f 2>/dev/null)
done
for page in man1/tav.1.gz:tav-client man8/tav-server.8.gz:tav-server; do
  dpkg-deb -c "$work/${page#*:}"_*.deb | grep -q "/usr/share/man/${page%:*}$" || problem "${page#*:} lacks /usr/share/man/${page%:*}"
done
[ "$(printf '%s' "$synopses" | sort -u | wc -l)" -eq 3 ] || problem "the packages share a synopsis:"$'\n'"$synopses"

# lintian: errors fail the check, the rest is shown.
if ! lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1; then
  grep -v '^running with root privileges' "$work/lintian.log" >&2 || true
  problem "lintian reports errors"
fi
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$errors" -eq 0 ] || fail "$errors problem(s) with the packages"
echo "ok: three packages, each its own synopsis, copyright, compressed man pages; lintian: $(grep -c '^W: ' "$work/lintian.log" || true) warning(s), no error"
