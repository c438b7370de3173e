#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# wine-run.sh - the emulator the cross-built tests run through:
#   wine-run.sh DEFAULT_PREFIX PROGRAM [ARGS...]
# Runs PROGRAM under Wine in $TAV_WINE_PREFIX, or DEFAULT_PREFIX when that
# is unset.  The prefix must have been made, and its wineserver started
# detached, by tools/test-windows.sh: a wineserver started from here would
# inherit ctest's output pipe and keep ctest waiting for ever.
set -e
prefix=${TAV_WINE_PREFIX:-$1}
shift
if [ ! -f "$prefix/system.reg" ]; then
  echo "wine-run.sh: no Wine prefix at $prefix; run tools/test-windows.sh" >&2
  exit 2
fi
# What the tests in this prefix must see (written by tests/windows/wine.cmake).
if [ -f "$prefix.env" ]; then
  while IFS='=' read -r name value; do
    case $name in TAV_*) export "$name=$value" ;; esac
  done < "$prefix.env"
fi
WINEPREFIX=$prefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
# A Korean workstation: the ANSI code page is 949, so the library's paths
# and texts are read as they are in the field.  Wine needs the Korean UTF-8
# locale on the Unix side too (to name files); test-windows.sh compiles it
# into the build tree.
locales=$(dirname "$prefix")/locale
if [ -d "$locales/ko_KR.UTF-8" ]; then
  LOCPATH=$locales
  LC_ALL=ko_KR.UTF-8
  export LOCPATH LC_ALL
fi
exec wine "$@"
