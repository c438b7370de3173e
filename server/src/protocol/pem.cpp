// SPDX-License-Identifier: Apache-2.0
// Base64 and PEM reading and writing.
#include "protocol/pem.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tav::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// What each byte is to the decoder: a digit's value, or one of these.
constexpr unsigned char kSpace = 0x40;
constexpr unsigned char kPad = 0x80;
constexpr unsigned char kInvalid = 0xFF;

constexpr std::array<unsigned char, 256> make_decode_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  for (char c : {' ', '\t', '\r', '\n', '\f', '\v'}) t[static_cast<unsigned char>(c)] = kSpace;
  t['='] = kPad;
  return t;
}
constexpr std::array<unsigned char, 256> kDecode = make_decode_table();

// A digit's value already in its place among the 24 bits of a quantum
// (shift 18, 12, 6, 0); anything else sets bits above them.
constexpr std::array<std::uint32_t, 256> make_shifted_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i)
    t[i] = kDecode[i] < 64 ? std::uint32_t{kDecode[i]} << shift : std::uint32_t{0xFF000000};
  return t;
}
constexpr std::array<std::uint32_t, 256> kDecode18 = make_shifted_table(18);
constexpr std::array<std::uint32_t, 256> kDecode12 = make_shifted_table(12);
constexpr std::array<std::uint32_t, 256> kDecode6 = make_shifted_table(6);
constexpr std::array<std::uint32_t, 256> kDecode0 = make_shifted_table(0);

// The three bytes of a decoded quantum at o, in one store where the byte
// order allows; o[3] is written too, for the next quantum to overwrite.
inline void put_quantum(unsigned char* o, std::uint32_t q) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::uint32_t bytes = __builtin_bswap32(q << 8);
  std::memcpy(o, &bytes, sizeof bytes);
#else
  o[0] = static_cast<unsigned char>(q >> 16);
  o[1] = static_cast<unsigned char>(q >> 8);
  o[2] = static_cast<unsigned char>(q);
  o[3] = 0;
#endif
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

// Where p is at whitespace: steps over it, or, with Lines, over one line
// end (LF or CRLF) that ends a line which is not empty, and fails on any
// other whitespace.
template <bool Lines>
inline bool skip_space(const unsigned char*& p, const unsigned char* begin, const unsigned char* end) {
  if (!Lines) {
    ++p;
    return true;
  }
  if (p == begin || p[-1] == '\n') return false;  // an empty line
  if (*p == '\r' && end - p >= 2 && p[1] == '\n') {
    p += 2;
    return true;
  }
  if (*p != '\n') return false;
  ++p;
  return true;
}

