#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cached-root.sh - prints the path of a tarball of a pristine Debian root
# (debootstrap --variant=minbase from this machine's apt mirror), making
# it the first time it is asked for; the package test and the fresh-root
# check unpack a new copy of it for every run.
#
#   tools/cached-root.sh NAME SUITE [INCLUDE]
#   NAME     what the tarball's name starts with (one kind of root each)
#   INCLUDE  packages for debootstrap --include (comma-separated)
#   TAV_DEBOOTSTRAP_CACHE  where the tarballs are kept
#                          (default /var/cache/tav-debootstrap)
#
# The tarball is keyed by suite, package list and mirror, so a change of any
# makes a new root.  Runs that ask at once wait for each other.  Needs root
# and debootstrap; exits 1 (debootstrap's log named) when it fails.
set -euo pipefail

[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: tools/cached-root.sh NAME SUITE [INCLUDE]" >&2; exit 2; }
name=$1 suite=$2 include=${3:-}
cache=${TAV_DEBOOTSTRAP_CACHE:-/var/cache/tav-debootstrap}
mirror=$(bash "$(dirname "$0")/apt-mirror.sh" "$suite")
key=$(printf '%s %s %s' "$suite" "$include" "$mirror" | sha256sum | cut -c1-12)
tarball=$cache/$name-$suite-$key.tar
log=$cache/$name-debootstrap.log

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -s "$tarball" ]; then
  echo "cached-root.sh: no cached root: debootstrap --variant=minbase $suite from $mirror (once)" >&2
  fresh=$(mktemp -d "$cache/.root.XXXXXX")
  if ! debootstrap --variant=minbase ${include:+--include="$include"} "$suite" "$fresh" "$mirror" >"$log" 2>&1; then
    rm -rf "$fresh"
    echo "cached-root.sh: debootstrap failed (see $log)" >&2
    exit 1
  fi
  rm -rf "$fresh"/var/cache/apt/archives/*.deb
  chmod 0755 "$fresh"
  tar -C "$fresh" -cf "$tarball.partial" . && mv "$tarball.partial" "$tarball"
  rm -rf "$fresh"
fi
echo "$tarball"
