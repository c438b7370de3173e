// SPDX-License-Identifier: Apache-2.0
// Client networks: parsing and matching, IPv4 and IPv6.
#include <gtest/gtest.h>

#include "net/allow_list.h"

namespace tav::net {
namespace {

TEST(AllowList, MatchesAddressesAgainstNetworks) {
  const struct {
    const char* list;
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.0/8,::1/128", "127.0.0.1", true},
      {"127.0.0.0/8,::1/128", "127.255.1.2", true},
      {"127.0.0.0/8,::1/128", "::1", true},
      {"127.0.0.0/8,::1/128", "::ffff:127.0.0.1", true},
      {"127.0.0.0/8,::1/128", "10.0.0.1", false},
      {"127.0.0.0/8,::1/128", "::2", false},
      {"10.1.0.0/16", "10.1.255.255", true},
      {"10.1.0.0/16", "10.2.0.0", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8, 172.16.0.0/12", "172.31.0.1", true},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto list = AllowList::parse(c.list, error);
    // Has to be ASSERT, because the next line dereferences the parsed list.
    ASSERT_TRUE(list) << c.list << ": " << error;
    EXPECT_EQ(list->allows(asio::ip::make_address(c.address)), c.allowed) << c.list << " / " << c.address;
  }
}

TEST(AllowList, RefusesWhatIsNotANetwork) {
  // Prefixes end at 32 for IPv4 and 128 for IPv6, so 33 and 129 are one too many. An empty list is
  // an error and does not mean "everyone".
  for (const char* bad : {"", "localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "1.2.3.4/-1", ","}) {
    std::string error;
    EXPECT_FALSE(AllowList::parse(bad, error)) << '"' << bad << '"';
  }
}

TEST(AllowList, DefaultsToLoopbackOnly) {
  const AllowList list = AllowList::loopback();
  EXPECT_TRUE(list.allows(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(list.allows(asio::ip::make_address("::1")));
  EXPECT_FALSE(list.allows(asio::ip::make_address("192.168.0.1")));
}

}  // namespace
}  // namespace tav::net
