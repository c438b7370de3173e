// SPDX-License-Identifier: Apache-2.0
// Limits per client address. Every workstation shares one access code, so
// the server cannot tell users apart; what it can tell apart is addresses,
// and a workstation that guesses codes or user IDs, or holds connections
// open without saying hello, is held back by address without touching the
// others. The distinct users fetched are counted per client identity
// instead (ClientIdentity: the address, or a scoped code wherever it is
// used from).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/clock.h"

namespace tav::auth {

// How many addresses count as one client. A host is given a whole IPv6
// /64 as readily as one IPv4 address, so a limit per IPv6 address would be
// no limit at all.
struct AddressGrouping {
  unsigned ipv4_prefix = 32;  // 1-32
  unsigned ipv6_prefix = 64;  // 1-128
};

// The client an address counts as, for every per-address limit: the address
// with the bits past the prefix cleared, written "192.0.2.1" (or
// "2001:db8::1") when the prefix is the whole address and "192.0.2.0/24"
// ("2001:db8:1:2::/64") otherwise. IPv4 addresses mapped into IPv6 count as
// IPv4. Text that is no address (a key already) is returned as it is.
std::string address_key(std::string_view address, const AddressGrouping& grouping);

struct PeerLimitSettings {
  // Refused hellos allowed per window; one more locks the address out.
  std::size_t max_refused_hellos = 10;
  std::chrono::milliseconds lockout{300000};
  // Connections that have not (yet) presented a good code, per address.
  std::size_t max_unauthenticated = 16;
  // Fetches, and fetches answered "#", allowed per window (as a steady rate
  // with that much burst).
  std::size_t max_fetches = 600;
  std::size_t max_misses = 60;
  std::chrono::milliseconds window{60000};
  // Stores allowed per window from one address, and to one user ID from
  // anywhere (a password change followed by a renewal is two). Each store
  // rewrites a record and grows its history; without a bound one host could
  // grow the database as fast as the disk takes it.
  std::size_t max_stores = 60;
  std::size_t max_stores_per_user = 10;
  // Distinct user IDs one client identity may fetch per distinct_window,
  // whether they have a record or not: a workstation asks for the few users
  // who sit at it, a key harvest for everyone. The window is fixed, from
  // the identity's first fetch in it; IDs asked for again cost nothing.
  std::size_t max_distinct_users = 200;
  std::chrono::milliseconds distinct_window{3600000};
  // Identities whose windows are remembered at once; past it the one whose
  // window began first is forgotten (a client needs this many identities of
  // its own, each with its allowance, to have one of them forgotten).
  std::size_t max_tracked_identities = 16384;
  // Each limit is off when its count is 0.
  // Every count above is kept per address_key() of the client's address.
  AddressGrouping grouping;
};

// Every address given to these is counted under its address_key().
class PeerLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // The windows and lockouts go by clock, which must outlive this.
  explicit PeerLimits(PeerLimitSettings settings = {}, clock::Clock& clock = clock::steady());

  enum class Admission { Admitted, LockedOut, TooManyUnauthenticated };
  // A new connection from address; when admitted it counts as
  // unauthenticated until authenticated() or released().
  Admission admit(const std::string& address);
  void authenticated(const std::string& address);    // one connection leaves the count
  void unauthenticated(const std::string& address);  // and one comes back (a later refused hello)
  void released(const std::string& address);         // an unauthenticated connection closed

  // A refused hello; true when it locks the address out (the connection
  // should then close too).
  bool hello_refused(const std::string& address);

  enum class FetchVerdict { Allowed, TooManyFetches, TooManyMisses };
  FetchVerdict fetch(const std::string& address);
  void missed(const std::string& address);  // the fetch was answered "#"

  enum class StoreVerdict { Allowed, TooManyStores, TooManyUserStores };
  // A refused store takes nothing from either count.
  StoreVerdict store(const std::string& address, const std::string& user_id);

  enum class DistinctVerdict {
    Allowed,
    TooManyUsers,       // a new user ID past the identity's allowance
    TooManyUsersFirst,  // the same, for the first time in the identity's window (worth a warning)
  };
  // identity (ClientIdentity::key) asks for user_id. Refused, the ID is not
  // counted.
  DistinctVerdict distinct_user(const std::string& identity, std::string_view user_id);

  const PeerLimitSettings& settings() const { return settings_; }

  bool locked_out(const std::string& address);
  // Lifts every lockout and refills the refused-hello allowance of every
  // address (an operator who reloads the codes wants the hosts that were
  // refused under the old ones back at once); returns how many addresses
  // were locked out.
  std::size_t clear_lockouts();
  // Addresses locked out now (a walk over every address with state: for a
  // metrics scrape, not the request path).
  std::size_t lockouts_in_force() const;
  std::size_t tracked() const;               // addresses with state, for tests of the clean-up
  std::size_t tracked_store_counts() const;  // addresses and user IDs with store counts, likewise
  std::size_t tracked_identities() const;    // identities with a distinct-users window, likewise

 private:
  struct Bucket {
    double tokens = -1;  // -1: full, not yet used
    Clock::time_point last{};
  };
  struct Peer {
    std::size_t unauthenticated = 0;
    Bucket hellos, fetches, misses;
    Clock::time_point locked_until{};
  };

  // Refills at capacity per window; true when a token was there to take
  // (take) or is there (peek).
  bool take(Bucket& b, std::size_t capacity, Clock::time_point now, bool peek = false) const;
  std::string key(const std::string& address) const { return address_key(address, settings_.grouping); }
  bool idle(const Peer& p, Clock::time_point now) const;
  void sweep(Clock::time_point now);

  PeerLimitSettings settings_;
  clock::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
  std::size_t since_sweep_ = 0;
  // Store counts, kept apart from the per-connection state above: the user
  // IDs come from clients, and both maps are swept by their own count.
  std::unordered_map<std::string, Bucket> address_stores_, user_stores_;
  std::size_t stores_since_sweep_ = 0;

  // The user IDs each identity asked for in its window, as 64 bits of their
  // SHA-256, sorted: at most max_distinct_users of them, whatever the IDs'
  // length. Under a mutex of its own, apart from the per-connection state.
  struct Asked {
    Clock::time_point since{};
    std::vector<std::uint64_t> users;
    bool warned = false;
  };
  mutable std::mutex asked_mutex_;
  std::unordered_map<std::string, Asked> asked_;
};

}  // namespace tav::auth
