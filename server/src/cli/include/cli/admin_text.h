// SPDX-License-Identifier: Apache-2.0
// How the admin subcommands show what a store holds: user IDs and folder
// names in the terminal's encoding or UTF-8, times, hex and JSON strings,
// a certificate's subject and expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/certificate.h"

namespace tav::cli {

// User IDs and folder names as the terminal shows them, and in UTF-8.
std::string shown(const std::string& cp949);
std::string shown_utf8(const std::string& cp949);

// Versions stored before peers were kept have none.
std::string shown_peer(const std::string& peer);

// ISO 8601, UTC, to the second.
std::string format_time(std::int64_t micros);

std::string hex(const std::string& bytes);

// A JSON string of UTF-8 text; a byte that is not part of a valid UTF-8
// sequence becomes U+FFFD, so the output always parses.
std::string json_string(const std::string& text);

std::optional<protocol::CertificateSummary> summary_of(const std::string& cert_pem);
// "subject<TAB>not after TIME", or a note that the certificate is unreadable.
std::string describe_certificate(const std::string& cert_pem);

}  // namespace tav::cli
