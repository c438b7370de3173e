// SPDX-License-Identifier: Apache-2.0
// Refusals counted by kind and prefix and summed up at most once an
// interval, on times the cases give.
#include "log/refusal_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::log {
namespace {

using namespace std::chrono_literals;
using TimePoint = RefusalSummary::TimePoint;

const TimePoint kStart = TimePoint(std::chrono::hours(1000));

TEST(RefusalSummary, NumbersHaveThousandsSeparators) {
  const struct {
    std::size_t n;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {999, "999"},
               {1000, "1,000"},
               {12345, "12,345"},
               {640000, "640,000"},
               {1234567, "1,234,567"}};
  for (const auto& c : cases) EXPECT_EQ(with_thousands(c.n), c.text) << c.n;
}

TEST(RefusalSummary, TheFirstOfAKindFromAPrefixHasItsLineTheRestAreSummedOnceAnInterval) {
  RefusalSummary s(1000ms, 10);
  EXPECT_FALSE(s.due()) << "nothing yet";
  EXPECT_TRUE(s.refused("connection-limit", "10.0.0.0/16", kStart));
  EXPECT_TRUE(s.refused("limit:unauthenticated", "10.0.0.0/16", kStart)) << "another kind";
  EXPECT_TRUE(s.refused("connection-limit", "10.1.0.0/16", kStart)) << "another prefix";
  for (int i = 0; i < 12345; ++i) EXPECT_FALSE(s.refused("connection-limit", "10.0.0.0/16", kStart + 10ms));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.refused("connection-limit", "10.1.0.0/16", kStart + 200ms));
  ASSERT_TRUE(s.due());
  EXPECT_EQ(*s.due(), kStart + 1s) << "an interval after the first refusal";
  EXPECT_TRUE(s.flush(kStart + 999ms).empty()) << "not before it";
  EXPECT_EQ(s.flush(kStart + 1s),
            (std::vector<std::string>{"refused 12,345 connections from 10.0.0.0/16 in the last 1 s: connection-limit",
                                      "refused 3 connections from 10.1.0.0/16 in the last 1 s: connection-limit"}));
  // Still refused: summed again, one line per interval, never a line each.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.refused("connection-limit", "10.0.0.0/16", kStart + 1500ms));
  EXPECT_TRUE(s.flush(kStart + 1800ms).empty()) << "at most once an interval";
  EXPECT_EQ(s.flush(kStart + 2s),
            std::vector<std::string>{"refused 5 connections from 10.0.0.0/16 in the last 1 s: connection-limit"});
  // A whole interval with nothing: forgotten, and the next one has its own
  // line again.
  EXPECT_TRUE(s.due());
  EXPECT_TRUE(s.flush(kStart + 3s).empty());
  EXPECT_FALSE(s.due()) << "nothing left to count or forget";
  EXPECT_TRUE(s.refused("connection-limit", "10.0.0.0/16", kStart + 10s));
  EXPECT_FALSE(s.refused("connection-limit", "10.0.0.0/16", kStart + 10s));
  EXPECT_EQ(s.flush(kStart + 11s),
            std::vector<std::string>{"refused 1 connection from 10.0.0.0/16 in the last 1 s: connection-limit"});
}

TEST(RefusalSummary, ACrowdOfPrefixesIsNamedAFewAtATimeAndTheRestSummed) {
  RefusalSummary s(1000ms, 3);
  // 100 prefixes, each refused (i + 1) times: three own lines in all, the
  // rest counted; the summary names the three most refused.
  std::size_t own = 0;
  for (int p = 0; p < 100; ++p)
    for (int i = 0; i <= p; ++i) own += s.refused("evicted", "192.0.2." + std::to_string(p), kStart + 1ms * p);
  EXPECT_EQ(own, 3u);
  const auto lines = s.flush(kStart + 1s);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refused 100 connections from 192.0.2.99 in the last 1 s: evicted",
                       "refused 99 connections from 192.0.2.98 in the last 1 s: evicted",
                       "refused 98 connections from 192.0.2.97 in the last 1 s: evicted",
                       "refused 4,750 connections from 96 more prefixes in the last 1 s: evicted",
                   }));
  // 5,050 refusals in all: three lines of their own, 5,047 in the summary.
}

}  // namespace
}  // namespace tav::log
