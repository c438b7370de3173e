# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by chain.sh and chain-wine-tls.sh: the TLS certificates a chain
# makes at run time with OpenSSL, in the caller's directory (with
# OPENSSL_CONF=/dev/null, so the machine's openssl.cnf plays no part).

# tls_ca NAME SUBJECT: a CA of its own, NAME.crt and NAME.key.
tls_ca() {
  OPENSSL_CONF=/dev/null openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" \
    -days 30 -subj "$2" 2>/dev/null
}

# tls_certificate NAME SUBJECT CA SERIAL [EXTENSION...]: NAME.crt and
# NAME.key issued by CA (CA.crt and CA.key) for 30 days, carrying the
# extension lines given, such as subjectAltName=IP:127.0.0.1.
tls_certificate() {
  local name=$1 subject=$2 ca=$3 serial=$4
  shift 4
  printf '%s\n' "$@" > "$name.ext"
  OPENSSL_CONF=/dev/null openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "$subject" 2>/dev/null
  OPENSSL_CONF=/dev/null openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" \
    -set_serial "$serial" -days 30 -extfile "$name.ext" -out "$name.crt" 2>/dev/null
}
