// SPDX-License-Identifier: Apache-2.0
// Code page 949 texts with escapes, over the tree's code page converter.
#include "common/cp949.h"

#include <map>
#include <memory>
#include <utility>

#include "codepage/converter.h"

namespace tav::common {
namespace {

using codepage::Converter;

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_escape(std::string_view text, std::size_t at) {
  return at + 4 <= text.size() && text[at] == '\\' && text[at + 1] == 'x' && hex_value(text[at + 2]) >= 0 &&
         hex_value(text[at + 3]) >= 0;
}

bool all_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void escape(unsigned char c, std::string& out) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool shown_as_is(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\' && c != '"'; }

// One descriptor per thread and direction, kept: the log converts a name on
// every request, and opening a descriptor takes glibc's converter lock.
Converter& cached(const std::string& charset, bool to_cp949) {
  thread_local std::map<std::pair<std::string, bool>, std::unique_ptr<Converter>> open;
  auto& slot = open[{charset, to_cp949}];
  if (!slot)
    slot = to_cp949 ? std::make_unique<Converter>("CP949", charset.c_str())
                    : std::make_unique<Converter>(charset.c_str(), "CP949");
  return *slot;
}

}  // namespace

std::string terminal_charset() { return codepage::TerminalCharset(); }

std::optional<std::string> cp949_from_text(std::string_view text, const std::string& charset) {
  std::string out;
  Converter* to_cp949 = nullptr;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_escape(text, i)) {
      out.push_back(static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3])));
      i += 4;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && !is_escape(text, end)) ++end;
    const std::string_view run = text.substr(i, end - i);
    i = end;
    // Every character set a terminal uses agrees with ASCII, and so does
    // code page 949.
    if (all_ascii(run)) {
      out.append(run);
      continue;
    }
    if (!to_cp949) to_cp949 = &cached(charset, true);
    if (!to_cp949->ok() || !to_cp949->Convert(run, &out)) return std::nullopt;
  }
  return out;
}

std::string cp949_to_text(std::string_view bytes, const std::string& charset, std::size_t max_bytes) {
  const bool cut = bytes.size() > max_bytes;
  if (cut) bytes = bytes.substr(0, max_bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  Converter* from_cp949 = nullptr;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (!shown_as_is(c)) {
        escape(c, out);
        ++i;
        continue;
      }
      // Plain ASCII goes over in runs: the log converts a user ID and a
      // folder on every request, and most are ASCII throughout.
      std::size_t end = i + 1;
      while (end < bytes.size() && shown_as_is(static_cast<unsigned char>(bytes[end]))) ++end;
      out.append(bytes.data() + i, end - i);
      i = end;
      continue;
    }
    // A lead byte and the one after it make one character, or none: then
    // only the lead byte is escaped, and the next byte is looked at on its
    // own (it may be ASCII).
    if (i + 1 < bytes.size()) {
      if (!from_cp949) from_cp949 = &cached(charset, false);
      std::string one;
      if (from_cp949->ok() && from_cp949->Convert(bytes.substr(i, 2), &one)) {
        out += one;
        i += 2;
        continue;
      }
    }
    escape(c, out);
    ++i;
  }
  if (cut) out += "...";
  return out;
}

std::optional<std::size_t> cp949_characters(std::string_view bytes) {
  if (all_ascii(bytes)) return bytes.size();
  // Every code page 949 character is in the Basic Multilingual Plane, so it
  // is one UTF-16 unit.
  thread_local Converter to_utf16("UTF-16LE", "CP949");
  std::string units;
  if (!to_utf16.ok() || !to_utf16.Convert(bytes, &units)) return std::nullopt;
  return units.size() / 2;
}

}  // namespace tav::common
