#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole chain, step by step, with a check after every step: a test CA
# and a user certificate in NPKI form, tav-server on 127.0.0.1 with an
# embedded SQLite database, and the command-line host tav driving the
# library: download, password check, password change (and proof that the
# server now holds the key under the new password), upload, renewal check
# of a certificate that expires in 10 days (through a CMP test CA when the
# machine can make a private network namespace), and local removal.
#
# With TAV_CHAIN_TLS=1 every step runs over TLS: the demo CA also makes a
# certificate for the server's address, tav-server listens for TLS beside
# the plain listener and refuses the plain one's fetches and stores, and the
# library trusts only the demo CA (TAV_TLS=1, TAV_TLS_CA_FILE).
#
# usage: [TAV_CHAIN_TLS=1] tools/chain.sh BUILD_DIR
# Exits 0 only when every step did what it should.  Leaves nothing running.
set -euo pipefail

build=$(cd "${1:?usage: chain.sh BUILD_DIR}" && pwd)
tav="$build/lib/tav"
server_bin="$build/server/tav-server"
for f in "$tav" "$server_bin" "$build/lib/libTAV_Client.so" "$build/lib/libSKComdIF.so"; do
  [ -e "$f" ] || { echo "missing $f: build the project first" >&2; exit 2; }
done

# The CMP test CA (OpenSSL's mock server) binds every interface, so it only
# runs inside a private network namespace where loopback is all there is.
# Re-run the whole chain in one when the machine lets us.
if [ -z "${TAV_CHAIN_INSIDE:-}" ]; then
  if unshare -n true 2>/dev/null && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
    exec unshare -n env TAV_CHAIN_INSIDE=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  export TAV_CHAIN_INSIDE=0
  cmp_reason="this machine cannot make a private network namespace (unshare -n), so no CMP test CA can run"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tav-chain.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

step=0
say() { step=$((step + 1)); printf '\n%2d. %s\n' "$step" "$*"; }
ok() { printf '    ok: %s\n' "$*"; }
fail() { printf '    FAILED: %s\n' "$*"; exit 1; }

export OPENSSL_CONF=/dev/null  # the machine's openssl.cnf plays no part
# shellcheck source=tools/tls-certs.sh
. "$(dirname "$0")/tls-certs.sh"
legacy=(-provider legacy -provider default)

say "Making a test CA and a user certificate in NPKI form (expires in 10 days)"
cd "$work"
user="hong"
folder="cn=HongGildong,ou=TAV,o=SignKorea,c=KR"
printf 'old-password-1\n' > old.pw
printf 'new-password-2\n' > new.pw
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 \
  -subj "/C=KR/O=TAV Demo/CN=TAV Demo CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr \
  -subj "/C=KR/O=SignKorea/OU=TAV/CN=HongGildong" 2>/dev/null
openssl x509 -req -in user.csr -CA ca.crt -CAkey ca.key -set_serial 0x4d2 -days 10 \
  -out user.crt 2>/dev/null
mkdir -p "import/$folder"
openssl x509 -in user.crt -outform DER -out "import/$folder/signCert.der"
openssl pkcs8 -topk8 -v2 seed-cbc "${legacy[@]}" -in user.key -outform DER \
  -out "import/$folder/signPri.key" -passout file:old.pw
ok "$(openssl x509 -in user.crt -noout -subject -enddate | tr '\n' ' ')"
ok "signPri.key: PBES2 with SEED-CBC, $(stat -c %s "import/$folder/signPri.key") bytes"

tls=${TAV_CHAIN_TLS:-0}
tls_flags=()
if [ "$tls" = 1 ]; then
  say "Making the server's TLS certificate for 127.0.0.1 with the test CA"
  tls_certificate server-tls "/C=KR/O=TAV Demo/CN=tav-server demo" ca 0x7e1 \
    subjectAltName=IP:127.0.0.1
  tls_flags=(--listen-tls 127.0.0.1:0 --tls-cert server-tls.crt --tls-key server-tls.key --require-tls)
  ok "$(openssl x509 -in server-tls.crt -noout -subject -ext subjectAltName | tr '\n' ' ')"
fi

say "Starting tav-server on 127.0.0.1 with an embedded SQLite database"
access_code=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 9)
export TAV_ACCESS_CODE="$access_code"
"$server_bin" import "$user" "import/$folder" --sqlite tav.db --create >/dev/null 2>&1 ||
  fail "the certificate could not be imported"
