// SPDX-License-Identifier: Apache-2.0
// The store rules over an engine's primitive steps, with an engine that
// records the steps asked of it: what each rule decides, and that it asks
// no step it does not need (each one is a round trip on PostgreSQL, and a
// read of a whole record on SQLite).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/store_rules.h"

namespace tav::storage {
namespace {

class RecordingWrites final : public VersionWrites {
 public:
  // The user's current record, if any, and whether the lock finds its
  // stored_at at no cost (PostgreSQL does not when it waited for a writer).
  std::optional<StoredCertificate> current;
  bool stamp_with_lock = true;
  // First stores that lose to another one before this one's goes in.
  int first_stores_lost = 0;
  std::int64_t last = 0;
  std::vector<std::string> steps;

  std::optional<Current> lock_current(std::string_view, bool) override {
    steps.push_back("lock");
    if (!current) return std::nullopt;
    Current c;
    c.version = current->version;
    if (stamp_with_lock) c.stored_at = current->stored_at;
    return c;
  }
  StoredCertificate locked_record(std::string_view) override {
    steps.push_back("read record");
    return *current;
  }
  std::int64_t last_version(std::string_view) override {
    steps.push_back("last version");
    return last;
  }
  bool insert_first(const CertificateRecord& r, std::int64_t version, std::int64_t now,
                    const std::string& peer) override {
    steps.push_back("insert " + std::to_string(version));
    if (first_stores_lost > 0) {
      --first_stores_lost;
      current = StoredCertificate{r, now - 1, version, "winner"};  // the winner's record
      return false;
    }
    current = StoredCertificate{r, now, version, peer};
    return true;
  }
  void replace(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer,
               std::size_t keep_versions) override {
    steps.push_back("replace " + std::to_string(version) + " keep " + std::to_string(keep_versions));
    current = StoredCertificate{r, now, version, peer};
  }
  std::optional<CertificateRecord> version_of(std::string_view user_id, std::int64_t version) override {
    steps.push_back("version " + std::to_string(version));
    if (version < 1 || version > last) return std::nullopt;
    return CertificateRecord{std::string(user_id), "old", "k", "c"};
  }
};

CertificateRecord record() { return CertificateRecord{"hong", "F", "k", "c"}; }
StoredCertificate existing(std::int64_t version, std::int64_t stored_at) {
  return StoredCertificate{record(), stored_at, version, "p"};
}

TEST(StoreRules, EachStoreAsksOnlyTheStepsItsOptionsNeed) {
  enum class Judge { None, Yes, No };
  const struct {
    const char* name;
    std::optional<StoredCertificate> current;
    bool stamp_with_lock;
    std::optional<std::int64_t> expect;
    Judge judge;
    std::optional<RecordStamp> judged;
    std::size_t keep;
    bool stored;
    std::int64_t version;
    int asked;
    std::vector<std::string> steps;
  } cases[] = {
      {"first_store",
       std::nullopt,
       true,
       std::nullopt,
       Judge::None,
       std::nullopt,
       0,
       true,
       1,
       0,
       {"lock", "last version", "insert 1"}},
      {"replace_and_trim",
       existing(3, 30),
       true,
       std::nullopt,
       Judge::None,
       std::nullopt,
       5,
       true,
       4,
       0,
       {"lock", "replace 4 keep 5"}},
      {"expected_version_holds",
       existing(3, 30),
       true,
       3,
       Judge::None,
       std::nullopt,
       0,
       true,
       4,
       0,
       {"lock", "replace 4 keep 0"}},
      {"expected_version_differs", existing(3, 30), true, 2, Judge::Yes, std::nullopt, 0, false, 3, 0, {"lock"}},
      {"expected_none_but_one_exists", existing(3, 30), true, 0, Judge::None, std::nullopt, 0, false, 3, 0, {"lock"}},
      {"judge_reads_the_record",
       existing(3, 30),
       true,
       std::nullopt,
       Judge::Yes,
       std::nullopt,
       0,
       true,
       4,
       1,
       {"lock", "read record", "replace 4 keep 0"}},
      {"judge_refuses",
       existing(3, 30),
       true,
       std::nullopt,
       Judge::No,
       std::nullopt,
       0,
       false,
       3,
       1,
       {"lock", "read record"}},
      {"verdict_on_this_record_holds",
       existing(3, 30),
       true,
       std::nullopt,
       Judge::No,
       RecordStamp{3, 30},
       0,
       true,
       4,
       0,
       {"lock", "replace 4 keep 0"}},
      {"verdict_on_this_record_stamp_read_once",
       existing(3, 30),
       false,
       std::nullopt,
       Judge::No,
       RecordStamp{3, 30},
       0,
       true,
       4,
       0,
       {"lock", "read record", "replace 4 keep 0"}},
      {"verdict_on_another_record_read_once",
       existing(3, 30),
       false,
       std::nullopt,
       Judge::Yes,
       RecordStamp{3, 29},
       0,
       true,
       4,
       1,
       {"lock", "read record", "replace 4 keep 0"}},
      {"verdict_on_no_record_for_a_new_user",
       std::nullopt,
       true,
       std::nullopt,
       Judge::No,
       RecordStamp{},
       0,
       true,
       1,
       0,
       {"lock", "last version", "insert 1"}},
      {"verdict_on_no_record_but_one_exists",
       existing(3, 30),
       true,
       std::nullopt,
       Judge::No,
       RecordStamp{},
       0,
       false,
       3,
       1,
       {"lock", "read record"}},
      {"judge_of_a_new_user_reads_nothing",
       std::nullopt,
       true,
       std::nullopt,
       Judge::Yes,
       std::nullopt,
       0,
       true,
       1,
       1,
       {"lock", "last version", "insert 1"}},
  };
  for (const auto& c : cases) {
    RecordingWrites writes;
    writes.current = c.current;
    writes.stamp_with_lock = c.stamp_with_lock;
    StoreOptions options("peer", c.expect);
    options.judged = c.judged;
    options.keep_versions = c.keep;
    int asked = 0;
    if (c.judge != Judge::None)
      options.judge = [&, yes = c.judge == Judge::Yes](const std::optional<StoredCertificate>& seen) {
        ++asked;
        EXPECT_EQ(seen.has_value(), c.current.has_value()) << c.name;
        return yes;
      };
    const StoreResult r = put_version(writes, record(), options, 100, nullptr);
    EXPECT_EQ(r.stored, c.stored) << c.name;
    EXPECT_EQ(r.version, c.version) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(writes.steps, c.steps) << c.name;
  }
}

// A first store that another one beat to the user replaces the winner's
// record, and is judged against it, not against no record.
TEST(StoreRules, AFirstStoreThatLostTheRaceIsJudgedAgainstTheWinner) {
  RecordingWrites writes;
  writes.first_stores_lost = 1;
  StoreOptions options("peer");
  options.judged = RecordStamp{};
  std::vector<std::string> seen;
  options.judge = [&](const std::optional<StoredCertificate>& current) {
    seen.push_back(current ? current->peer : "nothing");
    return true;
  };
  const StoreResult r = put_version(writes, record(), options, 100, nullptr);
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"winner"});
  EXPECT_EQ(writes.steps,
            (std::vector<std::string>{"lock", "last version", "insert 1", "lock", "read record", "replace 2 keep 0"}));
}

