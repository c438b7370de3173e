#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_versions.sh BUILD_DIR VERSION WORK_DIR - the project's one version,
# as every place that shows it says it: both tools' --version, the soname
# and the library's file name, the pkg-config file, the CMake package, both
# man pages and the Debian packages (made here with cpack).
set -euo pipefail
build=$1 version=$2 work=$3
major=${version%%.*}
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work"

[ "$("$build/lib/tav" --version)" = "tav (TAV_Client) $version" ] || fail "tav --version: $("$build/lib/tav" --version)"
[ "$("$build/server/tav-server" --version)" = "tav-server (TAV_Client) $version" ] || fail "tav-server --version"
lib=$build/lib/libTAV_Client.so.$version
[ -f "$lib" ] || fail "no $lib"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libTAV_Client.so.$major" ] || fail "soname $soname"
grep -qx "Version: $version" "$build/install/tav-client.pc" || fail "tav-client.pc: $(grep Version "$build/install/tav-client.pc")"
grep -q "PACKAGE_VERSION \"$version\"" "$build/install/TAV_ClientConfigVersion.cmake" || fail "TAV_ClientConfigVersion.cmake"
for page in tav.1 tav-server.8; do
  th=$(grep '^\.TH' "$build/man/$page")
  [[ $th == *"\"TAV_Client $version\""* ]] || fail "$page: $th"
done
# The pages carry every command's own --help.
for pair in "tav.1 $build/lib/tav" "tav-server.8 $build/server/tav-server"; do
  set -- $pair
  for command in $("$2" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p'); do
    grep -qx "\.SS $command" "$build/man/$1" || fail "$1 has no section for $command"
  done
done
(cd "$build" && cpack -G DEB -B "$work" >/dev/null) || fail "cpack"
n=0
for deb in "$work"/*.deb; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$deb: $(dpkg-deb -f "$deb" Version)"
  n=$((n + 1))
done
[ $n -eq 3 ] || fail "$n packages"
echo "ok: $version everywhere (--version x2, soname $soname, .pc, CMake package, man pages, $n packages)"
