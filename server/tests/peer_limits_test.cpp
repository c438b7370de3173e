// SPDX-License-Identifier: Apache-2.0
// The per-address limits on their own, on a manual clock that the cases
// move on to watch the windows refill.
#include <gtest/gtest.h>

#include "auth/peer_limits.h"
#include "clock/clock.h"

namespace tav::auth {
namespace {

using namespace std::chrono_literals;

// Drives the per-address and per-user limits directly, without sockets or a server, by calling
// PeerLimits in the order a connection would. These settings pair small counts with a 400 ms
// window, so a test can use up an allowance in a few calls and sleep until it returns. Tests that
// need other values start from them and change single fields. Since allowances refill with real
// time, calls meant to hit a limit follow each other without a pause.
PeerLimitSettings small() {
  PeerLimitSettings s;
  s.max_refused_hellos = 3;
  s.lockout = 300ms;
  s.max_unauthenticated = 2;
  s.max_fetches = 4;
  s.max_misses = 2;
  s.window = 400ms;
  return s;
}

TEST(PeerLimits, RefusedHellosBeyondTheLimitLockTheAddressOutForAWhile) {
  clock::ManualClock clock;
  PeerLimits limits(small(), clock);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limits.hello_refused("10.0.0.1")) << i;
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::Admitted) << "three are allowed";
  limits.released("10.0.0.1");
  EXPECT_TRUE(limits.hello_refused("10.0.0.1"));
  EXPECT_TRUE(limits.locked_out("10.0.0.1"));
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::LockedOut);
  EXPECT_EQ(limits.admit("10.0.0.2"), PeerLimits::Admission::Admitted) << "other addresses are not touched";
  clock.advance(299ms);
  EXPECT_TRUE(limits.locked_out("10.0.0.1")) << "the lockout lasts its whole time";
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::LockedOut);
  clock.advance(1ms);
  EXPECT_FALSE(limits.locked_out("10.0.0.1"));
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::Admitted);
}

TEST(PeerLimits, ClearingLockoutsLetsLockedAddressesStraightBackIn) {
  clock::ManualClock clock;
  PeerLimits limits(small(), clock);
  for (int i = 0; i < 4; ++i) limits.hello_refused("10.0.0.1");
  for (int i = 0; i < 2; ++i) limits.hello_refused("10.0.0.2");  // refused, not locked out
  ASSERT_TRUE(limits.locked_out("10.0.0.1"));
  EXPECT_EQ(limits.clear_lockouts(), 1u) << "only addresses locked out are counted";
  EXPECT_FALSE(limits.locked_out("10.0.0.1"));
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::Admitted);
  limits.released("10.0.0.1");
  // The allowance is whole again: the next refusal alone does not lock out.
  for (const char* address : {"10.0.0.1", "10.0.0.2"})
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limits.hello_refused(address)) << address << " " << i;
  EXPECT_EQ(limits.clear_lockouts(), 0u);
}

TEST(PeerLimits, RefusalsSpreadOverTimeNeverLockOut) {
  clock::ManualClock clock;
  PeerLimits limits(small(), clock);
  // One refusal per third of the window stays within three per window.
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(limits.hello_refused("10.0.0.1")) << i;
    clock.advance(150ms);
  }
}

TEST(PeerLimits, UnauthenticatedConnectionsAreCountedUntilTheyAuthenticateOrClose) {
  clock::ManualClock clock;
  PeerLimits limits(small(), clock);
  const std::string a = "10.0.0.1";
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::TooManyUnauthenticated);
  EXPECT_EQ(limits.admit("10.0.0.2"), PeerLimits::Admission::Admitted);
  limits.authenticated(a);
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::Admitted) << "an authenticated one makes room";
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::TooManyUnauthenticated);
  limits.released(a);
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::Admitted) << "so does a closed one";
  limits.unauthenticated(a);  // an authenticated one refused later
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::TooManyUnauthenticated);
}

