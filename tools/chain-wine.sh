#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The chain as a Windows workstation runs it: tav.exe and TAV_Client.dll
# under Wine (the scripted toolkit in its pass-through mode, with real PEM
# framing and no cryptography, as SKComdIF.dll) against the real tav-server
# running on Linux; the two meet on loopback as a workstation meets the
# server.  Download, password check, password change, upload, renewal check
# of a certificate that expires in 10 days, removal; the server's record is
# checked byte for byte after each store.
#
# usage: tools/chain-wine.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR PREFIX
# The prefix's wineserver must be running (tools/test-windows.sh starts it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:?usage: chain-wine.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR PREFIX}" && pwd)
linux=$(cd "${2:?}" && pwd)
prefix=$(cd "${3:?}" && pwd)
server_bin="$linux/server/tav-server"
[ -x "$server_bin" ] || { echo "chain-wine.sh: no $server_bin: build Linux first" >&2; exit 2; }
[ -f "$win/bin/tav.exe" ] || { echo "chain-wine.sh: no $win/bin/tav.exe" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tav-wine-chain.XXXXXX")
server_pid=
# shellcheck source=tools/wine-fixture.sh
. "$root/tools/wine-fixture.sh"
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ "$made_parent" = 1 ] && rm -rf "$store_parent"
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
user=kim
folder="cn=KimWine,ou=TAV,o=SignKorea,c=KR"

say "a user certificate and an encrypted key (2048-bit: the per-user root)"
user_folder "$folder" KimWine 7 10 wine-password

say "tav-server on 127.0.0.1 (Linux)"
start_server "$user" "$folder"
server="127.0.0.1:$port"
store_parents
local_folder="$store_parent/SignKorea/User/$folder"
printf 'wine-password\n' > pw
printf 'wine-password\nnew-password\n' > change.pw
printf 'new-password\n' > new.pw

tav() {
  TAV_WINE_PREFIX="$prefix" SKSCRIPT_PASSTHROUGH=1 \
    "$root/tools/wine-run.sh" "$prefix" "$win/bin/tav.exe" --json "$@" </dev/null 2>&1 | tr -d '\r'
}
# tav.exe reading its standard input from a file (for tav shell).
tav_in() {
  local input=$1
  shift
  TAV_WINE_PREFIX="$prefix" SKSCRIPT_PASSTHROUGH=1 \
    "$root/tools/wine-run.sh" "$prefix" "$win/bin/tav.exe" --json "$@" <"$input" 2>&1 | tr -d '\r'
}
expect() {  # expect OUTPUT PATTERN
  grep -q "$2" <<<"$1" || fail "expected $2 in: $1"
}
server_holds_local_copy() {
  rm -rf exported
  "$server_bin" export "$user" exported --sqlite tav.db >/dev/null 2>&1 || fail "export"
  cmp -s "exported/$folder/signPri.key" "$local_folder/signPri.key" || fail "the server's key differs"
  cmp -s "exported/$folder/signCert.der" "$local_folder/signCert.der" || fail "the server's certificate differs"
}

say "tav.exe get-cert"
out=$(tav get-cert "$user" --server "$server")
expect "$out" "\"ok\":true"
expect "$out" "\"path\":\"C:.*$folder\""
cmp -s "$local_folder/signPri.key" "import/$folder/signPri.key" || fail "key file: $out"
cmp -s "$local_folder/signCert.der" "import/$folder/signCert.der" || fail "certificate file: $out"

say "tav.exe verify-password"
expect "$(tav --password-file pw verify-password "$folder")" "\"ok\":true"

say "tav.exe change-password"
expect "$(tav --password-file change.pw change-password "$user" --server "$server")" "\"result\":\"OK\""
server_holds_local_copy

say "tav.exe set-cert"
expect "$(tav set-cert "$user" "$folder" --server "$server")" "\"result\":\"OK\""
server_holds_local_copy

say "tav.exe renew-check (10 days left)"
out=$(tav --password-file new.pw renew-check "$user" "$folder" --server "$server")
expect "$out" "\"renewResult\":1"
expect "$out" "\"daysLeft\":"
server_holds_local_copy

say "tav.exe remove"
expect "$(tav remove "$folder")" "\"ok\":true"
[ ! -e "$local_folder" ] || fail "the folder is still there"

say "tav.exe shell: two lines, the second parsed afresh by the same option parser"
printf 'get-cert %s\ntav remove --json\n' "$user" > shell.in
out=$(tav_in shell.in shell --server "$server")
expect "$(head -n 1 <<<"$out")" "\"operation\":\"get-cert\",\"ok\":true"
expect "$(sed -n 2p <<<"$out")" "\"operation\":\"remove\",\"ok\":true"
[ ! -e "$local_folder" ] || fail "the shell's removal left the folder"

say "a refused user ID reaches the host as code 1103"
expect "$(tav get-cert nobody --server "$server")" "\"code\":1103"

grep -q "$code" server.log && fail "the access code appears in the server's log"
echo "Every step did what it should."
