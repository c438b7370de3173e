// SPDX-License-Identifier: Apache-2.0
// Client networks in CIDR form: the allow-list the server talks to, the
// balancers whose PROXY headers it believes, and the addresses a scoped
// access code is valid from.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::auth {

class AddressRanges {
 public:
  // "127.0.0.0/8,::1/128": networks in CIDR form, comma-separated; a bare
  // address means that one host.
  static std::optional<AddressRanges> parse(std::string_view text, std::string& error);
  static AddressRanges loopback();

  // IPv4 clients reaching an IPv6 socket arrive as ::ffff:a.b.c.d and are
  // matched against the IPv4 networks.
  bool allows(const asio::ip::address& address) const;

  // The same networks in the same order.
  friend bool operator==(const AddressRanges& a, const AddressRanges& b) {
    if (a.networks_.size() != b.networks_.size()) return false;
    for (std::size_t i = 0; i < a.networks_.size(); ++i)
      if (a.networks_[i].prefix != b.networks_[i].prefix || a.networks_[i].bits != b.networks_[i].bits) return false;
    return true;
  }

 private:
  struct Network {
    std::vector<unsigned char> prefix;  // 4 or 16 bytes
    unsigned bits = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace tav::auth