TEST(PeerLimits, FetchesAndUnknownUsersAreRateLimitedApart) {
  clock::ManualClock clock;
  PeerLimits limits(small(), clock);
  const std::string a = "10.0.0.1";
  using V = PeerLimits::FetchVerdict;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limits.fetch(a), V::Allowed) << i;
  EXPECT_EQ(limits.fetch(a), V::TooManyFetches);
  EXPECT_EQ(limits.fetch("10.0.0.2"), V::Allowed);
  // The bucket refills at four per 400 ms: one fetch back every 100 ms.
  clock.advance(50ms);
  EXPECT_EQ(limits.fetch(a), V::TooManyFetches) << "not yet a whole fetch back";
  clock.advance(50ms);
  EXPECT_EQ(limits.fetch(a), V::Allowed) << "one back after a quarter of the window";
  EXPECT_EQ(limits.fetch(a), V::TooManyFetches);
  clock.advance(250ms);
  int allowed = 0;
  for (int i = 0; i < 4; ++i) allowed += limits.fetch(a) == V::Allowed;
  EXPECT_EQ(allowed, 2) << "a refusal takes nothing, and part of a fetch carries over";

  const std::string b = "10.0.0.3";
  EXPECT_EQ(limits.fetch(b), V::Allowed);
  limits.missed(b);
  EXPECT_EQ(limits.fetch(b), V::Allowed);
  limits.missed(b);
  EXPECT_EQ(limits.fetch(b), V::TooManyMisses) << "two misses per window, then no fetches at all";
  clock.advance(450ms);
  EXPECT_EQ(limits.fetch(b), V::Allowed);
}

TEST(PeerLimits, StoresAreLimitedPerAddressAndPerUserApart) {
  PeerLimitSettings s = small();
  s.max_stores = 5;
  s.max_stores_per_user = 2;
  clock::ManualClock clock;
  PeerLimits limits(s, clock);
  using V = PeerLimits::StoreVerdict;
  const struct {
    const char* name;
    const char* address;
    const char* user;
    V verdict;
  } steps[] = {
      {"password_change", "10.0.0.1", "hong", V::Allowed},
      {"renewal_right_after", "10.0.0.1", "hong", V::Allowed},
      {"third_to_the_user", "10.0.0.1", "hong", V::TooManyUserStores},
      {"same_user_elsewhere", "10.0.0.2", "hong", V::TooManyUserStores},
      {"other_users_from_the_address", "10.0.0.1", "kim", V::Allowed},
      {"", "10.0.0.1", "lee", V::Allowed},
      {"", "10.0.0.1", "park", V::Allowed},
      {"sixth_from_the_address", "10.0.0.1", "choi", V::TooManyStores},
      // The refusal above for hong took nothing from 10.0.0.2.
      {"refusals_cost_nothing", "10.0.0.2", "u1", V::Allowed},
      {"", "10.0.0.2", "u2", V::Allowed},
      {"", "10.0.0.2", "u3", V::Allowed},
      {"", "10.0.0.2", "u4", V::Allowed},
      {"", "10.0.0.2", "u5", V::Allowed},
      {"address_full", "10.0.0.2", "u6", V::TooManyStores},
      {"user_refused_first_when_both_are_full", "10.0.0.2", "hong", V::TooManyStores},
  };
  for (const auto& st : steps) EXPECT_EQ(limits.store(st.address, st.user), st.verdict) << st.name << " " << st.user;
  clock.advance(450ms);
  EXPECT_EQ(limits.store("10.0.0.1", "hong"), V::Allowed) << "the counts refill";
  EXPECT_EQ(limits.store("10.0.0.2", "hong"), V::Allowed);
  EXPECT_EQ(limits.store("10.0.0.2", "hong"), V::TooManyUserStores);
}

TEST(PeerLimits, StoreCountsAreOffAtZeroAndForgottenWhenFull) {
  PeerLimitSettings off = small();
  off.max_stores = 0;
  off.max_stores_per_user = 0;
  clock::ManualClock clock;
  PeerLimits unlimited(off, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.store("a", "hong"), PeerLimits::StoreVerdict::Allowed) << i;
  EXPECT_EQ(unlimited.tracked_store_counts(), 0u);

  PeerLimitSettings s = small();
  s.window = 50ms;
  s.max_stores = 0;  // so that one address may store to many users
  s.max_stores_per_user = 3;
  PeerLimits limits(s, clock);
  for (int i = 0; i < 500; ++i) limits.store("a", "user" + std::to_string(i));
  for (int i = 0; i < 3; ++i) limits.store("a", "kept");
  EXPECT_GE(limits.tracked_store_counts(), 500u);
  clock.advance(60ms);
  for (int i = 0; i < 1100; ++i) limits.store("a", "cycle" + std::to_string(i % 2));
  EXPECT_LE(limits.tracked_store_counts(), 3u);
}

