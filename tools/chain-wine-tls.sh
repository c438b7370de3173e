#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The chain under Wine over TLS: tav.exe and TAV_Client.dll (Schannel)
# against the real tav-server on Linux listening for TLS with
# --require-tls, its certificates made here (tools/tls-certs.sh), and the
# library's settings in the registry (HKCU\Software\TAV\Client) as a
# workstation holds them:
#   a. a pinned CA (TlsCaFile), the server's certificate naming 127.0.0.1
#      as an IP subject-alternative name, no TlsServerName;
#   b. the system store's trust: the CA put into the user's root store
#      (cert_store.exe, the calls win32_tls_test makes) and taken out again,
#      TlsServerName against a DNS name;
#   c. a client certificate from the user's personal store by thumbprint
#      (TlsClientCertificate) against a server with --tls-client-ca, whose
#      log names it as the identity cert:SUBJECT;
#   d. refusals: another CA, a wrong name, no client certificate, TLS
#      against the plain listener: each 1001 with nothing sent and nothing
#      written to the local store.
# Download, password change and upload in a, b and c, the server's record
# checked byte for byte after each.
#
# usage: tools/chain-wine-tls.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR PREFIX
# The prefix's wineserver must be running (tools/test-windows.sh starts it).
# The settings and certificates it puts into the prefix are taken out on
# exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:?usage: chain-wine-tls.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR PREFIX}" && pwd)
linux=$(cd "${2:?}" && pwd)
prefix=$(cd "${3:?}" && pwd)
server_bin="$linux/server/tav-server"
[ -x "$server_bin" ] || { echo "chain-wine-tls.sh: no $server_bin: build Linux first" >&2; exit 2; }
for exe in tav.exe cert_store.exe; do
  [ -f "$win/bin/$exe" ] || { echo "chain-wine-tls.sh: no $win/bin/$exe" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tav-wine-tls.XXXXXX")
server_pid=
root_thumbprint=
my_thumbprint=
settings_key='HKCU\Software\TAV\Client'
tls_values=(Tls TlsServerName TlsCaFile TlsClientCertificate)
# shellcheck source=tools/wine-fixture.sh
. "$root/tools/wine-fixture.sh"
# shellcheck source=tools/tls-certs.sh
. "$root/tools/tls-certs.sh"
# Only the registry speaks for the library here.
unset TAV_TLS TAV_TLS_SERVER_NAME TAV_TLS_CA_FILE TAV_TLS_CLIENT_CERT TAV_TLS_CLIENT_KEY

wine_run() {
  TAV_WINE_PREFIX="$prefix" SKSCRIPT_PASSTHROUGH=1 \
    "$root/tools/wine-run.sh" "$prefix" "$@" </dev/null 2>&1 | tr -d '\r'
}
cert_store() { wine_run "$win/bin/cert_store.exe" "$@"; }
tav() { wine_run "$win/bin/tav.exe" --json "$@"; }
# setting NAME VALUE: a REG_SZ value under the settings key (Tls a DWORD).
setting() {
  local type=REG_SZ
  [ "$1" = Tls ] && type=REG_DWORD
  wine_run reg add "$settings_key" /v "$1" /t "$type" /d "$2" /f >/dev/null || fail "reg add $1"
}
unset_setting() { wine_run reg delete "$settings_key" /v "$1" /f >/dev/null 2>&1 || true; }
clear_settings() {
  local value
  for value in "${tls_values[@]}"; do unset_setting "$value"; done
}
cleanup() {
  stop_server
  clear_settings
  [ -n "$root_thumbprint" ] && cert_store remove Root "$root_thumbprint" >/dev/null
  [ -n "$my_thumbprint" ] && cert_store remove MY "$my_thumbprint" >/dev/null
  # A step that failed may have left the folder in the prefix's store.
  [ -n "${local_folder:-}" ] && rm -rf "$local_folder"
  [ "$made_parent" = 1 ] && rm -rf "$store_parent"
  rm -rf "$work"
}
trap cleanup EXIT

# The Windows name of a file here (Wine's drive Z is the Unix root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
expect() {  # expect OUTPUT PATTERN
  grep -q "$2" <<<"$1" || fail "expected $2 in: $1"
}
server_holds_local_copy() {
  rm -rf exported
  "$server_bin" export "$user" exported --sqlite tav.db >/dev/null 2>&1 || fail "export"
  cmp -s "exported/$folder/signPri.key" "$local_folder/signPri.key" || fail "the server's key differs"
  cmp -s "exported/$folder/signCert.der" "$local_folder/signCert.der" || fail "the server's certificate differs"
}
# The protocol's requests the server has read (a TLS hello sent to the
# plain listener is logged as cmd=- result=bad-length, and is none).
requests() { grep -c ' cmd=[A-Z] ' server.log || true; }
# operations SERVER PASSWORD-CHANGE-FILE: download, password change and
# upload over TLS, the server's record checked after each, then removal.
operations() {
  local server=$1 change=$2 out
  out=$(tav get-cert "$user" --server "$server") || fail "the download: $out"
  server_holds_local_copy
  expect "$(tav --password-file "$change" change-password "$user" --server "$server")" "\"result\":\"OK\""
  server_holds_local_copy
  expect "$(tav set-cert "$user" "$folder" --server "$server")" "\"result\":\"OK\""
  server_holds_local_copy
  expect "$(tav remove "$folder")" "\"ok\":true"
  [ ! -e "$local_folder" ] || fail "the folder is still there"
}
# refused WHY SERVER: a download that must fail to connect (1001), with no
# request reaching the server and nothing written to the local store.
refused() {
  local why=$1 server=$2 before out
  before=$(requests)
  out=$(tav get-cert "$user" --server "$server") && fail "$why: the download worked: $out"
  expect "$out" "\"code\":1001"
  [ "$(requests)" = "$before" ] || fail "$why: a request reached the server: $out $(tail -n 2 server.log)"
  [ ! -e "$local_folder" ] || fail "$why: the local store was written to"
  echo "    refused ($why): $(sed -n 's/.*"reason":"\([^"]*\)".*/\1/p' <<<"$out")"
}

cd "$work"
user=lee
folder="cn=LeeWine,ou=TAV,o=SignKorea,c=KR"
printf 'first-password\nsecond-password\n' > forth.pw
printf 'second-password\nfirst-password\n' > back.pw

say "a user certificate, and the TLS certificates: a demo CA, the server's for IP 127.0.0.1 and for DNS tav.wine.test, a workstation's from a CA of its own, another CA"
user_folder "$folder" LeeWine 11 30 first-password
tls_ca ca "/O=TAV Demo/CN=TAV Demo CA"
tls_certificate ip "/O=TAV Demo/CN=tav-server by address" ca 0x7e1 subjectAltName=IP:127.0.0.1
tls_certificate dns "/O=TAV Demo/CN=tav-server by name" ca 0x7e2 subjectAltName=DNS:tav.wine.test
tls_ca workstations "/CN=TAV Workstation CA"
tls_certificate client "/CN=wine-workstation" workstations 0x7e3 extendedKeyUsage=clientAuth
OPENSSL_CONF=/dev/null openssl pkcs12 -export -in client.crt -inkey client.key -out client.pfx \
  -passout pass: -name "TAV Wine workstation" || fail "client.pfx"
tls_ca other "/CN=Another CA"
store_parents
local_folder="$store_parent/SignKorea/User/$folder"
clear_settings
setting Tls 1

say "a. pinned CA (TlsCaFile), the address as an IP SAN, no TlsServerName"
start_server "$user" "$folder" --listen-tls 127.0.0.1:0 --tls-cert ip.crt --tls-key ip.key --require-tls
[ -n "$tls_port" ] || fail "no TLS port in the port file"
tls_server="127.0.0.1:$tls_port"
setting TlsCaFile "$(windows_path "$work/ca.crt")"
operations "$tls_server" forth.pw
grep -q "peer=127.0.0.1:[0-9]* cmd=X user=\"$user\" folder=\"$folder\" result=found" server.log ||
  fail "no download in the server's log: $(cat server.log)"

say "d. refusals at the pinned CA's server"
setting TlsCaFile "$(windows_path "$work/other.crt")"
refused "another CA" "$tls_server"
setting TlsCaFile "$(windows_path "$work/ca.crt")"
refused "TLS on against the plain listener" "127.0.0.1:$port"
setting Tls 0
out=$(tav get-cert "$user" --server "127.0.0.1:$port") && fail "a plain download was served: $out"
grep -q "cmd=X user=\"$user\" result=refused:tls-required" server.log ||
  fail "the plain download was not refused as such: $out $(tail -n 1 server.log)"
[ ! -e "$local_folder" ] || fail "the refused plain download wrote to the local store"
echo "    refused (Tls off, the plain listener): code $(sed -n 's/.*"code":\([0-9]*\).*/\1/p' <<<"$out"), logged refused:tls-required"
setting Tls 1
stop_server

say "b. the system store's trust: the demo CA in the user's root store, TlsServerName against a DNS SAN"
start_server "$user" "$folder" --listen-tls 127.0.0.1:0 --tls-cert dns.crt --tls-key dns.key --require-tls
tls_server="127.0.0.1:$tls_port"
unset_setting TlsCaFile
setting TlsServerName tav.wine.test
refused "the CA not yet in the root store" "$tls_server"
root_thumbprint=$(cert_store add-root "$(windows_path "$work/ca.crt")")
[[ "$root_thumbprint" =~ ^[0-9A-F]{40}$ ]] || fail "cert_store add-root: $root_thumbprint"
[ "$root_thumbprint" = "$(openssl x509 -in ca.crt -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')" ] ||
  fail "the root store holds another thumbprint: $root_thumbprint"
operations "$tls_server" back.pw
setting TlsServerName wrong.wine.test
refused "a wrong name" "$tls_server"
unset_setting TlsServerName
refused "no name, and the certificate carries no IP SAN" "$tls_server"
setting TlsServerName tav.wine.test
cert_store remove Root "$root_thumbprint" >/dev/null || fail "the CA could not be taken out of the root store"
cert_store holds Root "$root_thumbprint" >/dev/null && fail "the CA is still in the root store"
root_thumbprint=
refused "the CA taken out of the root store again" "$tls_server"
stop_server
unset_setting TlsServerName

say "c. a client certificate from the user's personal store by thumbprint, against --tls-client-ca"
start_server "$user" "$folder" --listen-tls 127.0.0.1:0 --tls-cert ip.crt --tls-key ip.key --require-tls \
  --tls-client-ca workstations.crt
tls_server="127.0.0.1:$tls_port"
setting TlsCaFile "$(windows_path "$work/ca.crt")"
refused "no client certificate" "$tls_server"
my_thumbprint=$(cert_store add-my "$(windows_path "$work/client.pfx")")
[[ "$my_thumbprint" =~ ^[0-9A-F]{40}$ ]] || fail "cert_store add-my: $my_thumbprint"
setting TlsClientCertificate "$my_thumbprint"
operations "$tls_server" forth.pw
for cmd in X W; do
  grep -q "cmd=$cmd user=\"$user\" .*identity=cert:CN=wine-workstation cert=\"CN=wine-workstation\"" server.log ||
    fail "the server did not log the client certificate as the identity of cmd=$cmd: $(grep " cmd=$cmd " server.log)"
done
echo "    the server's log: $(grep -m1 " cmd=X user=\"$user\".*identity=cert:" server.log | sed 's/^[^ ]* //')"
stop_server
cert_store remove MY "$my_thumbprint" >/dev/null || fail "the client certificate could not be taken out"
my_thumbprint=

grep -q "$code" server.log && fail "the access code appears in the server's log"
echo "Every step did what it should."