TEST(StoreRules, AJudgeThatThrowsFailsItsStoreWhereverTheErrorGoes) {
  for (const bool collected : {true, false}) {
    RecordingWrites writes;
    writes.current = existing(3, 30);
    StoreOptions options("peer");
    options.judge = [](const std::optional<StoredCertificate>&) -> bool { throw std::runtime_error("judge failed"); };
    std::exception_ptr error;
    if (collected) {
      const StoreResult r = put_version(writes, record(), options, 100, &error);
      EXPECT_FALSE(r.stored);
      EXPECT_EQ(r.version, 3);
      EXPECT_TRUE(error);
    } else {
      EXPECT_THROW(put_version(writes, record(), options, 100, nullptr), std::runtime_error);
    }
    EXPECT_EQ(writes.current->version, 3) << "nothing replaced";
  }
}

TEST(StoreRules, ARestoreCopiesAnOldVersionAsTheNewestOrNothing) {
  const struct {
    const char* name;
    std::int64_t version;
    std::optional<std::int64_t> result;
    std::vector<std::string> steps;
  } cases[] = {
      {"an_old_version", 2, 4, {"lock", "version 2", "lock", "replace 4 keep 0"}},
      {"the_current_one", 3, 3, {"lock"}},
      {"one_it_never_had", 7, std::nullopt, {"lock", "version 7"}},
  };
  for (const auto& c : cases) {
    RecordingWrites writes;
    writes.current = existing(3, 30);
    writes.last = 3;
    EXPECT_EQ(restore_version(writes, "hong", c.version, "restore", 100), c.result) << c.name;
    EXPECT_EQ(writes.steps, c.steps) << c.name;
  }
}

TEST(StoreRules, APurgeRemovesWhatItFoundInBatchesOfTheBound) {
  const struct {
    const char* name;
    std::size_t keep;
    std::size_t batch_rows;
    std::size_t found;
    std::vector<std::size_t> batches;
  } cases[] = {
      {"no_retention_reads_nothing", 0, 3, 7, {}},
      {"batches_of_three", 2, 3, 7, {3, 3, 1}},
      {"a_bound_of_zero_is_one", 2, 0, 2, {1, 1}},
      {"nothing_found", 2, 3, 0, {}},
  };
  for (const auto& c : cases) {
    Retention retention{c.keep, std::chrono::seconds(0)};
    retention.batch_rows = c.batch_rows;
    std::vector<std::size_t> told;
    retention.after_batch = [&](const PurgeBatch& b) { told.push_back(b.rows); };
    int finds = 0;
    std::vector<std::size_t> removed;
    const std::size_t total = purge_in_batches(
        retention,
        [&](const PurgeCut& cut, std::int64_t after_id, std::size_t) {
          ++finds;
          EXPECT_EQ(cut.keep, static_cast<std::int64_t>(c.keep)) << c.name;
          EXPECT_EQ(after_id, 0) << c.name;
          std::vector<std::int64_t> ids;
          for (std::size_t i = 0; i < c.found; ++i) ids.push_back(static_cast<std::int64_t>(10 + i));
          return ids;
        },
        [&](const std::vector<std::int64_t>&, std::size_t from, std::size_t to) {
          removed.push_back(to - from);
          return PurgeBatch{to - from, {}};
        });
    EXPECT_EQ(removed, c.batches) << c.name;
    EXPECT_EQ(told, c.batches) << c.name;
    std::size_t sum = 0;
    for (std::size_t n : c.batches) sum += n;
    EXPECT_EQ(total, sum) << c.name;
    EXPECT_EQ(finds, c.keep == 0 ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace tav::storage
