// SPDX-License-Identifier: Apache-2.0
// Parsing the PROXY protocol's binary header.
#include "net/proxy_header.h"

#include <algorithm>
#include <array>

namespace tav::net {
namespace {

// Judges the first bytes of a connection without keeping state: each call parses again from byte
// 0, and on NeedMore the caller returns with more bytes. Checks follow the order of the bytes,
// from signature through version, command and family to the addresses, so a refusal comes as early
// as possible. need never exceeds 52, the size of the caller's buffer.
constexpr std::array<std::uint8_t, 12> kSignature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion2 = 0x2;
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kTransportStream = 0x1;

ProxyHeader invalid(std::string why) {
  ProxyHeader h;
  h.status = ProxyHeader::Status::Invalid;
  h.need = 0;
  h.error = std::move(why);
  return h;
}

// Network byte order, high byte first: 0x01 0xBB gives 443.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

ProxyHeader parse_proxy_header(const std::uint8_t* bytes, std::size_t n) {
  // Compares only what has arrived; with n = 0 nothing differs and the result is NeedMore.
  const std::size_t sig = std::min(n, kSignature.size());
  if (!std::equal(bytes, bytes + sig, kSignature.begin())) {
    // Say so when it is the older text form, which a balancer may be
    // configured to send by mistake ("send-proxy" for "send-proxy-v2").
    static constexpr char kText[] = "PROXY";
    // A lone "P" already gets the version 1 message, since it cannot begin the signature.
    const std::size_t text = std::min<std::size_t>(n, 5);
    if (std::equal(bytes, bytes + text, reinterpret_cast<const std::uint8_t*>(kText)))
      return invalid("a version 1 (text) header; version 2 is required");
    return invalid("no PROXY protocol signature");
  }
  ProxyHeader h;
  if (n < kProxyFixedBytes) return h;  // NeedMore, need = 16

  // Two fields share each byte, high half first: 0x21 is version 2 with command 1.
  const std::uint8_t version = bytes[12] >> 4;
  const std::uint8_t command = bytes[12] & 0x0F;
  const std::uint8_t family = bytes[13] >> 4;
  const std::uint8_t transport = bytes[13] & 0x0F;
  const std::size_t rest = be16(bytes + 14);
  if (version != kVersion2) return invalid("version " + std::to_string(version) + ", not 2");
  if (command != kCommandLocal && command != kCommandProxy)
    return invalid("unknown command " + std::to_string(command));

  h.length = kProxyFixedBytes + rest;
  if (command == kCommandLocal) {
    // The family and whatever follows are to be ignored, but skipped all
    // the same: the length counts them.
    h.status = ProxyHeader::Status::Valid;
    // Valid without waiting for the rest, which the caller skips using length.
    h.need = kProxyFixedBytes;
    h.local = true;
    return h;
  }
  if ((family != kFamilyInet && family != kFamilyInet6) || transport != kTransportStream)
    return invalid("family " + std::to_string(family) + " transport " + std::to_string(transport) +
                   ", not TCP over IPv4 or IPv6");
  // Two addresses and two ports: 4+4+2+2 or 16+16+2+2.
  const std::size_t address_bytes = family == kFamilyInet ? 12 : 36;
  // Without this check need could pass length, and the caller's length - have_ would wrap around.
  if (rest < address_bytes) return invalid("length " + std::to_string(rest) + " shorter than the addresses");
  h.need = kProxyFixedBytes + address_bytes;
  if (n < h.need) return h;  // NeedMore

  const std::uint8_t* a = bytes + kProxyFixedBytes;
  if (family == kFamilyInet) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a, a + 4, b.begin());
    // The source port follows both addresses, hence offset 8 here and 32 for IPv6; the destination
    // is not used.
    h.source.emplace(asio::ip::address_v4(b), be16(a + 8));
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy(a, a + 16, b.begin());
    h.source.emplace(asio::ip::address_v6(b), be16(a + 32));
  }
  h.status = ProxyHeader::Status::Valid;
  return h;
}

}  // namespace tav::net
