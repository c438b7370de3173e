// SPDX-License-Identifier: Apache-2.0
// Certificates and keys made on the spot with OpenSSL, so that no
// certificate file ever needs to be kept in the project.
#pragma once

#include <string>

namespace tav::tools {

struct GeneratedCertificate {
  std::string cert_der;  // a self-signed X.509 certificate
  std::string key_der;   // its private key as encrypted PKCS#8
};

// common_name goes into the subject; password protects the key.
GeneratedCertificate make_certificate(const std::string& common_name, const std::string& password = "test-pass");

// A CA that signs certificates, as a server's trusted CA file would name it.
struct GeneratedCa {
  std::string name;      // the CA's common name
  std::string cert_der;  // self-signed, basicConstraints CA:TRUE, keyUsage keyCertSign
  std::string key_der;   // unencrypted PKCS#8, for intermediate
};
GeneratedCa make_ca(const std::string& common_name);

// A user certificate signed by ca, which may itself be signed by another CA.
GeneratedCertificate sign_certificate(const GeneratedCa& ca, const std::string& common_name,
                                      const std::string& password = "test-pass");
GeneratedCa make_intermediate_ca(const GeneratedCa& parent, const std::string& common_name);

// A DER PKCS#8 EncryptedPrivateKeyInfo laid out as OpenSSL writes one (PBES2:
// PBKDF2 with HMAC-SHA256, AES-256-CBC) around encrypted_data, which is
// taken as the ciphertext. No key is made, so thousands are cheap; what it
// holds decrypts to nothing, which a server that never has the password
// cannot tell.
std::string encrypted_key_info(const std::string& encrypted_data);

// DER building blocks, for tests that need other structures: one element
// with the given tag byte around content.
std::string der_element(unsigned char tag, const std::string& content);

}  // namespace tav::tools
