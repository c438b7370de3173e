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

}  // namespace tav::tools
