// SPDX-License-Identifier: Apache-2.0
// What the server needs to know about an X.509 certificate: that it is one,
// and a few fields for the admin listings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::protocol {

// True when der is exactly one DER-encoded X.509 certificate, no trailing bytes.
bool is_x509_certificate(std::string_view der);

struct CertificateSummary {
  std::string subject;    // one-line RFC 2253 form, UTF-8
  std::string not_after;  // ISO 8601 UTC, 2027-12-31T23:59:59Z
};

std::optional<CertificateSummary> summarize_certificate(std::string_view der);

}  // namespace tav::protocol