"$server_bin" serve --listen 127.0.0.1:0 --port-file port --sqlite tav.db "${tls_flags[@]}" 2>server.log &
pids+=($!)
for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
[ -s port ] || fail "the server did not start: $(cat server.log)"
port=$(sed -n 1p port)
server="127.0.0.1:$port"
ok "listening on $server; user $user imported"
if [ "$tls" = 1 ]; then
  plain_server=$server
  server="127.0.0.1:$(sed -n 2p port)"
  ok "TLS on $server, the plain listener's fetches and stores refused"
  out=$("$server_bin" check "$server" --tls --tls-ca ca.crt) || fail "check over TLS: $out"
  ok "tav-server check over TLS verified the server's certificate: ${out#ok }"
  # From here on the library speaks TLS and trusts only the test CA.
  export TAV_TLS=1 TAV_TLS_CA_FILE="$work/ca.crt"
fi

# The workstation: a drive with what Windows and the authority's software
# put there.
drive="$work/drive"
mkdir -p "$drive/c/Program Files" "$drive/c/Users/$user/AppData/LocalLow/NPKI/SignKorea"
export TAV_DRIVE_ROOT="$drive" TAV_USER_NAME="$user" TAV_OS_MAJOR=10 TAV_WINDOWS_DIR='C:\WINDOWS'
per_user="$drive/c/Users/$user/AppData/LocalLow/NPKI/SignKorea/User/$folder"

run_tav() { "$tav" --json "$@"; }
# One field of tav's one-line JSON: a string, a number, true or false.
json_field() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[0-9][0-9]*\|true\|false\).*/\1/p" | tr -d '"'; }

say "Downloading the certificate with tav get-cert"
out=$(run_tav get-cert "$user" --server "$server") || fail "$out"
[ "$(json_field result <<<"$out")" = "$folder" ] || fail "$out"
[ "$(json_field path <<<"$out")" = "$per_user" ] || fail "tav named another folder: $out"
cmp -s "$per_user/signPri.key" "import/$folder/signPri.key" || fail "the key file differs"
cmp -s "$per_user/signCert.der" "import/$folder/signCert.der" || fail "the certificate differs"
ok "folder $folder written under the per-user root (the key is over 770 bytes), as tav says"

say "Verifying the password with tav verify-password"
out=$(run_tav --password-file old.pw verify-password "$folder") || fail "$out"
ok "the old password opens the key: $(json_field result <<<"$out")"
if run_tav --password-file new.pw verify-password "$folder" >/dev/null 2>&1; then
  fail "a wrong password was accepted"
fi
ok "a wrong password is refused"

say "Changing the password with tav change-password"
cat old.pw new.pw > change.pw
out=$(run_tav --password-file change.pw change-password "$user" --server "$server") || fail "$out"
[ "$(json_field result <<<"$out")" = "OK" ] || fail "$out"
"$server_bin" export "$user" exported --sqlite tav.db >/dev/null 2>&1 || fail "export failed"
openssl pkcs8 -inform DER -in "exported/$folder/signPri.key" -passin file:new.pw "${legacy[@]}" \
  -out /dev/null 2>/dev/null || fail "the server's key does not open with the new password"
if openssl pkcs8 -inform DER -in "exported/$folder/signPri.key" -passin file:old.pw \
  "${legacy[@]}" -out /dev/null 2>/dev/null; then
  fail "the server's key still opens with the old password"
fi
ok "the server now holds the key under the new password, and the old one no longer opens it"

say "Uploading the folder with tav set-cert"
out=$(run_tav set-cert "$user" "$folder" --server "$server") || fail "$out"
[ "$(json_field result <<<"$out")" = "OK" ] || fail "$out"
ok "the server answered OK"

say "Renewal check with tav renew-check (the certificate expires in 10 days)"
if [ "$TAV_CHAIN_INSIDE" = 1 ]; then
  # The CMP test CA answers a key update with a certificate made in
  # advance for a key made in advance: same issuer and serial as the old
  # one, a year of validity.
  openssl req -newkey rsa:2048 -nodes -keyout new.key -out new.csr \
    -subj "/C=KR/O=SignKorea/OU=TAV/CN=HongGildong" 2>/dev/null
  openssl x509 -req -in new.csr -CA ca.crt -CAkey ca.key -set_serial 0x4d2 -days 365 \
    -out new.crt 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=TAV Demo CMP" 2>/dev/null
  openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -set_serial 0x99 -days 30 -out srv.crt 2>/dev/null
  cmp_port=$((20000 + RANDOM % 20000))
  openssl cmp -port "$cmp_port" -srv_cert srv.crt -srv_key srv.key -srv_trusted ca.crt \
    -rsp_cert new.crt -rsp_extracerts ca.crt >cmp.log 2>&1 &
  pids+=($!)
  sleep 0.5
  export SKCOMDIF_CMP_SERVER="127.0.0.1:$cmp_port" SKCOMDIF_CMP_PATH="pkix/" \
    SKCOMDIF_CMP_TRUSTED="$work/ca.crt" SKCOMDIF_CMP_NEWKEY="$work/new.key"
  out=$(run_tav --password-file new.pw renew-check "$user" "$folder" --server "$server") ||
    fail "$out $(cat cmp.log)"
  [ "$(json_field renewResult <<<"$out")" = 1 ] || fail "$out"
  days=$(json_field daysLeft <<<"$out")
  [ -n "$days" ] && [ "$days" -gt 300 ] || fail "tav did not show the renewed certificate's expiry: $out"
  openssl x509 -in new.crt -outform DER -out new.der
  cmp -s "$per_user/signCert.der" new.der || fail "the local certificate was not renewed"
  rm -rf exported
  "$server_bin" export "$user" exported --sqlite tav.db >/dev/null 2>&1 || fail "export failed"
  cmp -s "exported/$folder/signCert.der" new.der || fail "the server does not hold the renewed certificate"
  openssl pkcs8 -inform DER -in "exported/$folder/signPri.key" -passin file:new.pw "${legacy[@]}" \
    -out renewed.key 2>/dev/null || fail "the renewed key does not open with the password"
  [ "$(openssl pkey -in renewed.key -pubout)" = "$(openssl pkey -in new.key -pubout)" ] ||
    fail "the server's key is not the renewed one"
  ok "result 1 RENEW_DONE: renewed through the CMP test CA (now $days days left); the server holds the new certificate and key"
