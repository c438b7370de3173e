// SPDX-License-Identifier: Apache-2.0
// The PROXY protocol header a balancer sends before the client's bytes.
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tav::net {
namespace {

using Status = ProxyHeader::Status;

// The length is given because the fifth byte is zero: a string built from the bare literal would
// end after four bytes.
const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// Declares length without comparing it with body, so a case can promise more bytes than it
// carries: length 25 with kV4Addresses yields 28 bytes, 16 fixed and 12 of addresses, that
// announce a header of 41.
std::string header(unsigned char ver_cmd, unsigned char family, std::size_t length, const std::string& body) {
  std::string h = kSig;
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(family);
  // High byte first, as the protocol sends it: 216 becomes 00 D8.
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length & 0xFF);
  return h + body;
}

// 192.0.2.10:51234 -> 198.51.100.1:7001
const std::string kV4Addresses("\xC0\x00\x02\x0A\xC6\x33\x64\x01\xC8\x22\x1B\x59", 12);
// [2001:db8::7]:443 -> [2001:db8::1]:7001
const std::string kV6Addresses = std::string("\x20\x01\x0D\xB8", 4) + std::string(11, '\0') + "\x07" +
                                 std::string("\x20\x01\x0D\xB8", 4) + std::string(11, '\0') + "\x01" +
                                 std::string("\x01\xBB\x1B\x59", 4);
// A NOOP extension of four bytes and a unique-ID one of three.
const std::string kTlvs(
    "\x04\x00\x04wxyz\x05\x00\x03"
    "abc",
    13);

ProxyHeader parse(const std::string& bytes) {
  return parse_proxy_header(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(ProxyHeaderTest, HeadersAreTakenOrRefusedByTheirBytes) {
  const struct {
    const char* name;
    std::string bytes;
    Status status;
    // The 16 fixed bytes plus the declared length, whatever has arrived: 16 + 12 = 28 for IPv4, 16
    // + 36 = 52 for IPv6, 16 + 25 = 41 with extensions. The extensions_not_yet_read row holds 28
    // bytes and is Valid too, so the addresses are enough to settle the status.
    std::size_t length;  // with Valid
    const char* source;  // with a PROXY command; "" for LOCAL
    const char* error;   // a part of the reason, with Invalid
  } cases[] = {
      {"tcp4", header(0x21, 0x11, 12, kV4Addresses), Status::Valid, 28, "192.0.2.10:51234", ""},
      {"tcp6", header(0x21, 0x21, 36, kV6Addresses), Status::Valid, 52, "[2001:db8::7]:443", ""},
      {"tcp4_with_extensions", header(0x21, 0x11, 12 + 13, kV4Addresses + kTlvs), Status::Valid, 41, "192.0.2.10:51234",
       ""},
      {"extensions_not_yet_read", header(0x21, 0x11, 12 + 13, kV4Addresses), Status::Valid, 41, "192.0.2.10:51234", ""},
      {"local_health_check", header(0x20, 0x00, 0, ""), Status::Valid, 16, "", ""},
      {"local_with_addresses_skipped", header(0x20, 0x11, 12, kV4Addresses), Status::Valid, 28, "", ""},
      {"local_any_family", header(0x20, 0x31, 0, ""), Status::Valid, 16, "", ""},
      {"addresses_truncated", header(0x21, 0x11, 12, kV4Addresses.substr(0, 7)), Status::NeedMore, 0, "", ""},
      {"fixed_part_truncated", kSig.substr(0, 9), Status::NeedMore, 0, "", ""},
      {"bad_signature", "\x0D\x0A\x0D\x0A\x01", Status::Invalid, 0, "", "signature"},
      {"the_protocol_itself", std::string("\x00\x00\x00\x0AVcode12345", 14), Status::Invalid, 0, "", "signature"},
      {"version_1_text", "PROXY TCP4 192.0.2.10 198.51.100.1 51234 7001\r\n", Status::Invalid, 0, "", "version 1"},
      {"version_1_text_begun", "PRO", Status::Invalid, 0, "", "version 1"},
      {"wrong_version", header(0x11, 0x11, 12, kV4Addresses), Status::Invalid, 0, "", "version 1, not 2"},
      {"unknown_command", header(0x22, 0x11, 12, kV4Addresses), Status::Invalid, 0, "", "command 2"},
      {"unix_stream", header(0x21, 0x31, 216, std::string(216, 'p')), Status::Invalid, 0, "", "family 3"},
      {"udp4", header(0x21, 0x12, 12, kV4Addresses), Status::Invalid, 0, "", "transport 2"},
      {"proxy_unspecified", header(0x21, 0x00, 0, ""), Status::Invalid, 0, "", "family 0"},
      {"unassigned_family", header(0x21, 0x41, 12, kV4Addresses), Status::Invalid, 0, "", "family 4"},
      {"length_short_of_addresses", header(0x21, 0x21, 12, kV4Addresses), Status::Invalid, 0, "", "shorter"},
  };
  for (const auto& c : cases) {
    const ProxyHeader h = parse(c.bytes);
    EXPECT_EQ(h.status, c.status) << c.name << ": " << h.error;
    if (c.status == Status::Valid) {
      EXPECT_EQ(h.length, c.length) << c.name;
      // An empty source marks a LOCAL row, so the expected flag is derived from it rather than
      // listed.
      EXPECT_EQ(h.local, *c.source == '\0') << c.name;
      if (*c.source) {
        // Ends the test when there is no source, since the lines below dereference it.
        ASSERT_TRUE(h.source) << c.name;
        std::ostringstream shown;
        shown << *h.source;
        EXPECT_EQ(shown.str(), c.source) << c.name;
      } else {
        // Holds even where a LOCAL header carries addresses: local_with_addresses_skipped counts
        // their 12 bytes in length but reports no source.
        EXPECT_FALSE(h.source) << c.name;
      }
    }
    if (c.status == Status::Invalid) {
      EXPECT_NE(h.error.find(c.error), std::string::npos) << c.name << ": " << h.error;
    }
  }
}

TEST(ProxyHeaderTest, EveryBeginningOfAValidHeaderWaitsForTheRest) {
  for (const std::string& whole : {header(0x21, 0x11, 12 + 13, kV4Addresses + kTlvs),
                                   header(0x21, 0x21, 36, kV6Addresses), header(0x20, 0x00, 0, "")}) {
    const ProxyHeader full = parse(whole);
    ASSERT_EQ(full.status, Status::Valid);
    std::size_t n = 0;
    // What the server does: read what the parser asks for, never more, so
    // that no byte of the client's own is taken.
    while (true) {
      // The first pass parses an empty string, so having no bytes at all must already give
      // NeedMore and a need above zero.
      const ProxyHeader h = parse(whole.substr(0, n));
      ASSERT_NE(h.status, Status::Invalid) << n << ": " << h.error;
      if (h.status == Status::Valid) break;
      // A need that did not grow would repeat the same read for ever; this check and the bound
      // below make the loop end.
      ASSERT_GT(h.need, n);
      ASSERT_LE(h.need, full.length);
      n = h.need;
    }
    // n may be less than the whole header, as 28 bytes of a 41-byte one are already Valid. The
    // length must still cover the extensions, or they would be left in front of the client's
    // bytes.
    EXPECT_EQ(parse(whole.substr(0, n)).length, whole.size());
    // The loop tries only the sizes the parser asked for; this tries those between, such as a cut
    // inside the signature, and so proves that n is the earliest size that is Valid.
    for (std::size_t k = 1; k < n; ++k) EXPECT_EQ(parse(whole.substr(0, k)).status, Status::NeedMore) << k;
  }
}

}  // namespace
}  // namespace tav::net
