// SPDX-License-Identifier: Apache-2.0
// Token buckets and counts per address.
#include "auth/peer_limits.h"

#include <openssl/evp.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tav::auth {
namespace {

// Addresses seen once and never again must not pile up: every so many
// admissions, the ones with nothing left to remember are dropped.
constexpr std::size_t kSweepEvery = 1024;

// 64 bits of the ID's SHA-256: IDs a client chooses cannot be made to
// collide with the ones it asked for before, as with an unkeyed fast hash.
std::uint64_t digest_of(std::string_view user_id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::uint64_t out = 0;
  if (EVP_Digest(user_id.data(), user_id.size(), md, &length, EVP_sha256(), nullptr) == 1 && length >= sizeof out)
    std::memcpy(&out, md, sizeof out);
  return out;
}

// Clears the bits of bytes[0..size) past the first bits.
void keep_prefix(unsigned char* bytes, std::size_t size, unsigned bits) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned first = static_cast<unsigned>(i * 8);
    if (bits >= first + 8) continue;
    const unsigned keep = bits > first ? bits - first : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> keep);
  }
}

}  // namespace

std::string address_key(std::string_view address, const AddressGrouping& grouping) {
  char text[INET6_ADDRSTRLEN + 8] = {};
  if (address.size() >= sizeof text) return std::string(address);
  std::memcpy(text, address.data(), address.size());
  unsigned char bytes[16];
  int family = AF_INET;
  std::size_t size = 4;
  unsigned bits = std::min(grouping.ipv4_prefix, 32u);
  if (::inet_pton(AF_INET, text, bytes) != 1) {
    if (::inet_pton(AF_INET6, text, bytes) != 1) return std::string(address);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
      std::memmove(bytes, bytes + 12, 4);
    } else {
      family = AF_INET6;
      size = 16;
      bits = std::min(grouping.ipv6_prefix, 128u);
    }
  }
  keep_prefix(bytes, size, bits);
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(family, bytes, out, sizeof out)) return std::string(address);
  std::string key = out;
  if (bits < size * 8) key += "/" + std::to_string(bits);
  return key;
}

PeerLimits::PeerLimits(PeerLimitSettings settings, clock::Clock& clock) : settings_(settings), clock_(clock) {}

// Refills the bucket for the time since its last use, then looks for a whole token. With capacity
// 10 and a window of 60000 ms, 6000 ms give back 6000 * 10 / 60000 = 1 token, capped at 10. A peek
// still stores the refill and the new time; it only leaves the token in place. Capacity 0 answers
// true and leaves the bucket untouched.
bool PeerLimits::take(Bucket& b, std::size_t capacity, Clock::time_point now, bool peek) const {
  if (capacity == 0) return true;
  const double cap = static_cast<double>(capacity);
  if (b.tokens < 0) {
    b.tokens = cap;
  } else {
    const double window = static_cast<double>(settings_.window.count());
    const double elapsed =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - b.last).count());
    b.tokens = window > 0 ? std::min(cap, b.tokens + elapsed * cap / window) : cap;
  }
  b.last = now;
  // Subtracting only from a whole token keeps the count at 0 or above, which matters because a
  // negative count means a full, unused bucket.
  if (b.tokens < 1) return false;
  if (!peek) b.tokens -= 1;
  return true;
}

bool PeerLimits::idle(const Peer& p, Clock::time_point now) const {
  // The bucket is passed by value, so the refill done by the peek lands in a copy and the peer
  // itself stays unchanged.
  const auto full = [&](Bucket b, std::size_t cap) {
    return b.tokens < 0 || (take(b, cap, now, true) && b.tokens >= static_cast<double>(cap));
  };
  return p.unauthenticated == 0 && p.locked_until <= now && full(p.hellos, settings_.max_refused_hellos) &&
         full(p.fetches, settings_.max_fetches) && full(p.misses, settings_.max_misses);
}

// The caller must hold the mutex. An idle entry behaves like a fresh one, so erasing it forgets no
// limit.
void PeerLimits::sweep(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (idle(it->second, now)) it = peers_.erase(it);
    else ++it;
  }
}

PeerLimits::Admission PeerLimits::admit(const std::string& address) {
  const auto now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (++since_sweep_ >= kSweepEvery) {
    since_sweep_ = 0;
    sweep(now);
  }
  Peer& p = peers_[key(address)];
  if (p.locked_until > now) return Admission::LockedOut;
  if (settings_.max_unauthenticated > 0 && p.unauthenticated >= settings_.max_unauthenticated)
    return Admission::TooManyUnauthenticated;
  ++p.unauthenticated;
  return Admission::Admitted;
}

void PeerLimits::authenticated(const std::string& address) { released(address); }

void PeerLimits::unauthenticated(const std::string& address) {
  const std::string k = key(address);
  std::lock_guard<std::mutex> lock(mutex_);
  ++peers_[k].unauthenticated;
}

void PeerLimits::released(const std::string& address) {
  const std::string k = key(address);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = peers_.find(k);
  if (it != peers_.end() && it->second.unauthenticated > 0) --it->second.unauthenticated;
}

