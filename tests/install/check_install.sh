#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_install.sh BUILD_DIR WORK_DIR - `cmake --install` into a prefix of
# its own, then a fresh host project built against that tree alone, once
# through find_package(TAV_Client) and once through pkg-config, and run.
# The installed library must carry a versioned soname and find the toolkit
# beside it through $ORIGIN, and nothing installed may point back into the
# build tree.  HOST_FLAGS: compiler flags the host needs to load this
# build's library (the sanitizers').
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install"
lib=$(ls "$prefix"/lib*/libTAV_Client.so.*.*.* 2>/dev/null | head -1 || true)
[ -n "$lib" ] || fail "no libTAV_Client.so.X.Y.Z installed: $(cat "$work/install.log")"
libdir=$(dirname "$lib")

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libTAV_Client\.so\.[0-9]+$ ]] || fail "soname '$soname'"
[ "$(readlink "$libdir/$soname")" = "$(basename "$lib")" ] || fail "$soname does not link to $(basename "$lib")"
[ "$(readlink "$libdir/libTAV_Client.so")" = "$soname" ] || fail "libTAV_Client.so does not link to $soname"
[ -f "$libdir/libSKComdIF.so" ] || fail "no libSKComdIF.so beside the library"
runpath=$(readelf -d "$lib" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "the library's runpath is '$runpath'"
for f in "$lib" "$libdir/libSKComdIF.so" "$prefix/bin/tav" "$prefix/bin/tav-server"; do
  [ -e "$f" ] || fail "$f not installed"
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -F "$build" >/dev/null; then fail "$f points into the build tree"; fi
done
ldd "$lib" | grep "libSKComdIF.so => $libdir/libSKComdIF.so" >/dev/null || fail "the library does not find the toolkit: $(ldd "$lib")"
"$prefix/bin/tav" --version >/dev/null || fail "installed tav does not run"
# The settings file stays under the prefix too (only the prefix /usr puts it in /etc).
if [ -f "$prefix/bin/tav-server" ]; then
  [ -s "$prefix/etc/tav-server/tav-server.conf" ] || fail "no $prefix/etc/tav-server/tav-server.conf"
  if grep -E '^-- (Installing|Up-to-date): ' "$work/install.log" | grep -vF -- " $prefix/" >/dev/null; then
    fail "installed outside $prefix: $(grep -E '^-- (Installing|Up-to-date): ' "$work/install.log" | grep -vF -- " $prefix/")"
  fi
fi
echo "ok: $soname, runpath \$ORIGIN, toolkit beside it"

# A host project through find_package.
mkdir -p "$work/host"
cp "$here/host.c" "$work/host/"
cat > "$work/host/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(tav_host C)
find_package(TAV_Client 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE TAV_Client::TAV_Client)
CM
cmake -S "$work/host" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${HOST_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${HOST_FLAGS:-}" >"$work/host.log" 2>&1 ||
  fail "configuring the host: $(cat "$work/host.log")"
cmake --build "$work/host-build" >>"$work/host.log" 2>&1 || fail "building the host: $(cat "$work/host.log")"
out=$("$work/host-build/host") || fail "the find_package host failed to run"
[[ $out == "TAV_Disconnect "* ]] || fail "host said '$out'"
ldd "$work/host-build/host" | grep "libTAV_Client.so.* => $libdir/$soname" >/dev/null || fail "host linked elsewhere"
echo "ok: find_package(TAV_Client) host: $out"

# And through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs tav-client) || fail "pkg-config tav-client"
${CC:-cc} ${HOST_FLAGS:-} -o "$work/host-pc" "$here/host.c" $flags -Wl,-rpath,"$libdir" || fail "cc $flags"
out=$("$work/host-pc") || fail "the pkg-config host failed to run"
echo "ok: pkg-config host ($flags): $out"
