// SPDX-License-Identifier: Apache-2.0
// The soak's final accounting: which acknowledged stores count as lost and
// which as unchecked, driven by scripted replies and a clock of its own.
#include "acked_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tav::load {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Reply = std::optional<std::string>;

const Reply kNoReply = std::nullopt;

std::string record_of(const std::string& user) { return "Folder-" + user + "$key$cert"; }

// A service whose replies to each user are scripted: the Nth fetch of a
// user gets its Nth reply, the last one again after that. Each fetch costs
// `fetch_cost` of the fake clock, each pause 100 ms.
struct ScriptedService {
  std::map<std::string, std::vector<Reply>> script;
  Clock::duration fetch_cost = milliseconds(1);
  Clock::time_point clock{};
  std::map<std::string, std::size_t> asked;

  CheckHooks hooks() {
    return CheckHooks{[this](const std::string& user) {
                        clock += fetch_cost;
                        const auto& replies = script.at(user);
                        const std::size_t n = asked[user]++;
                        return replies[std::min(n, replies.size() - 1)];
                      },
                      [this] { return clock; }, [this] { clock += milliseconds(100); }};
  }
};

struct Case {
  const char* name;
  // Per user, in order: its replies ("=" stands for its own record).
  std::vector<std::vector<Reply>> replies;
  Clock::duration fetch_cost;
  CheckCounts want;
};

const Reply kSame = std::string("=");

TEST(AckedCheckTest, CountsEachStoreByItsReplies) {
  const auto patience = seconds(30);
  const std::vector<Case> cases = {
      {"every store found", {{kSame}, {kSame}, {kSame}}, milliseconds(1), {3, 0, 0}},
      {"no record, or another record, is lost",
       {{std::string("#")}, {std::string("Folder-x$key$cert")}, {kSame}},
       milliseconds(1),
       {1, 2, 0}},
      {"refusals and silence before the answer are asked again",
       {{std::string("ERR storage unavailable"), kNoReply, std::string("ERR too many requests"), kSame}, {kSame}},
       milliseconds(1),
       {2, 0, 0}},
      // A loaded machine: every fetch takes 12 s, and the whole check far
      // longer than the patience; each store still gets its answer.
      {"a slow service that answers is checked to the end",
       {{kSame}, {kSame}, {kSame}, {kSame}, {kSame}, {std::string("#")}},
       seconds(12),
       {5, 1, 0}},
      {"silence shorter than the patience is waited out",
       {{kSame},
        [] {
          std::vector<Reply> r(150, kNoReply);  // 15 s of tries and pauses
          r.push_back(kSame);
          return r;
        }(),
        {kSame}},
       milliseconds(1),
       {3, 0, 0}},
      {"a service that never answers leaves every store unchecked, none lost",
       {{kNoReply}, {kNoReply}, {std::string("ERR storage unavailable")}},
       milliseconds(1),
       {0, 0, 3}},
      {"a service that goes silent midway: the rest unchecked, none lost",
       {{kSame}, {kSame}, {kNoReply}, {kSame}, {std::string("#")}},
       milliseconds(1),
       {2, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.fetch_cost = c.fetch_cost;
    std::vector<AckedStore> acked;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      const std::string user = "u" + std::to_string(i);
      acked.push_back({user, record_digest(record_of(user))});
      for (Reply r : c.replies[i]) service.script[user].push_back(r == kSame ? Reply(record_of(user)) : r);
    }
    const CheckCounts got = check_acked(acked, service.hooks(), patience);
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.lost, c.want.lost);
    EXPECT_EQ(got.unchecked, c.want.unchecked);
  }
}

// Giving up is bounded: once nothing answers, the check ends within the
// patience (and a try) of the last answer, not a patience per store.
TEST(AckedCheckTest, GivesUpOncePatienceRunsOutWithoutAnAnswer) {
  ScriptedService service;
  std::vector<AckedStore> acked;
  for (int i = 0; i < 1000; ++i) {
    const std::string user = "u" + std::to_string(i);
    acked.push_back({user, record_digest(record_of(user))});
    service.script[user] = {i == 0 ? Reply(record_of(user)) : kNoReply};
  }
  const CheckCounts got = check_acked(acked, service.hooks(), seconds(30));
  EXPECT_EQ(got.found, 1u);
  EXPECT_EQ(got.unchecked, 999u);
  EXPECT_LE(service.clock - Clock::time_point{}, seconds(31));
}

TEST(AckedCheckTest, ListFileRoundTripsAndRefusesAnotherFormat) {
  char dir[] = "/tmp/tav-acked-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/acked";
  const std::vector<AckedStore> acked = {{"soak-1-2-0-0", record_digest("a$b$c")}, {"soak-1-2-15-9", 0}};
  ASSERT_TRUE(write_acked(path, acked));
  std::vector<AckedStore> back;
  ASSERT_TRUE(read_acked(path, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].user, "soak-1-2-0-0");
  EXPECT_EQ(back[0].digest, record_digest("a$b$c"));
  EXPECT_EQ(back[1].digest, 0u);
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("soak-1-2-0-0 0123\n", f);
    std::fclose(f);
  }
  back.clear();
  EXPECT_FALSE(read_acked(path, back));
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tav::load
