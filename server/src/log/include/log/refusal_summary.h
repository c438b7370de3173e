// SPDX-License-Identifier: Apache-2.0
// Refusals counted rather than written one by one. A client that opens
// connections as fast as it can, to be refused or closed each time, would
// otherwise write a line per connection: tens of megabytes a minute, and a
// log nobody can read the real requests in. So the refusals of connections
// that never presented a good code are counted by kind (their result word)
// and client prefix, and summed up at most once an interval:
//
//   refused 12,345 connections from 127.20.0.0/16 in the last 1 s: connection-limit
//
// The first refusal of a kind from a prefix still gets its own line at
// once, with its peer and port (a few such lines per interval; past that
// they are counted too), so that a single refusal reads as before. A kind
// and prefix that had nothing counted for a whole interval are forgotten,
// and their next refusal has its own line again. Each summary names at most
// a few prefixes per kind, the most refused first; the rest of a kind are
// summed in one more line.
//
// It keeps no time of its own: the caller passes the time (the server's
// clock) and calls flush() when due() says.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::log {

class RefusalSummary {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // every: the shortest time between two summaries. most_lines: the own
  // lines allowed per interval, and the prefixes a summary names per kind.
  explicit RefusalSummary(std::chrono::milliseconds every = std::chrono::seconds(1), std::size_t most_lines = 10);

  // One refusal; true when it is to be written on its own line now, false
  // when it was counted for the next summary. Safe from any thread.
  bool refused(std::string_view kind, std::string_view prefix, TimePoint now);

  // When flush() is next to be called: never (nothing counted or
  // remembered), or an interval after the last summary.
  std::optional<TimePoint> due() const;

  // The summary lines (without time or level) of what was counted, once
  // due (or whenever, with force: when the server stops); nothing before.
  std::vector<std::string> flush(TimePoint now, bool force = false);

 private:
  struct Count {
    std::size_t refused = 0;  // since the last summary
    TimePoint since{};        // the first of those
  };

  const std::chrono::milliseconds every_;
  const std::size_t most_lines_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Count> counts_;  // by kind, then prefix
  std::size_t own_lines_ = 0;                                    // in this interval
  TimePoint last_flush_{};
};

// 12345 as "12,345".
std::string with_thousands(std::size_t n);

}  // namespace tav::log
