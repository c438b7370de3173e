#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# apt-mirror.sh - prints the mirror this machine's apt uses for a suite, so
# that a Debian root made with debootstrap comes from the same place.
#
#   tools/apt-mirror.sh SUITE [APT_DIR]     (APT_DIR defaults to /etc/apt)
#
# Reads the deb822 files (sources.list.d/*.sources) first, then the one-line
# form (sources.list and sources.list.d/*.list, options in [ ] allowed).
# Either kind may be missing altogether: a Debian 12 installer writes only
# sources.list, a debootstrap root only that too, a cloud image only
# debian.sources.  Prints http://deb.debian.org/debian when no source names
# the suite.  Exits 2 on a usage error, 0 otherwise.
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: tools/apt-mirror.sh SUITE [APT_DIR]" >&2; exit 2; }
suite=$1
apt_dir=${2:-/etc/apt}

deb822=()
for f in "$apt_dir"/sources.list.d/*.sources; do
  [ -f "$f" ] && deb822+=("$f")
done
one_line=()
for f in "$apt_dir"/sources.list "$apt_dir"/sources.list.d/*.list; do
  [ -f "$f" ] && one_line+=("$f")
done

mirror=
if [ ${#deb822[@]} -gt 0 ]; then
  # A stanza's URIs and Suites may come in either order; Enabled: no skips it.
  mirror=$(awk -v s="$suite" '
    function check() { if (on && uri != "" && hit) { print uri; found = 1; exit } }
    /^[[:space:]]*$/ { check(); uri = ""; hit = 0; on = 1; next }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) hit = 1 }
    /^Enabled:[[:space:]]*no/ { on = 0 }
    BEGIN { on = 1 }
    END { if (!found) check() }' "${deb822[@]}")
fi
if [ -z "$mirror" ] && [ ${#one_line[@]} -gt 0 ]; then
  mirror=$(sed 's/\[[^]]*\]//' "${one_line[@]}" |
    awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }')
fi
echo "${mirror:-http://deb.debian.org/debian}"
