# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # made_parent is read, server_bin and prefix set, by the caller
# Sourced by chain-wine.sh and kit-wine.sh: what a Windows program under
# Wine needs to meet the real tav-server on loopback.  The caller sets
# server_bin and prefix, and works in its own directory.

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

# start_server USER FOLDER: imports import/FOLDER for USER into tav.db and
# serves it on 127.0.0.1 under a fresh access code (exported as
# TAV_ACCESS_CODE and kept in code); sets server_pid and port.
start_server() {
  code=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 9)
  export TAV_ACCESS_CODE=$code
  "$server_bin" import "$1" "import/$2" --sqlite tav.db --create >/dev/null 2>&1 || fail "import"
  "$server_bin" serve --listen 127.0.0.1:0 --port-file port --sqlite tav.db 2>server.log &
  server_pid=$!
  # Polled, not slept: a loaded machine may take seconds to start it.
  for _ in $(seq 600); do [ -s port ] && break; sleep 0.05; done
  [ -s port ] || fail "the server did not start: $(cat server.log)"
  port=$(cat port)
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
