// SPDX-License-Identifier: Apache-2.0
// The fair share-out of the buffered-bytes budget.
#include "net/fair_budget.h"

#include <algorithm>
#include <utility>

namespace tav::net {

FairBudget::Account::Account(FairBudget& budget, std::string key, std::function<void()> evicted)
    : budget_(budget), key_(std::move(key)), evicted_(std::move(evicted)) {}

FairBudget::Account::~Account() {
  // Nothing should be held by now; whatever is goes back rather than stay
  // counted for ever.
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  if (held_ > 0) budget_.uncount(*this, held_);
}

bool FairBudget::Account::take(std::size_t bytes) { return budget_.take(*this, bytes); }

void FairBudget::Account::give_back(std::size_t bytes) { budget_.give_back(*this, bytes); }

void FairBudget::Account::set_evictable(bool evictable) {
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  evictable_ = evictable;
}

void FairBudget::Account::on_evicted(std::function<void()> evicted) {
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  evicted_ = std::move(evicted);
}

std::size_t FairBudget::held_by(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.held;
}

std::size_t FairBudget::keys_holding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

void FairBudget::uncount(Account& account, std::size_t bytes) {
  account.held_ -= bytes;
  const auto it = keys_.find(account.key_);
  if (it != keys_.end()) {
    it->second.held -= bytes;
    if (account.held_ == 0) it->second.holders.erase(&account);
    if (it->second.holders.empty()) keys_.erase(it);
  }
  total_.give_back(bytes);
}

std::vector<FairBudget::Account*> FairBudget::make_room(const Account& asking, std::size_t bytes) const {
  const auto mine = keys_.find(asking.key_);
  const std::size_t held_by_mine = mine == keys_.end() ? 0 : mine->second.held;
  const std::size_t keys = keys_.size() + (mine == keys_.end() ? 1 : 0);
  const std::size_t share = limit_ / keys;
  if (held_by_mine + bytes > share) return {};
  const std::size_t held = total_.held();
  std::size_t need = held + bytes > limit_ ? held + bytes - limit_ : 0;
  // The keys above their share, most first.
  std::vector<std::pair<std::size_t, const Key*>> over;
  for (const auto& [name, key] : keys_)
    if (key.held > share && name != asking.key_) over.emplace_back(key.held, &key);
  std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Account*> victims;
  for (auto& [left, key] : over) {
    // Its holders, largest first, the oldest of equal ones.
    std::vector<Account*> holders;
    for (Account* a : key->holders)
      if (a->evictable_ && !a->gone_ && a->held_ > 0) holders.push_back(a);
    std::sort(holders.begin(), holders.end(), [](const Account* a, const Account* b) {
      return a->held_ != b->held_ ? a->held_ > b->held_ : a->since_ < b->since_;
    });
    for (Account* a : holders) {
      if (need == 0 || left <= share) break;
      victims.push_back(a);
      need -= std::min(need, a->held_);
      left -= a->held_;
    }
    if (need == 0) return victims;
  }
  return {};
}

bool FairBudget::take(Account& account, std::size_t bytes) {
  std::vector<std::function<void()>> tell;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (account.gone_) return false;
    taken = total_.take(bytes);
    if (!taken && limit_ != 0 && bytes <= limit_) {
      const std::vector<Account*> victims = make_room(account, bytes);
      for (Account* v : victims) {
        const std::size_t held = v->held_;
        uncount(*v, held);
        v->revoked_ += held;
        v->gone_ = true;
        if (v->evicted_) tell.push_back(std::move(v->evicted_));
      }
      if (!victims.empty()) taken = total_.take(bytes);
    }
    if (taken) {
      if (account.held_ == 0) account.since_ = ++takes_;
      account.held_ += bytes;
      Key& key = keys_[account.key_];
      key.held += bytes;
      key.holders.insert(&account);
    }
  }
  for (auto& t : tell) t();
  return taken;
}

void FairBudget::give_back(Account& account, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t absorbed = std::min(bytes, account.revoked_);
  account.revoked_ -= absorbed;
  const std::size_t rest = std::min(bytes - absorbed, account.held_);
  if (rest > 0) uncount(account, rest);
}

}  // namespace tav::net
