// SPDX-License-Identifier: Apache-2.0
// Counting refusals and summing them up.
#include "log/refusal_summary.h"

#include <algorithm>

namespace tav::log {

std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

RefusalSummary::RefusalSummary(std::chrono::milliseconds every, std::size_t most_lines)
    : every_(every), most_lines_(most_lines) {}

bool RefusalSummary::refused(std::string_view kind, std::string_view prefix, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a quiet spell the interval starts with this refusal.
  if (counts_.empty() && now - last_flush_ >= every_) last_flush_ = now;
  const auto [it, first] = counts_.try_emplace({std::string(kind), std::string(prefix)});
  if (first && own_lines_ < most_lines_) {
    ++own_lines_;
    return true;
  }
  Count& c = it->second;
  if (c.refused++ == 0) c.since = now;
  return false;
}

std::optional<RefusalSummary::TimePoint> RefusalSummary::due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kinds and prefixes remembered without a count are due too: to be
  // forgotten.
  if (counts_.empty()) return std::nullopt;
  return last_flush_ + every_;
}

namespace {

std::string seconds_since(RefusalSummary::TimePoint since, RefusalSummary::TimePoint now) {
  // Whole seconds, rounded up: "in the last 1 s" for anything within one.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return with_thousands(static_cast<std::size_t>(std::max<long long>(1, (ms + 999) / 1000)));
}

std::string connections(std::size_t n) { return with_thousands(n) + (n == 1 ? " connection" : " connections"); }

}  // namespace

std::vector<std::string> RefusalSummary::flush(TimePoint now, bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  if (!force && now < last_flush_ + every_) return lines;
  last_flush_ = now;
  own_lines_ = 0;
  // Per kind, the prefixes with something counted, the most refused first.
  auto it = counts_.begin();
  while (it != counts_.end()) {
    const std::string& kind = it->first.first;
    std::vector<std::pair<const std::string*, Count*>> counted;
    auto end = it;
    for (; end != counts_.end() && end->first.first == kind; ++end)
      if (end->second.refused > 0) counted.emplace_back(&end->first.second, &end->second);
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.second->refused > b.second->refused; });
    std::size_t rest = 0, rest_prefixes = 0;
    TimePoint rest_since = now;
    for (std::size_t i = 0; i < counted.size(); ++i) {
      const Count& c = *counted[i].second;
      if (i < most_lines_) {
        lines.push_back("refused " + connections(c.refused) + " from " + *counted[i].first + " in the last " +
                        seconds_since(c.since, now) + " s: " + kind);
      } else {
        rest += c.refused;
        ++rest_prefixes;
        rest_since = std::min(rest_since, c.since);
      }
    }
    if (rest > 0)
      lines.push_back("refused " + connections(rest) + " from " + with_thousands(rest_prefixes) +
                      " more prefixes in the last " + seconds_since(rest_since, now) + " s: " + kind);
    // What had nothing counted for a whole interval is forgotten; the rest
    // starts counting again.
    for (; it != end;) {
      if (it->second.refused == 0) {
        it = counts_.erase(it);
      } else {
        it->second.refused = 0;
        ++it;
      }
    }
  }
  return lines;
}

}  // namespace tav::log