else
  echo "    skipped the renewal through a CMP test CA: $cmp_reason"
  out=$(run_tav --password-file new.pw renew-check "$user" "$folder" --server "$server") && true
  ok "without a CA the check answers $(json_field renewResult <<<"$out") $(json_field renewName <<<"$out"), $(json_field daysLeft <<<"$out") days left"
fi

say "A user ID with \"\$\", which the header warns of, is refused by the server"
out=$(run_tav set-cert "$user\$x" "$folder" --server "$server") && fail "an upload for a user ID with \$ was stored: $out"
[ "$(json_field code <<<"$out")" = 1101 ] || fail "$out"
out=$(run_tav get-cert "$user\$x" --server "$server") && fail "a download for a user ID with \$ found something: $out"
[ "$(json_field code <<<"$out")" = 1103 ] || fail "$out"
ok "the upload fails with 1101 (TAV_ERR_SEND), the download with 1103 (TAV_ERR_FETCH)"

say "Removing the local folder with tav remove"
out=$(run_tav remove "$folder") || fail "$out"
[ ! -e "$per_user" ] || fail "the folder is still there"
ok "the folder is gone from the local store"

say "A Korean user ID typed in the terminal reaches the server in code page 949"
korean_user="홍길동"
# The admin command takes the ID in the terminal's encoding too, and stores
# the code page 949 bytes the client will ask for.
LC_ALL=C.UTF-8 "$server_bin" import "$korean_user" "import/$folder" --sqlite tav.db >/dev/null 2>&1 ||
  fail "the certificate could not be imported for the Korean user ID"
out=$(LC_ALL=C.UTF-8 run_tav get-cert "$korean_user" --server "$server") || fail "$out"
[ "$(json_field result <<<"$out")" = "$folder" ] || fail "$out"
grep -q "cmd=X user=\"$korean_user\"" server.log || fail "the server did not see the code page 949 bytes"
out=$(run_tav remove "$folder") || fail "$out"
ok "tav and tav-server import converted the UTF-8 argument to the same code page 949 bytes, logged as $korean_user"

say "One tav shell session: download again, then remove without naming the folder"
out=$(printf 'get-cert %s\nremove\n' "$user" | run_tav shell --server "$server") || fail "$out"
[ "$(head -n 1 <<<"$out" | json_field result)" = "$folder" ] || fail "$out"
[ "$(sed -n 2p <<<"$out" | json_field ok)" = "true" ] || fail "$out"
[ ! -e "$per_user" ] || fail "the folder of the session's download is still there"
ok "the session remembered its last download and removed it"

if [ "$tls" = 1 ]; then
  say "TLS refusals: the plain listener, and a CA the server's certificate does not chain to"
  out=$(TAV_TLS=0 run_tav get-cert "$user" --server "$plain_server") && fail "a plain download was served: $out"
  grep -q "result=refused:tls-required" server.log || fail "the plain fetch was not refused as such"
  ok "in plain the download fails ($(json_field code <<<"$out")), logged refused:tls-required"
  tls_ca other-ca "/CN=Another CA"
  out=$(TAV_TLS_CA_FILE="$work/other-ca.crt" run_tav get-cert "$user" --server "$server") &&
    fail "a server whose certificate chains to another CA was trusted: $out"
  [ "$(json_field code <<<"$out")" = 1001 ] || fail "$out"
  ok "with another CA the connection fails with 1001 and nothing is sent"
fi

say "Stopping what was started"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
ok "tav-server and the CMP test CA stopped"
grep -q "$access_code" server.log && fail "the access code appears in the server's log"
echo
echo "Every step did what it should."
