// SPDX-License-Identifier: Apache-2.0
// The share-out of a full server's connections between client addresses.
#include "net/connection_slots.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace tav::net {
namespace {

using Slots = ConnectionSlots<int>;
using Verdict = Slots::Verdict;

// Plays the server's part: admits by the table's plan, evicting as told,
// and keeps each connection's activity.
class Table {
 public:
  Table(std::size_t max, std::size_t per_address) : slots_(max, per_address) {}

  // One connection attempt; the verdict it got.
  Verdict connect(const std::string& host) {
    const auto plan = slots_.plan(host);
    if (plan.verdict == Verdict::Admit || plan.verdict == Verdict::AdmitEvicting) {
      if (plan.evict) {
        slots_.remove(*plan.evict);
        evicted_.push_back(*plan.evict);
      }
      const int id = next_++;
      activity_.emplace_back();
      hosts_[id] = host;
      // Each later connection has been idle for less time.
      const auto before = SlotActivity::Clock::now();
      while (SlotActivity::Clock::now() == before) {
      }
      activity_.back().answered();
      activity_.back().idle();
      slots_.add(id, host, &activity_.back());
    }
    return plan.verdict;
  }
  // Attempts until one is refused; how many got in.
  std::size_t fill(const std::string& host, std::size_t at_most = 1000) {
    std::size_t in = 0;
    while (in < at_most) {
      const Verdict v = connect(host);
      if (v != Verdict::Admit && v != Verdict::AdmitEvicting) break;
      ++in;
    }
    return in;
  }
  SlotActivity& activity(int id) { return activity_.at(static_cast<std::size_t>(id)); }
  Slots& slots() { return slots_; }
  const std::vector<int>& evicted() const { return evicted_; }
  const std::string& host_of(int id) { return hosts_.at(id); }

 private:
  Slots slots_;
  std::deque<SlotActivity> activity_;  // stable addresses
  std::map<int, std::string> hosts_;
  std::vector<int> evicted_;
  int next_ = 0;
};

TEST(ConnectionSlotsTest, EachAddressIsCappedAuthenticatedOrNotAndOthersAreNot) {
  Table t(100, 3);
  EXPECT_EQ(t.fill("a"), 3u);
  EXPECT_EQ(t.connect("a"), Verdict::PerAddressLimit);
  EXPECT_EQ(t.fill("b"), 3u);
  t.slots().remove(0);
  EXPECT_EQ(t.connect("a"), Verdict::Admit) << "a closed connection frees its address's slot";
  EXPECT_EQ(t.connect("a"), Verdict::PerAddressLimit);

  Table off(100, 0);
  EXPECT_EQ(off.fill("a"), 100u) << "0: no cap per address, only the total";
  EXPECT_EQ(off.connect("a"), Verdict::Full);
}

TEST(ConnectionSlotsTest, AFullServerSharesItsSlotsOutToNewAddresses) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> arrivals;  // in order; each fills as far as it may
    std::map<std::string, std::size_t> held;                    // at the end
  } cases[] = {
      {"one_holder_then_a_newcomer", {{"a", 1000}, {"b", 1000}}, {{"a", 6}, {"b", 6}}},
      {"a_third_takes_from_both", {{"a", 1000}, {"b", 1000}, {"c", 1000}}, {{"a", 4}, {"b", 4}, {"c", 4}}},
      {"a_modest_holder_keeps_its_own", {{"a", 2}, {"b", 1000}, {"c", 1000}}, {{"a", 2}, {"b", 6}, {"c", 4}}},
      {"more_addresses_than_slots", {{"a", 1000}, {"b", 1000}, {"c", 1000}, {"d", 1000}, {"e", 1000}}, {}},
  };
  for (const auto& c : cases) {
    Table t(12, 0);
    for (const auto& [host, n] : c.arrivals) t.fill(host, n);
    EXPECT_EQ(t.slots().size(), 12u) << c.name;
    for (const auto& [host, n] : c.held) EXPECT_EQ(t.slots().held_by(host), n) << c.name << " " << host;
    // Once shared out, no address that took what it could may take more.
    for (const auto& [host, n] : c.arrivals)
      if (n == 1000) {
        EXPECT_EQ(t.connect(host), Verdict::Full) << c.name << " " << host;
      }
  }
  // Five addresses on twelve slots: nobody holds two more than another.
  Table t(12, 0);
  for (const char* h : {"a", "b", "c", "d", "e"}) t.fill(h);
  std::size_t least = 12, most = 0;
  for (const char* h : {"a", "b", "c", "d", "e"}) {
    least = std::min(least, t.slots().held_by(h));
    most = std::max(most, t.slots().held_by(h));
  }
  EXPECT_LE(most - least, 1u);
}

