#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# test-windows.sh - builds the 32-bit Windows cross tree and runs all its
# tests: the DLL surface checks on this host, everything else under Wine in
# two prefixes inside the build tree (win7: reports 6.1; xp: reports 5.1);
# then, against the Linux tree's tav-server, tav.exe (tools/chain-wine.sh,
# in plain, and tools/chain-wine-tls.sh, over TLS) and the hosts built from
# the ZIP alone (tools/kit-wine.sh).
#
#   tools/test-windows.sh [extra ctest arguments]
#   TAV_WIN_BUILD_DIR  build tree (default: build-win beside the sources)
#   JOBS               parallel build and test jobs (default: nproc)
#   TAV_LINUX_BUILD_DIR  Linux tree whose tav-server the Wine chain talks to
#                      (default: build beside the sources)
#
# Wine's servers are started here, detached from ctest's output, before
# ctest runs (a server started under ctest would keep its pipe open), and
# every server started here is stopped on exit, whatever the tests did.
# Exits non-zero when the build or any test fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAV_WIN_BUILD_DIR:-$root/build-win}
jobs=${JOBS:-$(nproc)}
export WINEDEBUG=-all

started=()
stop_servers() {
  local prefix
  for prefix in "${started[@]}"; do
    WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  done
  started=()
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

# The "windows" preset of CMakePresets.json; another tree keeps its
# settings and only moves.
cd "$root"
if [ "$build" = "$root/build-win" ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
else
  cmake --preset windows -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs"
fi

# The Korean locale Wine runs the tests in (tools/wine-run.sh), compiled
# from Debian's locale sources into the build tree; the system's own
# locales are left as they are.
locales=$build/wine/locale
if [ ! -d "$locales/ko_KR.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i ko_KR -f UTF-8 "$locales/ko_KR.UTF-8" >/dev/null 2>&1 || true
  [ -f "$locales/ko_KR.UTF-8/LC_CTYPE" ] || { echo "test-windows.sh: cannot compile ko_KR.UTF-8" >&2; exit 1; }
fi
# Wine's servers run in the locale the tests do (this shell keeps its own).
korean=(env LOCPATH="$locales" LC_ALL=ko_KR.UTF-8)

# make_prefix DIR WINVER: a prefix reporting WINVER, made once per build tree.
make_prefix() {
  local prefix=$1 winver=$2
  local marker=$prefix/.tav-prefix-$winver
  # Tests work on the prefix's drive C: one whose Windows folder is gone
  # is made anew.
  [ -f "$marker" ] && [ -f "$prefix/drive_c/windows/system32/kernel32.dll" ] && return 0
  rm -rf "$prefix"
  mkdir -p "$prefix"
  (
    export WINEPREFIX=$prefix
    wineboot -i </dev/null >/dev/null 2>&1
    wine winecfg -v "$winver" </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
  )
  touch "$marker"
}

# One prefix per <name>.env that the configuration wrote.
prefixes=()
for env in "$build"/wine/*.env; do
  winver=$(sed -n 's/^TAV_WINECFG_VERSION=//p' "$env")
  prefixes+=("${env%.env}:$winver")
done
[ ${#prefixes[@]} -gt 0 ] || { echo "test-windows.sh: no Wine prefixes configured" >&2; exit 1; }
for entry in "${prefixes[@]}"; do
  prefix=${entry%%:*}
  # A server left by an interrupted earlier run may hold an old pipe.
  [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
done
pids=()
for entry in "${prefixes[@]}"; do
  make_prefix "${entry%%:*}" "${entry##*:}" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

for entry in "${prefixes[@]}"; do
  prefix=${entry%%:*}
  started+=("$prefix")
  WINEPREFIX=$prefix "${korean[@]}" wineserver -p </dev/null >/dev/null 2>&1 || true
  # Starts the prefix's background services now, detached, so that no
  # test is the process that starts them.
  WINEPREFIX=$prefix "${korean[@]}" wine cmd /c exit </dev/null >/dev/null 2>&1
done

rc=0
if [ "$build" = "$root/build-win" ]; then
  ctest --preset windows -j "$jobs" "$@" || rc=$?
else
  ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || rc=$?
fi

# tav.exe and the DLL under Wine against the real server on Linux, when
# the Linux tree has one (tools/test.sh builds it first).
linux=${TAV_LINUX_BUILD_DIR:-$root/build}
if [ -x "$linux/server/tav-server" ] && [ -d "$build/wine/win7" ]; then
  echo "== The chain under Wine: tav.exe against tav-server on Linux"
  bash "$root/tools/chain-wine.sh" "$build" "$linux" "$build/wine/win7" || rc=1
else
  echo "== The chain under Wine skipped: no tav-server in $linux"
fi
# The same over TLS: tav-server with --listen-tls and --require-tls, the
# DLL trusting a pinned CA, then the system store, then presenting a client
# certificate from the store (tools/chain-wine-tls.sh).
if [ -x "$linux/server/tav-server" ] && [ -d "$build/wine/win7" ]; then
  echo "== The chain under Wine over TLS: Schannel against tav-server's TLS listener"
  bash "$root/tools/chain-wine-tls.sh" "$build" "$linux" "$build/wine/win7" || rc=1
else
  echo "== The chain under Wine over TLS skipped: no tav-server in $linux"
fi
# The ZIP as a host developer gets it: its example host and the README's
# LoadLibraryA host compiled from the kit alone and run against tav-server.
if [ -x "$linux/server/tav-server" ] && [ -d "$build/wine/win7" ]; then
  echo "== The Windows kit: its example host built from the ZIP alone, under Wine"
  bash "$root/tools/kit-wine.sh" "$build" "$linux" "$build/wine/win7" || rc=1
else
  echo "== The Windows kit's hosts skipped: no tav-server in $linux"
fi
exit $rc
