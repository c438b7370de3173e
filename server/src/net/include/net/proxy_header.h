// SPDX-License-Identifier: Apache-2.0
// The binary PROXY protocol header (version 2) that a TCP balancer such as
// HAProxy ("send-proxy-v2") puts in front of each connection it forwards,
// so that the server learns the client's own address.
//
// Only what this server needs is accepted: the command LOCAL (the
// balancer's own connection, a health check: the socket's address stands),
// or PROXY for TCP over IPv4 or IPv6. A PROXY header for any other family
// or transport is refused rather than served under the balancer's address,
// which would put every such client under one address's limits. The text
// header of version 1 is refused too. Extensions (TLVs) after the
// addresses are skipped unread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tav::net {

// The signature, version and command, family and transport, and length.
constexpr std::size_t kProxyFixedBytes = 16;

struct ProxyHeader {
  enum class Status {
    NeedMore,  // a valid beginning: read up to `need` bytes in all, then parse again
    Valid,
    Invalid,  // close the connection; `error` says why
  };
  Status status = Status::NeedMore;
  std::size_t need = kProxyFixedBytes;
  // With Valid: the header's whole length, extensions included; the
  // protocol's own bytes start after it.
  std::size_t length = 0;
  bool local = false;                             // LOCAL: keep the socket's address
  std::optional<asio::ip::tcp::endpoint> source;  // PROXY: the client as the balancer saw it
  std::string error;
};

// bytes: the connection's first n bytes. Needs only the fixed part and the
// address block (`need` says how much of them); extensions need not be
// there. A wrong byte is Invalid as soon as it arrives, so a client that
// speaks the protocol directly is told at once rather than when a timer
// runs out.
ProxyHeader parse_proxy_header(const std::uint8_t* bytes, std::size_t n);

}  // namespace tav::net
