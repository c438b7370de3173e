// SPDX-License-Identifier: Apache-2.0
// tav-load soak: N connections, each storing a record for a user of its own
// (a new user every time, so that no later store hides an earlier one) and
// fetching it back at once, for --duration seconds, through whatever
// faults happen meanwhile: a connection that closes or stops answering is
// opened again. Then every store that was answered "OK" is fetched once
// more and compared byte for byte.
//
// Figures: stores acknowledged, stores failed (any other answer or none),
// fetches that failed, stale fetches (a fetch right after an acknowledged
// store that returned anything else), the longest time without an
// acknowledged store (the outage as the clients saw it), and lost: the
// acknowledged stores the final check did not find with their bytes.
//
// With --acked-file the soak writes its acknowledged stores there instead
// of checking them, and `tav-load check --acked-file` checks them later:
// after a fault has been healed and the cluster is whole again, which is
// the only time a store not found means a store lost (acked_check.h).
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acked_check.h"
#include "modes.h"
#include "wire.h"
#include "workload.h"

namespace tav::load {
namespace {

// No reply in this long: the connection is given up and opened again. The
// server answers every request within its database time limit (12 s by
// default), so only a lost connection or server stays silent longer.
constexpr int kReplyTimeoutSeconds = 20;
// Between attempts to connect again.
constexpr std::chrono::milliseconds kReconnectPause{100};
// The final check gives up when no record got an answer for this long.
constexpr std::chrono::seconds kCheckPatience{30};

int open_session(const Options& o, const Workload& w) {
  const int fd = connect_to(o.host, o.port);
  if (fd < 0) return -1;
  timeval tv{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!hello_ok(w, blocking_request(fd, Target::Tav, hello_request(w)))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every acknowledged store fetched once more, on one connection opened
// again whenever it breaks.
CheckCounts check_stores(const Options& o, const Workload& w, const std::vector<AckedStore>& acked) {
  int fd = -1;
  CheckHooks hooks;
  hooks.fetch = [&](const std::string& user) -> std::optional<std::string> {
    if (fd < 0) fd = open_session(o, w);
    if (fd < 0) return std::nullopt;
    auto got = blocking_request(fd, Target::Tav, tav_frame('X', user));
    if (!got) {
      ::close(fd);
      fd = -1;
    }
    return got;
  };
  hooks.now = [] { return Clock::now(); };
  hooks.pause = [] { std::this_thread::sleep_for(kReconnectPause); };
  const CheckCounts c = check_acked(acked, hooks, kCheckPatience);
  if (fd >= 0) ::close(fd);
  return c;
}

}  // namespace

int soak(const Options& o) {
  if (!std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  const Workload w = make_workload(o);
  // Users of this run alone: a second run against the same database
  // starts from users of its own.
  const std::string prefix = "soak-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  std::mutex mutex;
  std::vector<AckedStore> acked;
  std::vector<Clock::time_point> ack_times;
  std::atomic<unsigned long> failed_stores{0}, failed_fetches{0}, stale{0}, reconnects{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.connections; ++i)
    threads.emplace_back([&, i] {
      std::mt19937 rng(i + 1);
      int fd = -1;
      for (unsigned seq = 0; Clock::now() < end; ++seq) {
        if (fd < 0) {
          fd = open_session(o, w);
          if (fd < 0) {
            std::this_thread::sleep_for(kReconnectPause);
            continue;
          }
          ++reconnects;
        }
        const std::string user = prefix + "-" + std::to_string(i) + "-" + std::to_string(seq);
        const std::string record = w.record(i * 1000003u + seq, rng);
        const auto reply = blocking_request(fd, Target::Tav, tav_frame('W', user + "$" + record));
        if (!reply) {
          ::close(fd);
          fd = -1;
          ++failed_stores;
          continue;
        }
        if (*reply != "OK") {
          ++failed_stores;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          acked.push_back(AckedStore{user, record_digest(record)});
          ack_times.push_back(Clock::now());
        }
        const auto fetched = blocking_request(fd, Target::Tav, tav_frame('X', user));
        if (!fetched) {
          ::close(fd);
          fd = -1;
          ++failed_fetches;
        } else if (fetched->rfind("ERR", 0) == 0) {
          ++failed_fetches;
        } else if (*fetched != record) {
          ++stale;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : threads) t.join();

  std::sort(ack_times.begin(), ack_times.end());
  double longest_gap = 0;
  Clock::time_point last = start;
  for (const auto& t : ack_times) {
    longest_gap = std::max(longest_gap, std::chrono::duration<double>(t - last).count());
    last = t;
  }
  longest_gap = std::max(longest_gap, std::chrono::duration<double>(end - last).count());

  if (!o.acked_file.empty()) {
    if (!write_acked(o.acked_file, acked)) {
      std::fprintf(stderr, "tav-load: cannot write %s\n", o.acked_file.c_str());
      return 2;
    }
    std::printf(
        "soak connections=%u seconds=%.1f acked=%zu failed_stores=%lu failed_fetches=%lu stale=%lu sessions=%lu "
        "longest_gap_s=%.2f check=later\n",
        o.connections, o.duration, acked.size(), failed_stores.load(), failed_fetches.load(), stale.load(),
        reconnects.load(), longest_gap);
    return stale == 0 && !acked.empty() ? 0 : 1;
  }
  const CheckCounts c = check_stores(o, w, acked);
  std::printf(
      "soak connections=%u seconds=%.1f acked=%zu failed_stores=%lu failed_fetches=%lu stale=%lu sessions=%lu "
      "longest_gap_s=%.2f lost=%lu unchecked=%lu\n",
      o.connections, o.duration, acked.size(), failed_stores.load(), failed_fetches.load(), stale.load(),
      reconnects.load(), longest_gap, c.lost, c.unchecked);
  return c.lost == 0 && c.unchecked == 0 && stale == 0 && !acked.empty() ? 0 : 1;
}

int check(const Options& o) {
  if (!std::getenv("TAV_ACCESS_CODE") || o.acked_file.empty()) {
    std::fprintf(stderr, "tav-load: check needs TAV_ACCESS_CODE and --acked-file\n");
    return 2;
  }
  std::vector<AckedStore> acked;
  if (!read_acked(o.acked_file, acked)) {
    std::fprintf(stderr, "tav-load: %s is not a list of acknowledged stores\n", o.acked_file.c_str());
    return 2;
  }
  const auto start = Clock::now();
  const CheckCounts c = check_stores(o, make_workload(o), acked);
  std::printf("check acked=%zu found=%lu lost=%lu unchecked=%lu seconds=%.1f\n", acked.size(), c.found, c.lost,
              c.unchecked, std::chrono::duration<double>(Clock::now() - start).count());
  return c.lost == 0 && c.unchecked == 0 ? 0 : 1;
}

}  // namespace tav::load
