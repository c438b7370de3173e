// The access codes that REQ_HELLO is checked against.
//
// Codes come from the environment (TAV_ACCESS_CODE) or from a file with one
// code per line, so a new code can be rolled out while the old one still
// works. None is built in and none is ever printed: error messages name the
// line, never its content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::auth {

constexpr std::size_t kAccessCodeLength = 9;

class AccessCodes {
 public:
  // text: the file's or the variable's content. One trailing line end (LF or
  // CRLF) is stripped; every line must then be exactly 9 printable ASCII
  // characters. On failure returns nothing and says why in error.
  static std::optional<AccessCodes> parse(std::string_view text, std::string& error);

  AccessCodes(const AccessCodes&) = default;
  AccessCodes(AccessCodes&&) = default;
  AccessCodes& operator=(const AccessCodes&) = default;
  AccessCodes& operator=(AccessCodes&&) = default;
  ~AccessCodes();

  // Constant time in the candidate's content: every code is compared in full,
  // and a wrong length costs the same as a wrong character.
  bool matches(std::string_view candidate) const;

  std::size_t size() const { return codes_.size(); }

  // The code a client of this server presents: the first line, which is the
  // one in use while a successor below it is rolled out.
  const std::string& first() const { return codes_.front(); }

 private:
  AccessCodes() = default;
  std::vector<std::string> codes_;
};

// file_path empty: read TAV_ACCESS_CODE from the environment.
std::optional<AccessCodes> load_access_codes(const std::string& file_path, std::string& error);

}  // namespace tav::auth
