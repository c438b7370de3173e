// SPDX-License-Identifier: Apache-2.0
// What the server knows of a private key: nothing but its wrapping. The key
// is encrypted under the user's password, which the server never has, so it
// cannot tell whether the key belongs to the certificate stored with it; it
// can only tell that the bytes are an encrypted key and not something a
// client would choke on (a plain key, a certificate, random bytes).
#pragma once

#include <string_view>

namespace tav::protocol {

// True when der is exactly one DER PKCS#8 EncryptedPrivateKeyInfo (RFC 5958):
//   SEQUENCE { AlgorithmIdentifier SEQUENCE { OBJECT IDENTIFIER, parameters
//   ANY OPTIONAL }, encryptedData OCTET STRING (not empty) }
// with nothing after it. Any algorithm passes, known to OpenSSL or not
// (PBES2, the NPKI SEED scheme 1.2.410.200004.1.15, ...).
bool is_encrypted_private_key_info(std::string_view der);

}  // namespace tav::protocol
