// SPDX-License-Identifier: Apache-2.0
// How the admin subcommands show what a store holds.
#include "cli/admin_text.h"

#include <cstdio>
#include <ctime>

#include "common/cp949.h"
#include "log/request_log.h"
#include "protocol/pem.h"

namespace tav::cli {

std::string format_time(std::int64_t micros) {
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string shown(const std::string& cp949) { return common::cp949_to_text(cp949, common::terminal_charset()); }
std::string shown_utf8(const std::string& cp949) { return common::cp949_to_text(cp949, "UTF-8"); }

std::string shown_peer(const std::string& peer) { return peer.empty() ? "-" : log::escape_bytes(peer, 64); }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool valid = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && n == 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
    }
    if (valid && n == 4) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (valid) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

std::optional<protocol::CertificateSummary> summary_of(const std::string& cert_pem) {
  const auto pem = protocol::parse_pem(cert_pem);
  return pem ? protocol::summarize_certificate(pem->der) : std::nullopt;
}

std::string describe_certificate(const std::string& cert_pem) {
  const auto summary = summary_of(cert_pem);
  if (!summary) return "(unreadable certificate)";
  return summary->subject + "\tnot after " + summary->not_after;
}

}  // namespace tav::cli
