// SPDX-License-Identifier: Apache-2.0
// The client networks the server talks to. The protocol carries no per-user
// credential, so who may connect at all is decided here, by address.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::net {

class AllowList {
 public:
  // "127.0.0.0/8,::1/128": networks in CIDR form, comma-separated; a bare
  // address means that one host.
  static std::optional<AllowList> parse(std::string_view text, std::string& error);
  static AllowList loopback();

  // IPv4 clients reaching an IPv6 socket arrive as ::ffff:a.b.c.d and are
  // matched against the IPv4 networks.
  bool allows(const asio::ip::address& address) const;

 private:
  struct Network {
    std::vector<unsigned char> prefix;  // 4 or 16 bytes
    unsigned bits = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace tav::net