TEST(PeerLimits, ALimitOfZeroIsNoLimit) {
  PeerLimitSettings s;
  s.max_refused_hellos = 0;
  s.max_unauthenticated = 0;
  s.max_fetches = 0;
  s.max_misses = 0;
  PeerLimits limits(s);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(limits.hello_refused("a"));
    // Never released, so a thousand places stay taken; with the limit off that must not matter.
    ASSERT_EQ(limits.admit("a"), PeerLimits::Admission::Admitted);
    ASSERT_EQ(limits.fetch("a"), PeerLimits::FetchVerdict::Allowed);
    limits.missed("a");
  }
}

TEST(PeerLimits, AddressesWithNothingToRememberAreForgotten) {
  PeerLimitSettings s = small();
  s.window = 50ms;
  clock::ManualClock clock;
  PeerLimits limits(s, clock);
  for (int i = 0; i < 500; ++i) {
    const std::string a = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    limits.admit(a);
    limits.released(a);
  }
  limits.admit("keep");  // one still counted: it must survive the clean-up
  EXPECT_GE(limits.tracked(), 500u);
  clock.advance(60ms);
  for (int i = 0; i < 1100; ++i) {
    limits.admit("cycle");
    limits.released("cycle");
  }
  EXPECT_LE(limits.tracked(), 2u);
  EXPECT_EQ(limits.admit("keep"), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit("keep"), PeerLimits::Admission::TooManyUnauthenticated) << "its count was kept";
}

using Distinct = PeerLimits::DistinctVerdict;

// The distinct user IDs one identity may ask for in its window: the first
// refusal of a window is told apart (for its one warning), IDs already
// counted cost nothing, and the window is fixed from its first fetch.
TEST(PeerLimits, DistinctUsersPerIdentityAreCappedPerWindow) {
  clock::ManualClock clock;
  PeerLimitSettings s;
  s.max_distinct_users = 3;
  s.distinct_window = 1h;
  PeerLimits limits(s, clock);
  const std::string me = "code:2";
  for (const char* u : {"a", "b", "c"}) EXPECT_EQ(limits.distinct_user(me, u), Distinct::Allowed) << u;
  EXPECT_EQ(limits.distinct_user(me, "d"), Distinct::TooManyUsersFirst) << "the fourth";
  EXPECT_EQ(limits.distinct_user(me, "e"), Distinct::TooManyUsers) << "warned once per window";
  EXPECT_EQ(limits.distinct_user(me, "d"), Distinct::TooManyUsers) << "a refused ID was not counted";
  for (const char* u : {"a", "b", "c", "a"}) EXPECT_EQ(limits.distinct_user(me, u), Distinct::Allowed) << u;
  // Prefixes and byte-for-byte differences are other IDs.
  EXPECT_EQ(limits.distinct_user(me, "aa"), Distinct::TooManyUsers);
  EXPECT_EQ(limits.distinct_user(me, std::string("a\0", 2)), Distinct::TooManyUsers);
  EXPECT_EQ(limits.distinct_user("addr:10.0.0.1", "d"), Distinct::Allowed) << "other identities have their own";

  clock.advance(30min);
  EXPECT_EQ(limits.distinct_user("addr:10.0.0.2", "x"), Distinct::Allowed);  // its window begins now
  clock.advance(30min - 1ms);
  EXPECT_EQ(limits.distinct_user(me, "d"), Distinct::TooManyUsers) << "the window lasts its whole hour";
  clock.advance(1ms);
  for (const char* u : {"d", "e", "f"}) EXPECT_EQ(limits.distinct_user(me, u), Distinct::Allowed) << "a new window";
  EXPECT_EQ(limits.distinct_user(me, "a"), Distinct::TooManyUsersFirst) << "the old window's IDs count anew";
  for (const char* u : {"y", "z"}) EXPECT_EQ(limits.distinct_user("addr:10.0.0.2", u), Distinct::Allowed);
  EXPECT_EQ(limits.distinct_user("addr:10.0.0.2", "w"), Distinct::TooManyUsersFirst) << "its own window goes on";
}

