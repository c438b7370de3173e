// SPDX-License-Identifier: Apache-2.0
// A small strict DER reader, enough for one structure.
#include "protocol/private_key.h"

#include <cstdint>
#include <optional>

namespace tav::protocol {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kOctetString = 0x04;

struct Element {
  unsigned char first_tag_byte = 0;
  std::string_view content;
};

// One element at the front of in, which then holds what follows it. DER
// only: definite lengths in the fewest octets.
std::optional<Element> read(std::string_view& in) {
  std::size_t at = 0;
  if (in.size() < 2) return std::nullopt;
  Element e;
  e.first_tag_byte = static_cast<unsigned char>(in[at++]);
  if ((e.first_tag_byte & 0x1F) == 0x1F) {
    // High tag numbers: base 128, no leading zero digit.
    if (at >= in.size() || static_cast<unsigned char>(in[at]) == 0x80) return std::nullopt;
    while (at < in.size() && (static_cast<unsigned char>(in[at]) & 0x80)) ++at;
    if (at >= in.size()) return std::nullopt;
    ++at;
  }
  if (at >= in.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(in[at++]);
  std::uint64_t length = first;
  if (first == 0x80 || first == 0xFF) return std::nullopt;  // indefinite (BER) or reserved
  if (first > 0x80) {
    const unsigned n = first & 0x7F;
    if (n > 4 || at + n > in.size()) return std::nullopt;
    if (static_cast<unsigned char>(in[at]) == 0) return std::nullopt;  // a leading zero octet
    length = 0;
    for (unsigned i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(in[at++]);
    if (length < 0x80) return std::nullopt;  // fits the short form
  }
  if (length > in.size() - at) return std::nullopt;
  e.content = in.substr(at, static_cast<std::size_t>(length));
  in.remove_prefix(at + static_cast<std::size_t>(length));
  return e;
}

// Subidentifiers in base 128, none with a leading zero digit, the last one
// complete.
bool is_object_identifier(std::string_view content) {
  if (content.empty()) return false;
  bool start = true;
  for (char ch : content) {
    const auto c = static_cast<unsigned char>(ch);
    if (start && c == 0x80) return false;
    start = (c & 0x80) == 0;
  }
  return start;
}

}  // namespace

bool is_encrypted_private_key_info(std::string_view der) {
  std::string_view in = der;
  const auto outer = read(in);
  if (!outer || outer->first_tag_byte != kSequence || !in.empty()) return false;

  std::string_view fields = outer->content;
  const auto algorithm = read(fields);
  if (!algorithm || algorithm->first_tag_byte != kSequence) return false;
  std::string_view alg = algorithm->content;
  const auto oid = read(alg);
  if (!oid || oid->first_tag_byte != kOid || !is_object_identifier(oid->content)) return false;
  if (!alg.empty() && (!read(alg) || !alg.empty())) return false;  // at most one parameters element

  const auto data = read(fields);
  if (!data || data->first_tag_byte != kOctetString || data->content.empty()) return false;
  return fields.empty();
}

}  // namespace tav::protocol