template <bool Lines>
std::optional<std::string> decode(std::string_view text) {
  // Whole quanta of four digits go through two at a time with one test of
  // all eight table entries together; whitespace between quanta is stepped
  // over, and only a quantum with whitespace or padding inside it (lines
  // of a length not a multiple of four, the last quantum) takes the careful
  // path, one character at a time. With Lines the whitespace must be line
  // ends, each after a line that is not empty, which costs nothing on the
  // quanta between them.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const begin = p;
  const auto* const end = p + text.size();
  // Every 4 characters make at most 3 bytes; put_quantum writes one more.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (;;) {
    while (end - p >= 8) {
      const std::uint32_t q = kDecode18[p[0]] | kDecode12[p[1]] | kDecode6[p[2]] | kDecode0[p[3]];
      const std::uint32_t r = kDecode18[p[4]] | kDecode12[p[5]] | kDecode6[p[6]] | kDecode0[p[7]];
      if ((q | r) > 0xFFFFFF) break;
      put_quantum(o, q);
      put_quantum(o + 3, r);
      o += 6;
      p += 8;
    }
    // Line ends between quanta, where PEM's lines of 64 or 76 put them.
    if (p != end && kDecode[*p] == kSpace) {
      if (!skip_space<Lines>(p, begin, end)) return std::nullopt;
      continue;
    }
    if (end - p >= 4) {
      const std::uint32_t q = kDecode18[p[0]] | kDecode12[p[1]] | kDecode6[p[2]] | kDecode0[p[3]];
      if (q <= 0xFFFFFF) {
        put_quantum(o, q);
        o += 3;
        p += 4;
        continue;
      }
    }
    std::uint32_t q = 0;
    int have = 0;     // characters in this quantum, padding included
    int padding = 0;  // '=' among them
    while (have < 4) {
      if (p == end) {
        if (have != 0) return std::nullopt;  // not a whole number of quanta
        out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
        return out;
      }
      const unsigned v = kDecode[*p];
      if (v == kSpace) {
        if (!skip_space<Lines>(p, begin, end)) return std::nullopt;
        continue;
      }
      ++p;
      if (v == kPad) {
        if (have < 2) return std::nullopt;  // "x===" is never valid; "xx==" and "xxx=" are
        ++padding;
      } else if (v > 63 || padding > 0) {
        return std::nullopt;  // not base64, or data after padding
      }
      q = (q << 6) | (v & 63);
      ++have;
    }
    *o++ = static_cast<unsigned char>(q >> 16);
    if (padding < 2) *o++ = static_cast<unsigned char>(q >> 8);
    if (padding < 1) *o++ = static_cast<unsigned char>(q);
    if (padding > 0) {
      // Bits that padding discards must be zero, or two texts would decode alike.
      if ((padding == 1 && (q & 0xFF) != 0) || (padding == 2 && (q & 0xFFFF) != 0)) return std::nullopt;
      // Padding ends the text: only whitespace may follow it.
      while (p != end)
        if (kDecode[*p] != kSpace || !skip_space<Lines>(p, begin, end)) return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) { return decode<false>(text); }

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t q = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[(q >> 18) & 63]);
    out.push_back(kAlphabet[(q >> 12) & 63]);
    out.push_back(kAlphabet[(q >> 6) & 63]);
    out.push_back(kAlphabet[q & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t q = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) q |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(q >> 18) & 63]);
    out.push_back(kAlphabet[(q >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(q >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

// The label and the base64 body of a PEM block, or nothing when text is
// not one block.
bool split_pem(std::string_view text, std::string_view& label, std::string_view& body) {
  std::string_view s = trim(text);
  if (s.substr(0, kBegin.size()) != kBegin) return false;
  s.remove_prefix(kBegin.size());
  const std::size_t label_end = s.find(kDashes);
  if (label_end == std::string_view::npos) return false;
  label = s.substr(0, label_end);
  if (label.find_first_of("\r\n") != std::string_view::npos) return false;
  s.remove_prefix(label_end + kDashes.size());

  const std::size_t end_at = s.find(kEnd);
  if (end_at == std::string_view::npos) return false;
  body = s.substr(0, end_at);
  std::string_view tail = s.substr(end_at + kEnd.size());
  if (tail.substr(0, label.size()) != label) return false;
  tail.remove_prefix(label.size());
  return tail == kDashes;  // s was trimmed, so nothing may follow
}

}  // namespace

std::optional<Pem> parse_pem(std::string_view text) {
  std::string_view label, body;
  if (!split_pem(text, label, body)) return std::nullopt;
  std::optional<std::string> der = decode_base64(body);
  if (!der || der->empty()) return std::nullopt;
  return Pem{std::string(label), std::move(*der)};
}

std::optional<std::string> parse_pem_der(std::string_view text) {
  std::string_view label, body;
  if (!split_pem(text, label, body)) return std::nullopt;
  std::optional<std::string> der = decode_base64(body);
  if (!der || der->empty()) return std::nullopt;
  return der;
}

namespace {

bool take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool take_line_end(std::string_view& s) { return take(s, "\n") || take(s, "\r\n"); }

}  // namespace

std::optional<std::string> parse_toolkit_pem(std::string_view text, std::string_view label) {
  // OpenSSL looks for the BEGIN line at the start of a line and skips every
  // line before it; only whitespace may be there.
  std::size_t lead = 0;
  while (lead < text.size() && is_space(text[lead])) ++lead;
  if (lead > 0 && text[lead - 1] != '\n') return std::nullopt;
  std::string_view s = text.substr(lead);
  if (!take(s, kBegin) || !take(s, label) || !take(s, kDashes) || !take_line_end(s)) return std::nullopt;
  // The body: whole lines of base64 up to the END line, which begins a
  // line. A line with anything else would be a header to OpenSSL, and an
  // empty one ends the headers there; the decoder refuses both.
  const std::size_t end_at = s.find(kEnd);
  if (end_at == std::string_view::npos || end_at == 0 || s[end_at - 1] != '\n') return std::nullopt;
  std::optional<std::string> der = decode<true>(s.substr(0, end_at));
  if (!der || der->empty()) return std::nullopt;
  s.remove_prefix(end_at + kEnd.size());
  if (!take(s, label) || !take(s, kDashes)) return std::nullopt;
  for (char c : s)
    if (!is_space(c)) return std::nullopt;
  return der;
}

std::string encode_pem(std::string_view label, std::string_view der) {
  const std::string b64 = encode_base64(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).push_back('\n');
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace tav::protocol