TEST(PeerLimits, DistinctUsersRememberABoundedNumberOfIdentities) {
  clock::ManualClock clock;
  PeerLimitSettings s;
  s.max_distinct_users = 2;
  s.max_tracked_identities = 100;
  PeerLimits limits(s, clock);
  limits.distinct_user("code:1", "a");
  limits.distinct_user("code:1", "b");
  clock.advance(1s);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(limits.distinct_user("addr:10.0.0." + std::to_string(i), "a"), Distinct::Allowed) << i;
    ASSERT_LE(limits.tracked_identities(), 100u) << i;
  }
  // The window that began first was the one forgotten.
  EXPECT_EQ(limits.distinct_user("code:1", "c"), Distinct::Allowed);

  PeerLimitSettings off;
  off.max_distinct_users = 0;
  PeerLimits unlimited(off, clock);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(unlimited.distinct_user("code:1", std::to_string(i)), Distinct::Allowed) << i;
  EXPECT_EQ(unlimited.tracked_identities(), 0u) << "an unlimited server remembers nothing";
}

TEST(PeerLimits, AddressesAreCountedByTheirPrefix) {
  const struct {
    const char* address;
    AddressGrouping grouping;
    const char* key;
  } cases[] = {
      {"192.0.2.77", {}, "192.0.2.77"},  // IPv4 /32 by default: the address itself
      {"192.0.2.77", {24, 64}, "192.0.2.0/24"},
      {"192.0.2.77", {1, 64}, "128.0.0.0/1"},
      {"192.0.2.77", {20, 64}, "192.0.0.0/20"},
      {"::ffff:192.0.2.77", {}, "192.0.2.77"},  // mapped: counted as IPv4
      {"::ffff:192.0.2.77", {16, 64}, "192.0.0.0/16"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", {}, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", {}, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", {32, 128}, "2001:db8:1:2::1"},
      {"2001:db8:1:2::1", {32, 48}, "2001:db8:1::/48"},
      {"2001:db8:1:2::1", {32, 61}, "2001:db8:1::/61"},
      {"2001:db8:1:f::1", {32, 61}, "2001:db8:1:8::/61"},
      {"::1", {}, "::/64"},
      {"?", {}, "?"},                                  // no address: kept as it is
      {"2001:db8:1:2::/64", {}, "2001:db8:1:2::/64"},  // a key already
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address, c.grouping), c.key) << c.address;
}

TEST(PeerLimits, EveryLimitCountsAPrefixAsOneClient) {
  clock::ManualClock clock;
  PeerLimitSettings s = small();
  s.max_stores = 2;
  PeerLimits limits(s, clock);
  // Two IPv6 addresses of one /64 share every count; the next /64 and two
  // IPv4 addresses (/32 by default) do not.
  const char* a = "2001:db8:0:1::a";
  const char* b = "2001:db8:0:1:ffff::b";
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit(b), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::TooManyUnauthenticated) << "two per /64";
  EXPECT_EQ(limits.admit("2001:db8:0:2::a"), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit("10.0.0.1"), PeerLimits::Admission::Admitted);
  EXPECT_EQ(limits.admit("10.0.0.2"), PeerLimits::Admission::Admitted) << "IPv4 stays per address";
  limits.released(b);
  EXPECT_EQ(limits.admit(a), PeerLimits::Admission::Admitted) << "released under its /64";

  for (int i = 0; i < 4; ++i) EXPECT_EQ(limits.fetch(i % 2 ? a : b), PeerLimits::FetchVerdict::Allowed) << i;
  EXPECT_EQ(limits.fetch(a), PeerLimits::FetchVerdict::TooManyFetches);
  EXPECT_EQ(limits.fetch("2001:db8:0:2::a"), PeerLimits::FetchVerdict::Allowed);

  EXPECT_EQ(limits.store(a, "u1"), PeerLimits::StoreVerdict::Allowed);
  EXPECT_EQ(limits.store(b, "u2"), PeerLimits::StoreVerdict::Allowed);
  EXPECT_EQ(limits.store(a, "u3"), PeerLimits::StoreVerdict::TooManyStores);

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limits.hello_refused(i % 2 ? a : b)) << i;
  EXPECT_TRUE(limits.hello_refused(b));
  EXPECT_TRUE(limits.locked_out(a)) << "a lockout holds the whole /64";
  EXPECT_FALSE(limits.locked_out("2001:db8:0:2::a"));
}

}  // namespace
}  // namespace tav::auth
