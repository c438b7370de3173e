// SPDX-License-Identifier: Apache-2.0
// What became of the stores a soak saw acknowledged: each is fetched again
// and its reply judged. The soak writes the list to a file (--acked-file)
// so that the check can run later, once the cluster is whole again
// (tav-load check), and the accounting lives here, apart from the sockets,
// so that a test can drive it with replies of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tav::load {

// One store answered "OK": the user and a digest of the record's bytes
// (64-bit FNV-1a; the records are tens of kilobytes each and a soak
// acknowledges tens of thousands, so the list keeps the digest alone).
struct AckedStore {
  std::string user;
  std::uint64_t digest = 0;
};

std::uint64_t record_digest(const std::string& record);

// A fetch's reply to an acknowledged store's user.
enum class Verdict {
  Same,         // the record, byte for byte (by digest)
  Different,    // some other record: lost
  Missing,      // "#", no record for the user: lost
  Unavailable,  // no reply, or an "ERR ..." refusal: not an answer; ask again
};
Verdict judge(const std::optional<std::string>& reply, std::uint64_t digest);

struct CheckCounts {
  unsigned long found = 0;
  unsigned long lost = 0;       // answered with no record or another one
  unsigned long unchecked = 0;  // never answered: nothing is known of them
};

struct CheckHooks {
  // One try at fetching USER; nullopt when no reply came.
  std::function<std::optional<std::string>(const std::string& user)> fetch;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void()> pause;  // between tries that got no answer
};

// Fetches every store until its reply is an answer. It gives up only when
// no store at all got an answer for PATIENCE: a slow but answering service
// is checked to the end however long that takes, and once it gives up the
// stores not yet asked for count as unchecked, never as lost.
CheckCounts check_acked(const std::vector<AckedStore>& acked, const CheckHooks& hooks,
                        std::chrono::steady_clock::duration patience);

// The list's file: a line "tav-load acked 1", then "USER DIGEST" lines
// (users have no spaces; the digest in hex). False when it cannot be
// written or read.
bool write_acked(const std::string& path, const std::vector<AckedStore>& acked);
bool read_acked(const std::string& path, std::vector<AckedStore>& acked);

}  // namespace tav::load
