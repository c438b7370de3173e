// SPDX-License-Identifier: Apache-2.0
// The buffered-bytes budget shared out between client keys, on its own:
// who is refused and who gives way when a frame does not fit.
#include "net/fair_budget.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tav::net {
namespace {

// A budget and the accounts of a few connections, each named by its key
// and a number ("a1", "a2", "b1"...), the order they first took in.
class Budget {
 public:
  explicit Budget(std::size_t limit) : total_(limit), fair_(total_, limit) {}

  // Connection name (key: its first letter) takes bytes; whether it got them.
  bool take(const std::string& name, std::size_t bytes) {
    Account& a = account(name);
    if (!a.account->take(bytes)) return false;
    a.shares.emplace_back(*a.account, bytes);
    return true;
  }
  // What name holds is done with (answered, or its connection closed).
  void release(const std::string& name) { account(name).shares.clear(); }
  void busy(const std::string& name) { account(name).account->set_evictable(false); }

  std::vector<std::string> evicted() const { return evicted_; }
  std::size_t held_by_key(const std::string& key) const { return fair_.held_by(key); }
  std::size_t total() const { return total_.held(); }

 private:
  struct Account {
    std::unique_ptr<FairBudget::Account> account;
    std::deque<protocol::BudgetShare> shares;
  };
  Account& account(const std::string& name) {
    auto it = accounts_.find(name);
    if (it == accounts_.end()) {
      it = accounts_.emplace(name, Account{}).first;
      it->second.account =
          std::make_unique<FairBudget::Account>(fair_, name.substr(0, 1), [this, name] { evicted_.push_back(name); });
    }
    return it->second;
  }

  protocol::FrameBudget total_;
  FairBudget fair_;
  std::vector<std::string> evicted_;
  std::map<std::string, Account> accounts_;  // after fair_: gone before it
};

TEST(FairBudgetTest, WhenItIsShortTheKeyAboveItsShareGivesWay) {
  struct Take {
    std::string name;
    std::size_t bytes;
  };
  const struct {
    const char* name;
    std::vector<Take> before;  // all taken
    std::vector<std::string> busy;
    Take asking;
    bool taken;
    std::vector<std::string> evicted;
  } cases[] = {
      // One key holds it all: a newcomer's share is half, and a's first
      // connection of the largest gives way.
      {"one_holder_of_everything", {{"a1", 25}, {"a2", 25}, {"a3", 25}, {"a4", 25}}, {}, {"b1", 10}, true, {"a1"}},
      {"the_largest_holder_first", {{"a1", 20}, {"a2", 50}, {"a3", 30}}, {}, {"b1", 10}, true, {"a2"}},
      {"as_many_as_it_takes", {{"a1", 25}, {"a2", 25}, {"a3", 25}, {"a4", 25}}, {}, {"b1", 45}, true, {"a1", "a2"}},
      {"one_when_one_is_enough", {{"a1", 20}, {"a2", 20}, {"a3", 60}}, {}, {"b1", 45}, true, {"a3"}},
      // Shares of 33: a gives way until it is at its share, then c.
      {"down_to_the_share_then_the_next_key", {{"a1", 30}, {"a2", 30}, {"c1", 40}}, {}, {"b1", 33}, true, {"a1", "c1"}},
      // Shares of 33: b at 70 gives way, a at 30 is left alone.
      {"a_key_at_its_share_is_never_chosen", {{"a1", 30}, {"b1", 35}, {"b2", 35}}, {}, {"c1", 20}, true, {"b1"}},
      {"the_biggest_key_first", {{"a1", 40}, {"b1", 60}}, {}, {"c1", 10}, true, {"b1"}},
      // The one asking may not pass its own share.
      {"the_asker_over_its_share_is_refused", {{"a1", 90}}, {}, {"a2", 20}, false, {}},
      {"both_at_their_share", {{"a1", 50}, {"b1", 50}}, {}, {"a2", 10}, false, {}},
      {"busy_holders_are_spared", {{"a1", 50}, {"a2", 50}}, {"a1"}, {"b1", 10}, true, {"a2"}},
      {"all_busy_nobody_gives", {{"a1", 50}, {"a2", 50}}, {"a1", "a2"}, {"b1", 10}, false, {}},
      {"room_left_nobody_gives", {{"a1", 50}}, {}, {"b1", 50}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(100);
    for (const Take& t : c.before) ASSERT_TRUE(b.take(t.name, t.bytes)) << t.name;
    for (const std::string& n : c.busy) b.busy(n);
    EXPECT_EQ(b.take(c.asking.name, c.asking.bytes), c.taken);
    EXPECT_EQ(b.evicted(), c.evicted);
    EXPECT_LE(b.total(), 100u);
  }
}

TEST(FairBudgetTest, WhatAHolderThatGaveWayGivesBackIsNotCountedTwice) {
  Budget b(100);
  ASSERT_TRUE(b.take("a1", 60));
  ASSERT_TRUE(b.take("a2", 40));
  ASSERT_TRUE(b.take("b1", 30));
  ASSERT_EQ(b.evicted(), std::vector<std::string>{"a1"});
  EXPECT_EQ(b.total(), 70u);
  EXPECT_EQ(b.held_by_key("a"), 40u);
  EXPECT_FALSE(b.take("a1", 1)) << "a holder that gave way gets nothing more";
  b.release("a1");  // its connection closes: its 60 bytes were counted out already
  EXPECT_EQ(b.total(), 70u);
  EXPECT_EQ(b.held_by_key("a"), 40u);
  b.release("a2");
  b.release("b1");
  EXPECT_EQ(b.total(), 0u);
  EXPECT_EQ(b.held_by_key("a"), 0u);
  EXPECT_EQ(b.held_by_key("b"), 0u);
  EXPECT_TRUE(b.take("a3", 100)) << "the whole budget again, for anyone";
}

TEST(FairBudgetTest, ANewcomerAgainstARearmedHoldGetsThroughEachTime) {
  // One key re-arms its hold as fast as it is taken (each frame it loses
  // is begun again); every other key's frame still fits.
  Budget b(100);
  int next = 0;
  const auto fill = [&] {
    while (b.take("a" + std::to_string(next), 10)) ++next;
    ++next;
  };
  fill();
  for (int i = 0; i < 20; ++i) {
    const std::string other = std::string(1, static_cast<char>('b' + i % 5)) + std::to_string(i);
    EXPECT_TRUE(b.take(other, 10)) << i;
    b.release(other);
    fill();
    EXPECT_LE(b.total(), 100u);
  }
  EXPECT_EQ(b.evicted().size(), 20u);
}

}  // namespace
}  // namespace tav::net
