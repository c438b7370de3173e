# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # made_parent is read, server_bin and prefix set, by the caller
# Sourced by chain-wine.sh, chain-wine-tls.sh and kit-wine.sh: what a
# Windows program under Wine needs to meet the real tav-server on loopback.
# The caller sets server_bin and prefix, and works in its own directory.

step=0
say() { step=$((step + 1)); printf '%2d. %s\n' "$step" "$*"; }
fail() { printf '    FAILED: %s\n' "$*"; exit 1; }

# user_folder FOLDER CN SERIAL DAYS PASSWORD: import/FOLDER holding a
# certificate for CN from a CA of its own (valid DAYS days) and its key
# under PASSWORD, as the authority's software would write them.
user_folder() {
  local folder=$1 cn=$2 serial=$3 days=$4 password=$5
  export OPENSSL_CONF=/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=$cn CA" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr -subj "/CN=$cn" 2>/dev/null
  openssl x509 -req -in user.csr -CA ca.crt -CAkey ca.key -set_serial "$serial" -days "$days" -out user.crt 2>/dev/null
  mkdir -p "import/$folder"
  openssl x509 -in user.crt -outform DER -out "import/$folder/signCert.der"
  openssl pkcs8 -topk8 -v2 aes-256-cbc -in user.key -outform DER -out "import/$folder/signPri.key" \
    -passout "pass:$password"
}

# start_server USER FOLDER [SERVE_OPTION...]: imports import/FOLDER for
# USER into tav.db (when there is none yet) and serves it on 127.0.0.1
# with the options given, under an access code made on the first start
# (exported as TAV_ACCESS_CODE and kept in code); the server's log goes on
# server.log.  Sets server_pid, port and, with --listen-tls, tls_port.
start_server() {
  local user=$1 folder=$2
  shift 2
  [ -n "${code:-}" ] || code=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 9)
  export TAV_ACCESS_CODE=$code
  [ -e tav.db ] || "$server_bin" import "$user" "import/$folder" --sqlite tav.db --create >/dev/null 2>&1 ||
    fail "import"
  rm -f port
  "$server_bin" serve --listen 127.0.0.1:0 --port-file port --sqlite tav.db "$@" 2>>server.log &
  server_pid=$!
  # Polled, not slept: a loaded machine may take seconds to start it.
  for _ in $(seq 600); do [ -s port ] && break; sleep 0.05; done
  [ -s port ] || fail "the server did not start: $(cat server.log)"
  port=$(sed -n 1p port)
  tls_port=$(sed -n 2p port)
}

# stop_server: stops the server start_server started.
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}

# store_parents: the per-user NPKI folders the authority's software would
# have made on the workstation (made_parent=1 when made here, for the
# caller's cleanup to remove); sets store_parent.
store_parent="$prefix/drive_c/users/$(id -un)/AppData/LocalLow/NPKI"
made_parent=0
store_parents() {
  if [ ! -d "$store_parent" ]; then
    mkdir -p "$store_parent/SignKorea"
    made_parent=1
  fi
}
