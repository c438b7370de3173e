#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The mirror a Debian root is made from, read from each form of apt source
# that a Debian 12 machine may have (and from none).
set -euo pipefail
tool=$(cd "$(dirname "$0")/../.." && pwd)/tools/apt-mirror.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECTED then the files as PATH=CONTENT pairs
case_of() {
  local name=$1 expected=$2 dir=$work/$1
  shift 2
  mkdir -p "$dir/sources.list.d"
  local spec
  for spec in "$@"; do printf '%b' "${spec#*=}" >"$dir/${spec%%=*}"; done
  local got
  if ! got=$(bash "$tool" bookworm "$dir" 2>&1); then
    echo "FAIL $name: exited non-zero: $got"; failures=$((failures + 1)); return
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: got '$got', expected '$expected'"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

case_of installer-one-line http://ftp.kr.debian.org/debian \
  "sources.list=deb http://ftp.kr.debian.org/debian bookworm main\ndeb http://security.debian.org/debian-security bookworm-security main\n"
case_of one-line-with-options http://mirror.example/debian \
  "sources.list=# a comment\ndeb [arch=amd64 signed-by=/k.gpg] http://mirror.example/debian bookworm main\n"
case_of deb822-only http://deb822.example/debian \
  "sources.list.d/debian.sources=Types: deb\nURIs: http://deb822.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n\nTypes: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\n"
case_of deb822-suites-first http://second.example/debian \
  "sources.list.d/a.sources=Types: deb\nSuites: bookworm-security\nURIs: http://first.example/debian\n\nSuites: bookworm\nURIs: http://second.example/debian\n"
case_of deb822-disabled-stanza http://on.example/debian \
  "sources.list.d/a.sources=Enabled: no\nURIs: http://off.example/debian\nSuites: bookworm\n\nURIs: http://on.example/debian\nSuites: bookworm\n"
case_of deb822-wins-over-one-line http://deb822.example/debian \
  "sources.list=deb http://oneline.example/debian bookworm main\n" \
  "sources.list.d/d.sources=URIs: http://deb822.example/debian\nSuites: bookworm\n"
case_of other-suite-only http://deb.debian.org/debian \
  "sources.list=deb http://mirror.example/debian bullseye main\n"
case_of no-sources-at-all http://deb.debian.org/debian

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
