// SPDX-License-Identifier: Apache-2.0
// Parsing and matching client networks.
#include "auth/address_ranges.h"

#include <charconv>

namespace tav::auth {
namespace {

std::vector<unsigned char> address_bytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = v6.to_bytes();
  return {b.begin(), b.end()};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<AddressRanges> AddressRanges::parse(std::string_view text, std::string& error) {
  AddressRanges out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t slash = item.find('/');
    asio::error_code ec;
    const auto addr = asio::ip::make_address(std::string(item.substr(0, slash)), ec);
    if (ec) {
      error = "not an address: " + std::string(item);
      return std::nullopt;
    }
    Network n;
    n.prefix = address_bytes(addr);
    n.bits = static_cast<unsigned>(n.prefix.size() * 8);
    if (slash != std::string_view::npos) {
      const std::string_view len = item.substr(slash + 1);
      unsigned bits = 0;
      const auto [end, ec2] = std::from_chars(len.data(), len.data() + len.size(), bits);
      if (ec2 != std::errc() || end != len.data() + len.size() || len.empty() || bits > n.bits) {
        error = "bad prefix length in " + std::string(item);
        return std::nullopt;
      }
      n.bits = bits;
    }
    out.networks_.push_back(std::move(n));
  }
  if (out.networks_.empty()) {
    error = "no networks";
    return std::nullopt;
  }
  return out;
}

AddressRanges AddressRanges::loopback() {
  std::string error;
  return *parse("127.0.0.0/8,::1/128", error);
}

bool AddressRanges::allows(const asio::ip::address& address) const {
  const std::vector<unsigned char> bytes = address_bytes(address);
  for (const Network& n : networks_) {
    if (n.prefix.size() != bytes.size()) continue;
    bool match = true;
    unsigned bits = n.bits;
    for (std::size_t i = 0; i < bytes.size() && bits > 0 && match; ++i) {
      const unsigned take = bits >= 8 ? 8 : bits;
      const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
      match = (bytes[i] & mask) == (n.prefix[i] & mask);
      bits -= take;
    }
    if (match) return true;
  }
  return false;
}

}  // namespace tav::auth
