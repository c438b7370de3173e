// SPDX-License-Identifier: Apache-2.0
// Who holds the server's connections, by client address: the cap per
// address, and, once the server is full, whose connection a newcomer may
// take.
//
// Hosts connect once and may stay connected for hours, so idle connections
// cannot simply time out; instead a full server shares its slots out. An
// address's share is max_connections divided by the number of addresses
// that hold connections (the newcomer's included). A newcomer whose address
// holds fewer than its share takes the slot of the longest-idle connection
// of the address that holds the most, provided that address holds more than
// its share; so one holder, or a few, can never keep a new address out, and
// since the newcomer's address gains a slot only from one holding at least
// two more, slots never swing back and forth between two addresses.
//
// When more addresses hold connections than there are slots, every share
// is the one slot its address holds and none is over it. A newcomer whose
// address holds nothing then takes the slot of the oldest connection that
// has not authenticated (the first a crowd of connections that never say
// hello would hold for ever, and the one a host with the code has long
// since left behind); authenticated connections give way only by the rule
// above.
//
// "Address" is whatever key the server counts a client under: an address,
// or a prefix of addresses (auth::address_key).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tav::net {

// What a connection tells the table about itself. The connection's own
// thread writes it; whichever thread admits a newcomer reads it.
class SlotActivity {
 public:
  using Clock = std::chrono::steady_clock;

  SlotActivity() { answered(); }
  // A request is being answered, or its reply written: not to be evicted.
  void busy() { busy_.store(true, std::memory_order_relaxed); }
  // The reply is going out (or the connection was just accepted): idle
  // from now on. Stamped before the client can read the reply, so that a
  // connection it then uses counts as used later, whatever the threads do.
  void answered() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // The reply is written: the connection may be chosen from now on.
  void idle() { busy_.store(false, std::memory_order_release); }
  // Whether its last hello was good: until then it is first to go when
  // the crowd is spread thin.
  void set_authenticated(bool yes) { authenticated_.store(yes, std::memory_order_relaxed); }
  bool authenticated() const { return authenticated_.load(std::memory_order_relaxed); }
  // Since when it has been idle; nothing while busy.
  std::optional<Clock::time_point> idle_since() const {
    if (busy_.load(std::memory_order_acquire)) return std::nullopt;
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> authenticated_{false};
  std::atomic<Clock::rep> last_{0};
};

// Not thread-safe: the server calls it under its own lock. Id names a
// connection (the server uses the connection's address in memory).
template <class Id>
class ConnectionSlots {
 public:
  // max_per_address 0: no cap per address. max_connections 0 admits
  // nothing.
  ConnectionSlots(std::size_t max_connections, std::size_t max_per_address)
      : max_(max_connections), max_per_address_(max_per_address) {}

  enum class Verdict { Admit, AdmitEvicting, PerAddressLimit, Full };
  struct Plan {
    Verdict verdict = Verdict::Full;
    std::optional<Id> evict;  // with AdmitEvicting: remove it, then add the newcomer
  };

  // What one more connection from host would take; changes nothing.
  Plan plan(const std::string& host) const {
    const std::size_t held = held_by(host);
    if (max_per_address_ > 0 && held >= max_per_address_) return {Verdict::PerAddressLimit, std::nullopt};
    if (max_ == 0) return {Verdict::Full, std::nullopt};
    if (entries_.size() < max_) return {Verdict::Admit, std::nullopt};
    const std::size_t addresses = by_host_.size() + (held == 0 ? 1 : 0);
    const std::size_t share = std::max<std::size_t>(1, max_ / addresses);
    if (held >= share) return {Verdict::Full, std::nullopt};
    // The addresses above their share, most first. When every connection of
    // the first is busy the next one gives: a request in progress is never
    // cut short.
    std::vector<std::pair<std::size_t, const Holders*>> over;
    for (const auto& [h, holders] : by_host_)
      if (holders.size() > share) over.emplace_back(holders.size(), &holders);
    std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [count, holders] : over) {
      std::optional<Id> victim;
      SlotActivity::Clock::time_point oldest{};
      for (const Id& id : *holders) {
        const auto since = entries_.at(id).activity->idle_since();
        if (since && (!victim || *since < oldest)) {
          victim = id;
          oldest = *since;
        }
      }
      if (victim) return {Verdict::AdmitEvicting, victim};
    }
    if (held > 0) return {Verdict::Full, std::nullopt};
    // Nobody over a share of one: the oldest connection without a good
    // hello, unless it is busy with one.
    std::optional<Id> victim;
    std::uint64_t oldest = 0;
    for (const auto& [id, entry] : entries_) {
      if (entry.activity->authenticated() || !entry.activity->idle_since()) continue;
      if (!victim || entry.order < oldest) {
        victim = id;
        oldest = entry.order;
      }
    }
    if (victim) return {Verdict::AdmitEvicting, victim};
    return {Verdict::Full, std::nullopt};
  }

  // activity must outlive the entry (remove() it first).
  void add(const Id& id, const std::string& host, const SlotActivity* activity) {
    auto [it, inserted] = entries_.emplace(id, Entry{host, activity, next_order_++});
    if (inserted) by_host_[host].insert(id);
  }

  // Nothing happens for an id that is not there (one already evicted).
  void remove(const Id& id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const auto h = by_host_.find(it->second.host);
    h->second.erase(id);
    if (h->second.empty()) by_host_.erase(h);
    entries_.erase(it);
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t held_by(const std::string& host) const {
    const auto it = by_host_.find(host);
    return it == by_host_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    std::string host;
    const SlotActivity* activity;
    std::uint64_t order;  // admitted after every entry with a lower one
  };
  using Holders = std::unordered_set<Id>;

  std::size_t max_;
  std::size_t max_per_address_;
  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, Holders> by_host_;
  std::uint64_t next_order_ = 0;
};

}  // namespace tav::net
