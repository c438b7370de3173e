// Loading and checking access codes.
#include "auth/access_codes.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tav::auth {

std::optional<AccessCodes> AccessCodes::parse(std::string_view text, std::string& error) {
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n")
    text.remove_suffix(2);
  else if (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);

  AccessCodes out;
  std::size_t line_no = 0;
  std::size_t start = 0;
  for (;;) {
    ++line_no;
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Lines inside the file may end in CRLF as well as the last one.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool ok = line.size() == kAccessCodeLength;
    for (char c : line) ok = ok && c >= 0x20 && c <= 0x7E;
    if (!ok) {
      error = "access code on line " + std::to_string(line_no) + " is not exactly 9 printable ASCII characters";
      return std::nullopt;
    }
    out.codes_.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

AccessCodes::~AccessCodes() {
  for (std::string& c : codes_) OPENSSL_cleanse(c.data(), c.size());
}

bool AccessCodes::matches(std::string_view candidate) const {
  // The candidate is copied into a buffer of the code's length so that the
  // comparison touches the same bytes whatever the candidate's length.
  unsigned char probe[kAccessCodeLength] = {};
  for (std::size_t i = 0; i < kAccessCodeLength && i < candidate.size(); ++i)
    probe[i] = static_cast<unsigned char>(candidate[i]);
  const unsigned length_ok = candidate.size() == kAccessCodeLength ? 1u : 0u;
  unsigned any = 0;
  for (const std::string& code : codes_)
    any |= static_cast<unsigned>(CRYPTO_memcmp(probe, code.data(), kAccessCodeLength) == 0);
  OPENSSL_cleanse(probe, sizeof probe);
  return (any & length_ok) != 0;
}

std::optional<AccessCodes> load_access_codes(const std::string& file_path, std::string& error) {
  std::string text;
  if (file_path.empty()) {
    const char* env = std::getenv("TAV_ACCESS_CODE");
    if (!env) {
      error = "no access code: set TAV_ACCESS_CODE or pass --access-code-file";
      return std::nullopt;
    }
    text = env;
  } else {
    std::ifstream in(file_path, std::ios::binary);
    if (!in) {
      error = "cannot read access code file " + file_path;
      return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  auto codes = AccessCodes::parse(text, error);
  OPENSSL_cleanse(text.data(), text.size());
  return codes;
}

}  // namespace tav::auth
