// SPDX-License-Identifier: Apache-2.0
// The buffered-bytes budget (--max-buffered-bytes) shared out between
// clients as the connection slots are.
//
// Every connection charges what it holds (a store frame from its header
// until it has been answered, a reply that waits for its client) to its own
// Account, and the accounts of one client key (its address or address
// prefix) add up. While the budget has room, anyone may take from it. When
// a frame does not fit, the budget is shared: a key's share is the budget
// divided by the number of keys holding bytes, the asking one's included.
// A key that would pass its share with the new frame is refused; otherwise
// the keys above their share give way, the one that holds the most first,
// each its largest holder (the oldest of equal ones), until the frame fits.
// A key at or below its share never gives way for another, and a holder
// whose request is being answered is never chosen (its bytes go back when
// the answer is done). When giving way cannot make room, nothing is taken
// from anyone and the frame is refused.
//
// The bytes of a holder that gives way leave the count at once, so the
// frame that asked fits at once; the holder is told (its connection then
// closes on its own loop) and whatever it gives back later is not counted
// again. Memory may thus pass the budget for a moment, by the bytes of the
// holders just closed.
//
// Keyed by client address today; a client identity, once connections have
// one, would be the key to share by instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/frame.h"

namespace tav::net {

class FairBudget {
 public:
  // total counts every byte held (and is what the rest of the server reads);
  // limit 0: no limit, and nobody ever gives way. total must outlive this.
  FairBudget(protocol::FrameBudget& total, std::size_t limit) : total_(total), limit_(limit) {}
  FairBudget(const FairBudget&) = delete;
  FairBudget& operator=(const FairBudget&) = delete;

  // One connection's part. Its holdings must all be given back (its
  // BudgetShares gone) before it goes.
  class Account final : public protocol::BudgetPool {
   public:
    // evicted: called once, from whichever thread's frame made it give way,
    // with no lock held; it must only hand the news on (post to the
    // connection's loop).
    Account(FairBudget& budget, std::string key, std::function<void()> evicted);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
    ~Account();

    bool take(std::size_t bytes) override;
    void give_back(std::size_t bytes) override;
    // Whether what it holds may be taken from it: not while its request is
    // being answered.
    void set_evictable(bool evictable);
    // Replaces the callback (before the account holds anything, typically).
    void on_evicted(std::function<void()> evicted);

   private:
    friend class FairBudget;
    FairBudget& budget_;
    const std::string key_;
    std::function<void()> evicted_;
    // Under the budget's lock.
    std::size_t held_ = 0;
    std::size_t revoked_ = 0;  // taken from it, still to be given back by it
    std::uint64_t since_ = 0;  // when its holding began, in takes
    bool evictable_ = true;
    bool gone_ = false;  // it gave way: nothing more for it
  };

  std::size_t held_by(const std::string& key) const;
  std::size_t keys_holding() const;

 private:
  bool take(Account& account, std::size_t bytes);
  void give_back(Account& account, std::size_t bytes);
  // Under the lock: bytes no longer held by account.
  void uncount(Account& account, std::size_t bytes);
  // Under the lock: who gives way so that bytes more fit for asking, or
  // nothing if that cannot be done.
  std::vector<Account*> make_room(const Account& asking, std::size_t bytes) const;

  struct Key {
    std::size_t held = 0;
    std::unordered_set<Account*> holders;
  };

  protocol::FrameBudget& total_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Key> keys_;  // the keys that hold bytes
  std::uint64_t takes_ = 0;
};

}  // namespace tav::net
