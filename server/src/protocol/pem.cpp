// Base64 and PEM reading and writing.
#include "protocol/pem.h"

#include <array>
#include <cstdint>

namespace tav::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::array<int, 256> make_decode_table() {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  static const std::array<int, 256> table = make_decode_table();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int have = 0;     // characters in the current quantum, padding included
  int padding = 0;  // '=' seen so far; only the last quantum may hold them
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      // "x===" is never valid; "xx==" and "xxx=" are.
      if (have < 2) return std::nullopt;
      ++padding;
      quantum <<= 6;
      ++have;
    } else {
      if (padding > 0) return std::nullopt;  // data after padding
      const int v = table[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out.push_back(static_cast<char>((quantum >> 16) & 0xFF));
      if (padding < 2) out.push_back(static_cast<char>((quantum >> 8) & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(quantum & 0xFF));
      // Bits that padding discards must be zero, or two texts would decode alike.
      if ((padding == 1 && (quantum & 0xFF) != 0) || (padding == 2 && (quantum & 0xFFFF) != 0)) return std::nullopt;
      quantum = 0;
      have = 0;
      if (padding > 0) padding = 3;  // marks "finished": any later character fails
    }
  }
  if (have != 0) return std::nullopt;
  return out;
}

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

std::optional<Pem> parse_pem(std::string_view text) {
  std::string_view s = trim(text);
  if (s.substr(0, kBegin.size()) != kBegin) return std::nullopt;
  s.remove_prefix(kBegin.size());
  const std::size_t label_end = s.find(kDashes);
  if (label_end == std::string_view::npos) return std::nullopt;
  const std::string_view label = s.substr(0, label_end);
  if (label.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  s.remove_prefix(label_end + kDashes.size());

  const std::size_t end_at = s.find(kEnd);
  if (end_at == std::string_view::npos) return std::nullopt;
  const std::string_view body = s.substr(0, end_at);
  std::string_view tail = s.substr(end_at + kEnd.size());
  if (tail.substr(0, label.size()) != label) return std::nullopt;
  tail.remove_prefix(label.size());
  if (tail != kDashes) return std::nullopt;  // s was trimmed, so nothing may follow

  std::optional<std::string> der = decode_base64(body);
  if (!der || der->empty()) return std::nullopt;
  return Pem{std::string(label), std::move(*der)};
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
