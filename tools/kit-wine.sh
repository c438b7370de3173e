#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows kit as a host developer gets it: the ZIP that cpack makes is
# unpacked into an empty folder, its example host (examples/host/host.c) is
# compiled against nothing but the kit's header and, once each, its two
# import libraries, and the LoadLibraryA host of the top-level README
# against nothing at all, all with -Wall -Wextra -Wpedantic -Werror; they
# then run under Wine beside the kit's TAV_Client.dll (and the scripted
# toolkit in pass-through mode as SKComdIF.dll) against the real tav-server
# on loopback: refused connection, refused access code, unknown user, the
# access code from the registry, a download and a password check.
#
# usage: tools/kit-wine.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR PREFIX
#   TAV_MINGW_CC     the C compiler (default i686-w64-mingw32-gcc)
#   TAV_KIT_VERBOSE  when set, each host's output goes to stderr too
# The prefix's wineserver must be running (tools/test-windows.sh starts it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:?usage: kit-wine.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR PREFIX}" && pwd)
linux=$(cd "${2:?}" && pwd)
prefix=$(cd "${3:?}" && pwd)
cc=${TAV_MINGW_CC:-i686-w64-mingw32-gcc}
server_bin="$linux/server/tav-server"
[ -x "$server_bin" ] || { echo "kit-wine.sh: no $server_bin: build Linux first" >&2; exit 2; }
[ -f "$win/bin/SKComdIF.dll" ] || { echo "kit-wine.sh: no $win/bin/SKComdIF.dll" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tav-wine-kit.XXXXXX")
server_pid=
# shellcheck source=tools/wine-fixture.sh
. "$root/tools/wine-fixture.sh"
local_folder=
registry_written=0
winreg() { "$root/tools/wine-run.sh" "$prefix" reg "$@" </dev/null >/dev/null 2>&1; }
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ "$registry_written" = 1 ] && winreg delete 'HKCU\Software\TAV\Client' /v AccessCode /f
  [ -n "$local_folder" ] && rm -rf "$local_folder"
  [ "$made_parent" = 1 ] && rm -rf "$store_parent"
  rm -rf "$work"
}
trap cleanup EXIT

expect() {  # expect OUTPUT PATTERN
  grep -q -- "$2" <<<"$1" || fail "expected $2 in: $1"
}