bool PeerLimits::hello_refused(const std::string& address) {
  if (settings_.max_refused_hellos == 0) return false;
  const auto now = clock_.now();
  const std::string k = key(address);
  std::lock_guard<std::mutex> lock(mutex_);
  Peer& p = peers_[k];
  if (take(p.hellos, settings_.max_refused_hellos, now)) return false;
  p.locked_until = now + settings_.lockout;
  return true;
}

PeerLimits::FetchVerdict PeerLimits::fetch(const std::string& address) {
  const auto now = clock_.now();
  const std::string k = key(address);
  std::lock_guard<std::mutex> lock(mutex_);
  Peer& p = peers_[k];
  // A peer out of misses gets no fetches at all until they refill: the next
  // guess would be answered as if it were one.
  if (!take(p.misses, settings_.max_misses, now, true)) return FetchVerdict::TooManyMisses;
  if (!take(p.fetches, settings_.max_fetches, now)) return FetchVerdict::TooManyFetches;
  return FetchVerdict::Allowed;
}

void PeerLimits::missed(const std::string& address) {
  const auto now = clock_.now();
  const std::string k = key(address);
  std::lock_guard<std::mutex> lock(mutex_);
  take(peers_[k].misses, settings_.max_misses, now);
}

PeerLimits::StoreVerdict PeerLimits::store(const std::string& address, const std::string& user_id) {
  const auto now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (++stores_since_sweep_ >= kSweepEvery) {
    stores_since_sweep_ = 0;
    for (auto* counts : {&address_stores_, &user_stores_}) {
      const std::size_t cap = counts == &address_stores_ ? settings_.max_stores : settings_.max_stores_per_user;
      for (auto it = counts->begin(); it != counts->end();) {
        Bucket b = it->second;
        if (take(b, cap, now, true) && b.tokens >= static_cast<double>(cap)) it = counts->erase(it);
        else ++it;
      }
    }
  }
  // Only limits that are on keep counts, so that an unlimited server
  // remembers nothing per user.
  Bucket* by_address = settings_.max_stores > 0 ? &address_stores_[key(address)] : nullptr;
  if (by_address && !take(*by_address, settings_.max_stores, now, true)) return StoreVerdict::TooManyStores;
  Bucket* by_user = settings_.max_stores_per_user > 0 ? &user_stores_[user_id] : nullptr;
  if (by_user && !take(*by_user, settings_.max_stores_per_user, now, true)) return StoreVerdict::TooManyUserStores;
  if (by_address) take(*by_address, settings_.max_stores, now);
  if (by_user) take(*by_user, settings_.max_stores_per_user, now);
  return StoreVerdict::Allowed;
}

PeerLimits::DistinctVerdict PeerLimits::distinct_user(const std::string& identity, std::string_view user_id) {
  const std::size_t cap = settings_.max_distinct_users;
  if (cap == 0) return DistinctVerdict::Allowed;
  const std::uint64_t digest = digest_of(user_id);
  const auto now = clock_.now();
  const auto expired = [&](const Asked& a) { return now - a.since >= settings_.distinct_window; };
  std::lock_guard<std::mutex> lock(asked_mutex_);
  auto it = asked_.find(identity);
  if (it == asked_.end()) {
    const std::size_t most = std::max<std::size_t>(settings_.max_tracked_identities, 1);
    if (asked_.size() >= most) {
      for (auto i = asked_.begin(); i != asked_.end();) {
        if (expired(i->second)) i = asked_.erase(i);
        else ++i;
      }
    }
    if (asked_.size() >= most) {
      asked_.erase(std::min_element(asked_.begin(), asked_.end(),
                                    [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
    }
    it = asked_.emplace(identity, Asked{now, {}, false}).first;
  }
  Asked& a = it->second;
  if (expired(a)) a = Asked{now, {}, false};
  const auto at = std::lower_bound(a.users.begin(), a.users.end(), digest);
  if (at != a.users.end() && *at == digest) return DistinctVerdict::Allowed;
  if (a.users.size() >= cap) {
    if (a.warned) return DistinctVerdict::TooManyUsers;
    a.warned = true;
    return DistinctVerdict::TooManyUsersFirst;
  }
  a.users.insert(at, digest);
  return DistinctVerdict::Allowed;
}

std::size_t PeerLimits::tracked_identities() const {
  std::lock_guard<std::mutex> lock(asked_mutex_);
  return asked_.size();
}

bool PeerLimits::locked_out(const std::string& address) {
  const std::string k = key(address);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = peers_.find(k);
  return it != peers_.end() && it->second.locked_until > clock_.now();
}

std::size_t PeerLimits::lockouts_in_force() const {
  const auto now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [address, p] : peers_)
    if (p.locked_until > now) ++n;
  return n;
}

std::size_t PeerLimits::clear_lockouts() {
  const auto now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t cleared = 0;
  for (auto& [address, p] : peers_) {
    if (p.locked_until > now) ++cleared;
    p.locked_until = Clock::time_point{};
    p.hellos = Bucket{};
  }
  return cleared;
}

std::size_t PeerLimits::tracked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

std::size_t PeerLimits::tracked_store_counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_stores_.size() + user_stores_.size();
}

}  // namespace tav::auth