TEST(ConnectionSlotsTest, TheLongestIdleOfTheBiggestHolderGoesAndBusyOnesAreSpared) {
  Table t(6, 0);
  EXPECT_EQ(t.fill("a", 4), 4u);  // ids 0-3
  EXPECT_EQ(t.fill("b", 2), 2u);  // ids 4-5
  t.activity(0).busy();           // the oldest, but answering a request
  t.activity(1).busy();           // made a request just now
  t.activity(1).answered();
  t.activity(1).idle();
  EXPECT_EQ(t.connect("c"), Verdict::AdmitEvicting);
  ASSERT_EQ(t.evicted().size(), 1u);
  EXPECT_EQ(t.evicted()[0], 2) << "a's longest idle connection that is not busy";
  EXPECT_EQ(t.slots().held_by("a"), 3u);

  // Every connection of the biggest holder busy: the next one above its share gives.
  Table u(6, 0);
  u.fill("a", 3);  // ids 0-2
  u.fill("b", 3);  // ids 3-5; share for a third address is 2
  for (int id : {0, 1, 2}) u.activity(id).busy();
  EXPECT_EQ(u.connect("c"), Verdict::AdmitEvicting);
  ASSERT_EQ(u.evicted().size(), 1u);
  EXPECT_EQ(u.host_of(u.evicted()[0]), "b");
  for (int id : {3, 4, 5}) u.activity(id).busy();
  EXPECT_EQ(u.connect("c"), Verdict::Full) << "all busy: nobody is cut off mid-request";
  EXPECT_EQ(u.slots().size(), 6u);
}

TEST(ConnectionSlotsTest, WhenTheCrowdIsThinTheOldestConnectionWithoutAGoodHelloGives) {
  // Five addresses on four slots, one connection each: every share is the
  // one slot its address holds, so the rule above evicts nobody.
  struct Case {
    const char* name;
    std::vector<int> authenticated;  // of ids 0-3, one per address a-d
    std::vector<int> busy;
    const char* newcomer;
    Verdict verdict;
    int evicted;  // -1: none
  } cases[] = {
      {"oldest_unauthenticated_goes", {}, {}, "e", Verdict::AdmitEvicting, 0},
      {"authenticated_ones_are_passed_over", {0, 1}, {}, "e", Verdict::AdmitEvicting, 2},
      {"a_hello_in_progress_is_passed_over", {0}, {1}, "e", Verdict::AdmitEvicting, 2},
      {"every_one_authenticated", {0, 1, 2, 3}, {}, "e", Verdict::Full, -1},
      {"an_address_already_holding_its_share", {}, {}, "a", Verdict::Full, -1},
  };
  for (const Case& c : cases) {
    Table t(4, 0);
    for (const char* h : {"a", "b", "c", "d"}) ASSERT_EQ(t.connect(h), Verdict::Admit) << c.name;
    for (int id : c.authenticated) t.activity(id).set_authenticated(true);
    for (int id : c.busy) t.activity(id).busy();
    EXPECT_EQ(t.connect(c.newcomer), c.verdict) << c.name;
    if (c.evicted < 0) {
      EXPECT_TRUE(t.evicted().empty()) << c.name;
      EXPECT_EQ(t.slots().size(), 4u) << c.name;
    } else {
      ASSERT_EQ(t.evicted().size(), 1u) << c.name;
      EXPECT_EQ(t.evicted()[0], c.evicted) << c.name;
    }
  }

  // A flood of such connections from a fresh address each: the newest of
  // them take each other's slots, a connection with the code keeps its own.
  Table t(3, 0);
  ASSERT_EQ(t.connect("host"), Verdict::Admit);  // id 0
  t.activity(0).set_authenticated(true);
  for (int i = 0; i < 20; ++i) {
    const Verdict v = t.connect("flood-" + std::to_string(i));
    EXPECT_TRUE(v == Verdict::Admit || v == Verdict::AdmitEvicting) << i;
  }
  EXPECT_EQ(t.slots().held_by("host"), 1u);
  for (int id : t.evicted()) EXPECT_NE(t.host_of(id), "host");
  EXPECT_EQ(t.slots().held_by("flood-19"), 1u);
  EXPECT_EQ(t.slots().held_by("flood-18"), 1u);
  EXPECT_EQ(t.slots().held_by("flood-17"), 0u);
}

}  // namespace
}  // namespace tav::net