say "the ZIP, unpacked into an empty folder"
(cd "$win" && cpack -G ZIP -B "$work/pkg" >"$work/cpack.log" 2>&1) || fail "cpack: $(cat "$work/cpack.log")"
zips=("$work"/pkg/*.zip)
if [ ${#zips[@]} != 1 ] || [ ! -f "${zips[0]}" ]; then fail "expected one ZIP in $work/pkg"; fi
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "${zips[0]}") || fail "cannot unpack ${zips[0]}"
kits=("$work"/unpacked/*)
if [ ${#kits[@]} != 1 ] || [ ! -d "${kits[0]}" ]; then fail "expected one top folder in the ZIP"; fi
kit=${kits[0]}

say "the example host and the README's host, compiled from the kit alone"
mkdir "$work/run"
cd "$work/run"
flags=(-Wall -Wextra -Wpedantic -Werror)
"$cc" -std=c99 "${flags[@]}" -I "$kit/include" "$kit/examples/host/host.c" \
  "$kit/lib/libTAV_Client.dll.a" -o host.exe || fail "host.c with libTAV_Client.dll.a"
"$cc" -std=c11 "${flags[@]}" -I "$kit/include" "$kit/examples/host/host.c" \
  "$kit/lib/TAV_Client.lib" -o host-lib.exe || fail "host.c with TAV_Client.lib"
# The README's block in its section, as it stands there.
awk '/^## The Windows DLL/ { in_section = 1 }
     in_section && /^```c$/ { in_block = 1; next }
     in_block && /^```$/ { exit }
     in_block' "$root/README.md" >readme_host.c
grep -q LoadLibraryA readme_host.c || fail "no LoadLibraryA host in README.md's Windows section"
"$cc" -std=c99 "${flags[@]}" -I "$kit/include" readme_host.c -o readme-host.exe || fail "the README's host"
cp "$kit/bin/TAV_Client.dll" "$kit/bin/tav.exe" .
# In place of the authority's toolkit, which the kit does not hold.
cp "$win/bin/SKComdIF.dll" .

say "tav-server on 127.0.0.1 (Linux)"
user=lee
folder="cn=LeeKit,ou=TAV,o=SignKorea,c=KR"
password="kit-password"
user_folder "$folder" LeeKit 9 90 "$password"
start_server "$user" "$folder"
store_parents
local_folder="$store_parent/SignKorea/User/$folder"

# run PROGRAM ARGS...: output (CRs dropped) and, on its last line, the exit code.
run() {
  local program=$1 rc=0 out
  shift
  out=$(SKSCRIPT_PASSTHROUGH=1 "$root/tools/wine-run.sh" "$prefix" "$work/run/$program" "$@" \
    </dev/null 2>&1) || rc=$?
  printf '%s\nexit %s\n' "${out//$'\r'/}" "$rc"
  [ -z "${TAV_KIT_VERBOSE:-}" ] || printf '%s\nexit %s\n' "${out//$'\r'/}" "$rc" >&2
}

say "the header's version is the DLL's (tav.exe --version)"
host_version=$(run host.exe --version)
tav_version=$(run tav.exe --version)
expect "$host_version" "exit 0"
want=$(sed -n 's/^tav (TAV_Client) \([0-9.]*\)$/\1/p' <<<"$tav_version")
[ -n "$want" ] || fail "no version from tav.exe: $tav_version"
expect "$host_version" "^host (TAV_Client) $want\$"

say "nothing listening: code 1001 from TAV_Connect"
out=$(run host.exe 127.0.0.1 1 "$user")
expect "$out" "^connect: failed, code 1001: "
expect "$out" "exit 1"

say "a refused access code: TAV_Init returns the server's text, code 1111"
out=$(TAV_ACCESS_CODE=WrongCode run host.exe 127.0.0.1 "$port" "$user")
expect "$out" "^init: refused by the server: NO\$"
expect "$out" "^init: failed, code 1111: "
expect "$out" "exit 1"

say "an unknown user: code 1103 from TAV_GetCert"
out=$(run host.exe 127.0.0.1 "$port" nobody)
expect "$out" "^init: accepted\$"
expect "$out" "^get-cert: failed, code 1103: "

say "no access code anywhere: TAV_Init returns null, code 1111"
out=$(unset TAV_ACCESS_CODE; run host.exe 127.0.0.1 "$port" "$user")
expect "$out" "^init: failed, code 1111: "
grep -q "refused by the server" <<<"$out" && fail "a reply without an access code: $out"

say "the access code from HKCU\\Software\\TAV\\Client, nothing in the environment"
registry_written=1
winreg add 'HKCU\Software\TAV\Client' /v AccessCode /t REG_SZ /d "$code" /f || fail "reg add"
out=$(unset TAV_ACCESS_CODE; run host.exe 127.0.0.1 "$port" "$user" "$password")
winreg delete 'HKCU\Software\TAV\Client' /v AccessCode /f || fail "reg delete"
registry_written=0
expect "$out" "^init: accepted\$"
expect "$out" "^get-cert: downloaded $folder\$"
expect "$out" "^verify-password: "
expect "$out" "exit 0"
cmp -s "$local_folder/signPri.key" "import/$folder/signPri.key" || fail "key file: $out"
cmp -s "$local_folder/signCert.der" "import/$folder/signCert.der" || fail "certificate file: $out"

say "linked with TAV_Client.lib: a password longer than 32 bytes is refused (1106)"
rm -rf "$local_folder"
out=$(run host-lib.exe 127.0.0.1 "$port" "$user" "$(printf 'p%.0s' $(seq 33))")
expect "$out" "^get-cert: downloaded $folder\$"
expect "$out" "^verify-password: failed, code 1106: "
expect "$out" "exit 1"
[ -f "$local_folder/signPri.key" ] || fail "nothing downloaded: $out"

say "the README's LoadLibraryA host"
rm -rf "$local_folder"
out=$(run readme-host.exe 127.0.0.1 "$port" "$user")
expect "$out" "^downloaded $folder\$"
expect "$out" "exit 0"
cmp -s "$local_folder/signPri.key" "import/$folder/signPri.key" || fail "key file: $out"
out=$(run readme-host.exe 127.0.0.1 "$port" nobody)
expect "$out" "^1103 "
expect "$out" "exit 1"

grep -q "$code" server.log && fail "the access code appears in the server's log"
echo "The kit builds and its hosts do what they should."
