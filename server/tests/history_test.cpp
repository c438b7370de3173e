// SPDX-License-Identifier: Apache-2.0
// Versions, their peers, the retention, restore, delete and backup, on
// SQLite and PostgreSQL alike; and the upgrade of a database from before
// versions were kept.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engines.h"
#include "storage/test_hooks.h"

namespace tav::storage {
namespace {

using namespace std::chrono_literals;
using test::valid_record;

class HistoryTest : public test::EngineTest {
 protected:
  // Stores n versions for user, tags "v1".."vn", each from its own peer.
  std::vector<CertificateRecord> store_versions(const std::string& user, int n) {
    std::vector<CertificateRecord> out;
    // Numbers start at 1, so the user must have no current record when this is called; otherwise
    // the version check below fails. A removed user qualifies again, since its count restarts.
    // After n stores the current version is n and the history holds 1 to n - 1.
    for (int i = 1; i <= n; ++i) {
      out.push_back(valid_record(user, "F" + std::to_string(i), "v" + std::to_string(i)));
      const auto r = store_->store_version(out.back(), StoreOptions{"10.0.0." + std::to_string(i), std::nullopt});
      EXPECT_TRUE(r.stored);
      EXPECT_EQ(r.version, i);
    }
    return out;
  }

  std::vector<std::int64_t> versions_in_history(const std::string& user) {
    std::vector<std::int64_t> out;
    // Keeps the order the store returns, oldest first, so that callers can compare whole vectors
    // and catch a wrong order as well as a missing row.
    for (const auto& h : store_->history(user)) out.push_back(h.version);
    return out;
  }

  // Moves the times of user's versions up to max_version back by age, as if
  // they had been stored (and replaced) that long before: the engines take
  // their times from the wall clock, which a test cannot move.
  void backdate(const std::string& user, std::int64_t max_version, std::chrono::seconds age) {
    const std::string by = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(age).count());
    const std::string set = "UPDATE certificate_versions SET stored_at = stored_at - " + by +
                            ", replaced_at = replaced_at - " + by + " WHERE version <= " + std::to_string(max_version) +
                            " AND user_id = ";
    if (GetParam() == test::Engine::Sqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.file("tav.db").c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 10000);
      const std::string sql = set + "CAST('" + user + "' AS BLOB)";
      char* msg = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
      sqlite3_free(msg);
      EXPECT_EQ(sqlite3_changes(db), static_cast<int>(max_version));
      sqlite3_close(db);
      return;
    }
    PGconn* db = PQconnectdb(conninfo_.c_str());
    ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
    PGresult* res = PQexec(db, (set + "convert_to('" + user + "', 'UTF8')").c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
    EXPECT_EQ(std::string(PQcmdTuples(res)), std::to_string(max_version));
    PQclear(res);
    PQfinish(db);
  }
};

TEST_P(HistoryTest, EveryVersionKeepsItsNumberTimeAndPeer) {
  const auto records = store_versions("hong", 3);
  const auto current = store_->fetch("hong");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, 3);
  EXPECT_EQ(current->peer, "10.0.0.3");
  const auto history = store_->history("hong");
  // Three stores leave two history rows, since the third version is the current one and is not
  // repeated in the history.
  ASSERT_EQ(history.size(), 2u);
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(history[i].peer, "10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(history[i].record, records[i]);
    // Equality is allowed because two stores in quick succession may fall on the same tick of the
    // clock.
    EXPECT_LE(history[i].stored_at, history[i].replaced_at);
  }
  EXPECT_EQ(store_->fetch("other"), std::nullopt);
  store_versions("other", 1);
  EXPECT_EQ(store_->fetch("other")->version, 1) << "versions count per user";
}

TEST_P(HistoryTest, AnExpectedVersionThatNoLongerHoldsStoresNothing) {
  const auto records = store_versions("hong", 2);
  const CertificateRecord next = valid_record("hong", "Next", "next");
  // An expected version of 0 means that the user must have no record. The order of the rows
  // matters: the refused ones come first, so that version 2 is still current for the fourth and
  // "fresh" still does not exist for the last. A refused row that stored anything would make those
  // fail too.
  const struct {
    const char* name;
    std::string user;
    std::int64_t expect;
    bool stored;
  } cases[] = {
      {"stale_version", "hong", 1, false},
      {"new_user_expected_but_exists", "hong", 0, false},
      {"existing_expected_but_new", "fresh", 1, false},
      {"current_version", "hong", 2, true},
      {"new_user", "fresh", 0, true},
  };
  for (const auto& c : cases) {
    CertificateRecord r = next;
    r.user_id = c.user;
    // Read before the store, so that a refusal can be checked against the state it should have
    // left alone, including the case of no record at all.
    const auto before = store_->fetch(c.user);
    const StoreResult result = store_->store_version(r, StoreOptions{"p", c.expect});
    EXPECT_EQ(result.stored, c.stored) << c.name;
    const auto after = store_->fetch(c.user);
    if (c.stored) {
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->record, r) << c.name;
      // An accepted store makes the version after the expected one: 2 gives 3 for the existing
      // user, and 0 gives 1 for the new one.
      EXPECT_EQ(result.version, c.expect + 1) << c.name;
    } else {
      EXPECT_EQ(after.has_value(), before.has_value()) << c.name;
      if (before) {
        EXPECT_EQ(after->record, before->record) << c.name;
      }
    }
  }
  // Version 1 was replaced during the setup and version 2 by the one accepted store, which makes
  // two rows. The two refused stores for this user add none.
  EXPECT_EQ(store_->history("hong").size(), 2u) << "refused stores leave no trace in the history";
}

TEST_P(HistoryTest, ConcurrentConditionalStoresLetExactlyOneThrough) {
  store_versions("race", 1);
  auto other = open(4);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  // All eight threads expect version 1, four through each handle. Whichever commits first moves
  // the user to version 2, so the expectation of the other seven no longer holds, and the history
  // gains just the one replaced record.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      CertificateStore& s = t % 2 ? *other : *store_;
      if (s.store_version(valid_record("race", "T" + std::to_string(t), "t"), StoreOptions{"p", 1}).stored) ++stored;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(store_->fetch("race")->version, 2);
  EXPECT_EQ(store_->history("race").size(), 1u);
}

// Stores racing for one user, through two handles on the database (two
// servers' worth of connections): each judge sees exactly the record its
// store then replaces, even when a group commit gathers several of them.
TEST_P(HistoryTest, TheJudgeSeesTheRecordItsStoreReplaces) {
  constexpr int kThreads = 16;
  constexpr int kEach = 8;
  store_versions("race", 1);
  auto other = open(4);
  // What one store's judge was shown and what the store then returned. The starting version of -1
  // marks a judge that never ran: the later check for version + 1 would then look for 0, which no
  // stored record has.
  struct Seen {
    std::int64_t version = -1;
    std::string key;
    StoreResult result;
  };
  // Sized in full before the threads start, so the slots never move and each thread writes only to
  // its own. That is why no lock is needed, and why the judge can hold a reference to its slot.
  std::vector<std::vector<Seen>> seen(kThreads, std::vector<Seen>(kEach));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CertificateStore& s = t % 2 ? *other : *store_;
      for (int i = 0; i < kEach; ++i) {
        Seen& mine = seen[t][i];
        StoreOptions options("p");
        // The judge assigns instead of adding up, so if it is called more than once for a store,
        // the slot holds the record shown last, which is the one the store must replace.
        options.judge = [&mine](const std::optional<StoredCertificate>& current) {
          mine.version = current ? current->version : 0;
          mine.key = current ? current->record.key_pem : "";
          return true;
        };
        // The tag, such as "3/5", differs for each store and goes into the key, so a key found in
        // the database later tells which store wrote it.
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        mine.result = s.store_version(
            CertificateRecord{"race", "F", test::valid_key_pem(tag), test::valid_cert_pem("c")}, options);
      }
    });
  for (auto& t : threads) t.join();

  // The key each version holds, the current one included.
  std::map<std::int64_t, std::string> key_of_version;
  for (const auto& h : store_->history("race")) key_of_version[h.version] = h.record.key_pem;
  const auto current = store_->fetch("race");
  key_of_version[current->version] = current->record.key_pem;
  // One version from the setup and 16 * 8 = 128 from the threads make 129. These two checks stop
  // the test early, because the lookups below use operator[], which would quietly add an empty key
  // for a version that is not there.
  ASSERT_EQ(current->version, 1 + kThreads * kEach);
  ASSERT_EQ(key_of_version.size(), static_cast<std::size_t>(current->version)) << "versions without gaps";
  std::set<std::int64_t> judged;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const Seen& mine = seen[t][i];
      ASSERT_TRUE(mine.result.stored) << t << "/" << i;
      // Version numbers alone could agree by chance of counting, so the next two checks compare
      // keys as well: the one the judge saw with the one that version holds, and the one this
      // store wrote with the one under its returned number.
      EXPECT_EQ(mine.result.version, mine.version + 1) << "judged one record, replaced another";
      EXPECT_EQ(mine.key, key_of_version[mine.version]);
      EXPECT_EQ(key_of_version[mine.result.version], test::valid_key_pem(std::to_string(t) + "/" + std::to_string(i)));
      judged.insert(mine.version);
    }
  // With 128 stores and 128 distinct judged versions, the judges saw versions 1 to 128 once each,
  // so the stores form a single chain.
  EXPECT_EQ(judged.size(), static_cast<std::size_t>(kThreads * kEach)) << "no two stores judged the same record";
}

// First stores for a user racing each other: the ones that find the user
// already created, even by a store that was not there when they began, are
// judged against that record.
TEST_P(HistoryTest, RacingFirstStoresAreJudgedAgainstTheOneThatWon) {
  constexpr int kThreads = 12;
  for (int round = 0; round < 5; ++round) {
    // A user can be created for the first time only once, so each round takes a new name to get a
    // new race.
    const std::string user = "first" + std::to_string(round);
    auto other = open(4);
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        StoreOptions options("p");
        // Accepts only when there is no record. If a loser were judged on the empty state it began
        // with, it would be accepted too, and the count of stored records, the version or the
        // history would show it.
        options.judge = [](const std::optional<StoredCertificate>& current) { return !current; };
        CertificateStore& s = t % 2 ? *other : *store_;
        if (s.store_version(valid_record(user, "F", std::to_string(t)), options).stored) ++stored;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1) << user;
    EXPECT_EQ(store_->fetch(user)->version, 1) << user;
    EXPECT_TRUE(store_->history(user).empty()) << user;
  }
}

// First stores racing with the verdict given on no record: the one that
// creates the user takes it as given, and every other one finds a record it
// was not given on and is judged against it (here: refused).
TEST_P(HistoryTest, RacingFirstStoresTakeAVerdictOnNoRecordAsGivenOnlyForTheOneThatWins) {
  constexpr int kThreads = 12;
  for (int round = 0; round < 5; ++round) {
    const std::string user = "given" + std::to_string(round);
    auto other = open(4);
    // Counts three things across the threads: records stored, records stored without asking the
    // judge, and judges asked although there was no record. The expected result is 1, 1 and 0, the
    // last because the verdict given beforehand already covers the case of no record.
    std::atomic<int> stored{0}, given{0}, asked_on_nothing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        StoreOptions options("p");
        // A default stamp stands for "no record", so each thread claims to have judged the user's
        // absence before storing.
        options.judged = RecordStamp{};
        // Belongs to this one store and is read after store_version returns, so it tells whether
        // the verdict was taken as given or the judge was called.
        bool asked = false;
        options.judge = [&](const std::optional<StoredCertificate>& current) {
          asked = true;
          if (!current) ++asked_on_nothing;
          return !current;
        };
        CertificateStore& s = t % 2 ? *other : *store_;
        const StoreResult r = s.store_version(valid_record(user, "F", std::to_string(t)), options);
        if (r.stored) ++stored;
        if (r.stored && !asked) ++given;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1) << user;
    EXPECT_EQ(given.load(), 1) << user << ": the store that created the user took its verdict as given";
    EXPECT_EQ(asked_on_nothing.load(), 0) << user;
    EXPECT_EQ(store_->fetch(user)->version, 1) << user;
    EXPECT_TRUE(store_->history(user).empty()) << user;
  }
}

// A refusal or a judge that throws takes its own store out of the
// transaction and nothing else: the stores around it, gathered into the
// same commit or not, land with versions that run on without a gap.
TEST_P(HistoryTest, AJudgeThatRefusesOrThrowsStopsOnlyItsOwnStore) {
  constexpr int kThreads = 24;
  store_versions("mixed", 1);
  enum class Verdict { Yes, No, Throw };
  // The remainder by 3 picks the verdict: 0 accepts, 1 refuses, 2 throws. Over 24 threads that
  // makes eight of each, mixed together so that stores of different kinds run side by side.
  const auto verdict_of = [](int t) { return t % 3 == 1 ? Verdict::No : t % 3 == 2 ? Verdict::Throw : Verdict::Yes; };
  std::vector<std::string> outcome(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      StoreOptions options("p");
      const Verdict v = verdict_of(t);
      options.judge = [v](const std::optional<StoredCertificate>& current) {
        // The setup stored version 1, so a judge must see a record here. The type differs from the
        // runtime_error below, so a missing record cannot pass for a verdict that throws.
        if (!current) throw std::logic_error("the user has a record");
        if (v == Verdict::Throw) throw std::runtime_error("judge failed");
        return v == Verdict::Yes;
      };
      try {
        const auto r = store_->store_version(
            CertificateRecord{"mixed", "F", test::valid_key_pem(std::to_string(t)), test::valid_cert_pem("c")},
            options);
        outcome[t] = r.stored ? "stored" : "refused";
      } catch (const std::runtime_error& e) {
        // The exception has to reach the caller of its own store with its message unchanged, since
        // the text is compared below. A store that received another one's exception would show the
        // wrong outcome for its thread.
        outcome[t] = e.what();
      }
    });
  for (auto& t : threads) t.join();

  // Gathers the keys of the current record and of the history, so the check below finds an
  // accepted store's key wherever it ended up, and finds no trace of a refused or failed one.
  std::set<std::string> kept;
  for (const auto& h : store_->history("mixed")) kept.insert(h.record.key_pem);
  kept.insert(store_->fetch("mixed")->record.key_pem);
  int stored = 0;
  for (int t = 0; t < kThreads; ++t) {
    const Verdict v = verdict_of(t);
    EXPECT_EQ(outcome[t], v == Verdict::Yes ? "stored" : v == Verdict::No ? "refused" : "judge failed") << t;
    EXPECT_EQ(kept.count(test::valid_key_pem(std::to_string(t))), v == Verdict::Yes ? 1u : 0u) << t;
    stored += v == Verdict::Yes;
  }
  // Eight accepted stores on top of version 1 give version 9, with versions 1 to 8 in the history.
  // A number used up by a refused or throwing store would push the current version past that.
  EXPECT_EQ(store_->fetch("mixed")->version, 1 + stored);
  EXPECT_EQ(versions_in_history("mixed").size(), static_cast<std::size_t>(stored));
  EXPECT_EQ(versions_in_history("mixed").back(), stored);
}

// A verdict given before the store stands only for the record it was given
// on: the engine takes it as given when the store replaces that very
// record, and asks the judge otherwise, a user removed and stored again
// (versions counting from 1 anew) included.
TEST_P(HistoryTest, AVerdictGivenBeforehandHoldsOnlyForTheRecordItWasGivenOn) {
  store_versions("hong", 2);
  store_versions("gone", 1);
  // The stamp is taken before the removal. The user then comes back with the same version number,
  // 1, so the stored time is what is left to tell the two records apart.
  const RecordStamp before_removal = stamp_of(store_->fetch("gone"));
  store_->remove("gone");
  std::this_thread::sleep_for(2ms);  // another stored_at, whatever the clock's grain
  store_versions("gone", 1);
  ASSERT_EQ(store_->fetch("gone")->version, before_removal.version);
  // The rows run in order against the same users, and each one stores. For "hong" the current
  // version is 2, 3, 4 and finally 5 as its four rows begin, so version 1 in the second row is
  // already outdated.
  const struct {
    const char* name;
    std::string user;
    std::optional<RecordStamp> judged;  // nothing: no verdict given beforehand
    bool asked;
  } cases[] = {
      {"the_record_replaced", "hong", RecordStamp{}, false},  // stamp filled in below
      {"an_older_version", "hong", RecordStamp{1, 0}, true},
      {"no_record_but_the_user_has_one", "hong", RecordStamp{}, true},
      {"the_same_version_before_a_removal", "gone", before_removal, true},
      {"no_record_for_a_new_user", "fresh", RecordStamp{}, false},
      {"none_given", "hong", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Fetched anew for each row because the row before may have replaced the record. It also gives
    // the version that the judge, if asked, must see.
    const std::optional<StoredCertificate> current = store_->fetch(c.user);
    StoreOptions options("p");
    options.judged = c.judged;
    if (std::string(c.name) == "the_record_replaced") options.judged = stamp_of(current);
    // A count and not a flag, so that a judge asked twice for a single store fails the test too.
    int asked = 0;
    std::optional<std::int64_t> seen;
    options.judge = [&](const std::optional<StoredCertificate>& record) {
      ++asked;
      seen = record ? record->version : 0;
      return true;
    };
    const StoreResult r = store_->store_version(valid_record(c.user, "F", c.name), options);
    ASSERT_TRUE(r.stored) << c.name;
    EXPECT_EQ(r.version, (current ? current->version : 0) + 1) << c.name;
    EXPECT_EQ(asked, c.asked ? 1 : 0) << c.name;
    if (c.asked) {
      EXPECT_EQ(seen, current ? current->version : 0) << c.name << ": judged what it replaced";
    }
  }
}

// Stores racing for one user, each with the verdict it was given on the
// record it saw beforehand: a store that took its verdict as given replaced
// exactly that record, and one that did not was judged on what it replaced.
TEST_P(HistoryTest, RacingStoresTakeAVerdictAsGivenOnlyForTheRecordTheyReplace) {
  constexpr int kThreads = 12;
  constexpr int kEach = 6;
  store_versions("race", 1);
  auto other = open(4);
  std::atomic<int> given{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CertificateStore& s = t % 2 ? *other : *store_;
      for (int i = 0; i < kEach; ++i) {
        // Read in a separate step before the store, so other threads can replace the record in
        // between. That gap is what makes some verdicts outdated and sends their stores to the
        // judge.
        const RecordStamp saw = stamp_of(s.fetch("race"));
        StoreOptions options("p");
        options.judged = saw;
        std::optional<std::int64_t> judged_version;
        options.judge = [&](const std::optional<StoredCertificate>& current) {
          judged_version = current ? current->version : 0;
          return true;
        };
        const StoreResult r = s.store_version(valid_record("race", "F", std::to_string(t)), options);
        EXPECT_TRUE(r.stored);
        // No judged version means that the judge was not called and the verdict was taken as
        // given. The store must then have replaced the record that was seen, so its version is one
        // above that. Otherwise the version the judge was shown sets the expectation.
        if (!judged_version) {
          ++given;
          EXPECT_EQ(r.version, saw.version + 1) << "a verdict taken as given for a record it was not given on";
        } else {
          EXPECT_EQ(r.version, *judged_version + 1) << "judged one record, replaced another";
        }
      }
    });
  for (auto& t : threads) t.join();
  // One version from the setup and 12 * 6 = 72 accepted stores give 73.
  EXPECT_EQ(store_->fetch("race")->version, 1 + kThreads * kEach);
  // Without this check the test would also pass on an engine that ignored the given verdicts and
  // asked the judge each time.
  EXPECT_GT(given.load(), 0) << "no store took its verdict as given";
}

// A store with a version limit trims its own user's history in the same
// transaction, newest kept, however long that history had grown; other
// users' history stays for the purge.
TEST_P(HistoryTest, AStoreWithAVersionLimitTrimsOnlyItsUsersHistory) {
  store_versions("hong", 6);  // five in the history
  store_versions("kim", 4);   // three in the history
  // A limit of 0 means no limit. It counts history rows and leaves out the current record. In the
  // third step, for example, storing version 9 moves 8 into the history, and a limit of 3 then
  // cuts 1 to 8 down to 6, 7 and 8 at once.
  const struct {
    const char* name;
    std::size_t keep;
    std::vector<std::int64_t> hong_left;  // after the store, which makes the next version
  } steps[] = {
      {"no_limit", 0, {1, 2, 3, 4, 5, 6}},
      {"limit_above_the_history", 9, {1, 2, 3, 4, 5, 6, 7}},
      {"limit_cuts_many_at_once", 3, {6, 7, 8}},
      {"same_limit_again", 3, {7, 8, 9}},
      {"keep_one", 1, {10}},
  };
  std::int64_t version = 6;
  for (const auto& s : steps) {
    StoreOptions options("p");
    options.keep_versions = s.keep;
    const auto r = store_->store_version(valid_record("hong", "F", "next"), options);
    EXPECT_TRUE(r.stored) << s.name;
    EXPECT_EQ(r.version, ++version) << s.name;
    EXPECT_EQ(versions_in_history("hong"), s.hong_left) << s.name;
    // The three rows of "kim" are more than the last limit of 1 allows, so a trim that was not
    // confined to the storing user would show here.
    EXPECT_EQ(versions_in_history("kim"), (std::vector<std::int64_t>{1, 2, 3})) << s.name;
  }
  // The steps end at version 11 with 10 as the sole history row. Restoring it makes version 12,
  // which shows that the trim left a whole row and not just its number.
  EXPECT_EQ(store_->restore("hong", 10, "restore"), std::optional<std::int64_t>(12)) << "the kept version restores";
}

// A store that trims holds its user's record while it removes history rows;
// the purge and a delete take history rows first. Neither may end up waiting
// for the other (a deadlock the database would break by failing one).
TEST_P(HistoryTest, StoresThatTrimRunBesideThePurgeAndDeletes) {
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  auto other = open(4);
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::string first_failure;
  std::mutex mutex;
  // Called from the storing threads and the operator thread. The lock covers the message, and the
  // count is raised under it, so the message kept belongs to the first failure.
  const auto failed = [&](const StorageError& e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures++ == 0) first_failure = e.what();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CertificateStore& s = t % 2 ? *other : *store_;
      for (int i = 0; i < kEach; ++i) {
        StoreOptions options("p");
        options.keep_versions = 2;
        try {
          s.store_version(valid_record("busy", "F", "b"), options);
        } catch (const StorageError& e) {
          failed(e);
        }
      }
      ++done;
    });
  // Alternates between deleting the user and purging until the last storing thread is done, so
  // that both overlap with the trimming stores. It uses a handle of its own and so does not wait
  // for a connection of theirs.
  std::thread operator_thread([&] {
    auto own = open(1);
    for (int i = 0; done < kThreads; ++i) {
      try {
        if (i % 2) own->purge(Retention{1, std::chrono::seconds(0)});
        else own->remove("busy");
      } catch (const StorageError& e) {
        failed(e);
      }
    }
  });
  for (auto& t : threads) t.join();
  operator_thread.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // The race may have ended with a delete or a purge, so its final state is unknown. Three more
  // stores make sure there is a current record and that the limit has been applied by a store.
  StoreOptions options("p");
  options.keep_versions = 2;
  for (int i = 0; i < 3; ++i) store_->store_version(valid_record("busy", "F", "b"), options);
  const auto current = store_->fetch("busy");
  ASSERT_TRUE(current);
  const auto history = versions_in_history("busy");
  EXPECT_LE(history.size(), 2u);
  // The history must end right below the current version. If a delete came last, for example, the
  // three stores give current version 3 and history 1 and 2: row 0 is 3 - 2 = 1 and row 1 is 3 - 1
  // = 2.
  for (std::size_t i = 0; i < history.size(); ++i)
    EXPECT_EQ(history[i], current->version - static_cast<std::int64_t>(history.size() - i));
}

TEST_P(HistoryTest, RetentionKeepsTheNewestVersionsAndNeverTheCurrentOne) {
  store_versions("hong", 6);  // five in the history
  store_versions("kim", 2);   // one in the history
  // The steps tighten the limit on the same data, so each starts from what the last one left.
  // "kim" has a single history row, which is within each limit and must stay, because the limit
  // applies to each user and not to the whole table.
  const struct {
    const char* name;
    std::size_t keep;
    std::vector<std::int64_t> hong_left;
    std::size_t kim_left;
  } steps[] = {
      {"no_limit", 0, {1, 2, 3, 4, 5}, 1},
      {"keep_three", 3, {3, 4, 5}, 1},
      {"keep_three_again", 3, {3, 4, 5}, 1},
      {"keep_one", 1, {5}, 1},
  };
  for (const auto& s : steps) {
    // Zero turns a rule off, for the age as for the count. If an age of 0 meant "remove whatever
    // has been replaced", the steps that keep three would leave nothing.
    store_->purge(Retention{s.keep, 0s});
    EXPECT_EQ(versions_in_history("hong"), s.hong_left) << s.name;
    EXPECT_EQ(store_->history("kim").size(), s.kim_left) << s.name;
    EXPECT_EQ(store_->fetch("hong")->version, 6) << s.name;
    EXPECT_EQ(store_->fetch("kim")->version, 2) << s.name;
  }
  // A purge returns the number of rows it removed, so repeating the last one gives 0.
  EXPECT_EQ(store_->purge(Retention{1, 0s}), 0u);
}

TEST_P(HistoryTest, RetentionByAgeRemovesWhatWasReplacedLongAgo) {
  store_versions("hong", 3);
  store_versions("kim", 2);
  backdate("hong", 3, 2h);                          // versions 1 and 2 replaced two hours ago
  backdate("kim", 2, 2h);                           // version 1 likewise; version 2 still current
  store_->store(valid_record("hong", "F4", "v4"));  // replaces version 3 just now
  EXPECT_EQ(store_->purge(Retention{0, 3h}), 0u) << "nothing was replaced that long ago";
  EXPECT_EQ(store_->purge(Retention{0, 1h}), 3u);
  EXPECT_EQ(versions_in_history("hong"), std::vector<std::int64_t>{3});
  EXPECT_TRUE(store_->history("kim").empty());
  EXPECT_EQ(store_->fetch("hong")->version, 4);
  EXPECT_EQ(store_->fetch("kim")->version, 2) << "the current record stays, however old";
}

// A history far larger than the retention, written straight into the
// tables (a hundred thousand stores would take minutes): big_rows versions
// of "big", and small_users users with small_rows versions each, every
// user with its current record one version above its history.
class LargeHistoryTest : public HistoryTest {
 protected:
  // Writes through a connection of its own, past the store, so it relies on the tables already
  // being there and on the users being new. A user with r history rows gets r + 1 version rows,
  // the top one named in current_versions.
  void fill(int big_rows, int small_users, int small_rows) {
    const std::string n = std::to_string(big_rows), u = std::to_string(small_users), r = std::to_string(small_rows);
    // Rows as the store keeps them: every version a row, the newest one of
    // each user (version rows + 1) named current.
    if (GetParam() == test::Engine::Sqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.file("tav.db").c_str(), &db), SQLITE_OK);
      // The recursive queries count up rows. For small users, i / (r + 1) picks the user and i %
      // (r + 1) + 1 the version: with r = 10, rows 0 to 10 are u0's versions 1 to 11 and row 11
      // starts u1. The recursion emits row 0 even for no small users, so the outer WHERE drops it.
      // Ids are cast to BLOB because SQLite never treats text and a blob as equal. One transaction
      // spares a commit for each statement.
      const std::string sql =
          "BEGIN;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          n +
          " + 1) "
          "INSERT INTO certificate_versions (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
          "SELECT CAST('big' AS BLOB), x'46', x'6b', x'63', i, i, x'' FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
          u + " * (" + r +
          " + 1)) "
          "INSERT INTO certificate_versions (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
          "SELECT CAST('u' || (i / (" +
          r + " + 1)) AS BLOB), x'46', x'6b', x'63', i, i % (" + r +
          " + 1) + 1, x'' "
          "FROM n WHERE i < " +
          u + " * (" + r +
          " + 1);"
          "INSERT INTO current_versions (user_id, version, record) "
          "SELECT user_id, version, id FROM certificate_versions AS v WHERE version = "
          "(SELECT max(version) FROM certificate_versions AS w WHERE w.user_id = v.user_id);"
          "COMMIT;";
      char* msg = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
      // sqlite3_exec allocates the message on failure and leaves its release to the caller;
      // freeing a null pointer does nothing.
      sqlite3_free(msg);
      sqlite3_close(db);
      return;
    }
    PGconn* db = PQconnectdb(conninfo_.c_str());
    ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
    // The same rows as for SQLite, built with generate_series. With no small users the series runs
    // from 0 to -1 and is empty, so no extra filter is needed. DISTINCT ON with the descending
    // order picks the highest version of each user as the current one.
    const std::string sql =
        "INSERT INTO certificate_versions (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
        "SELECT 'big'::bytea, 'F'::bytea, 'k'::bytea, 'c'::bytea, i, i, ''::bytea "
        "FROM generate_series(1, " +
        n +
        " + 1) AS i;"
        "INSERT INTO certificate_versions (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
        "SELECT convert_to('u' || (i / (" +
        r +
        " + 1)), 'UTF8'), 'F'::bytea, 'k'::bytea, 'c'::bytea, i, "
        "i % (" +
        r + " + 1) + 1, ''::bytea FROM generate_series(0, " + u + " * (" + r +
        " + 1) - 1) AS i;"
        "INSERT INTO current_versions (user_id, version, record) "
        "SELECT DISTINCT ON (user_id) user_id, version, id FROM certificate_versions ORDER BY user_id, version DESC;";
    // PQexec runs the statements of one string as a single transaction and returns the last
    // result, or the error that stopped it, so one check covers all three inserts.
    PGresult* res = PQexec(db, sql.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(db);
  }

  // Each user's history runs without a gap up to the version below its
  // current one.
  void expect_contiguous(const std::string& user, std::size_t rows) {
    const auto current = store_->fetch(user);
    ASSERT_TRUE(current) << user;
    const auto v = versions_in_history(user);
    // Stops here on a wrong count, because the loop takes its expected numbers from it. With
    // current version 90001 and five rows, for example, row 0 must be 89996 and row 4 must be
    // 90000.
    ASSERT_EQ(v.size(), rows) << user;
    for (std::size_t i = 0; i < v.size(); ++i)
      EXPECT_EQ(v[i], current->version - static_cast<std::int64_t>(rows - i)) << user << " row " << i;
  }
};

TEST_P(LargeHistoryTest, PurgeOfAHundredThousandRowsRunsInBatchesOfAtMostTheBound) {
  fill(90000, 1000, 10);  // 100,000 history rows, most of them one user's
  // Each step purges what the last one left. The first takes 90000 - 5 from "big" and 10 - 5 from
  // each of 1000 users, 94995 in all. The second takes 5 - 2 = 3 from each of the 1001 users, 3003
  // in all.
  const struct {
    const char* name;
    std::size_t bound;
    std::size_t keep;
    std::size_t removed;
  } steps[] = {
      {"keep_five_in_thousands", 1000, 5, 89995 + 1000 * 5},
      {"keep_two_in_sevens", 7, 2, 3 + 1000 * 3},
      {"nothing_left_to_remove", 7, 2, 0},
  };
  for (const auto& s : steps) {
    Retention retention{s.keep, std::chrono::seconds(0)};
    retention.batch_rows = s.bound;
    std::size_t batches = 0, largest = 0, sum = 0;
    // Adds up the batches as they are reported, to be compared with the total that purge returns.
    retention.after_batch = [&](const PurgeBatch& b) {
      ++batches;
      largest = std::max(largest, b.rows);
      sum += b.rows;
    };
    EXPECT_EQ(store_->purge(retention), s.removed) << s.name;
    EXPECT_EQ(sum, s.removed) << s.name;
    EXPECT_LE(largest, s.bound) << s.name;
    // Rounds up: 94995 rows in thousands make 95 batches, the last with 995 rows, and 3003 in
    // sevens make exactly 429. As each user gives up just three rows in that second step, a batch
    // has to reach across users to be full. With nothing to remove the callback must not be called
    // at all.
    EXPECT_EQ(batches, (s.removed + s.bound - 1) / s.bound) << s.name << ": every batch but the last is full";
    expect_contiguous("big", s.keep);
    // Samples the first two and the last of the small users; the totals above cover the rest.
    for (const char* user : {"u0", "u1", "u999"}) expect_contiguous(user, s.keep);
  }
  EXPECT_EQ(store_->fetch("big")->version, 90001) << "the current record stays";
}

TEST_P(LargeHistoryTest, AStoreMadeWhileAPurgeRunsCompletes) {
  fill(100000, 0, 0);
  // One connection for the purge and the stores alike: the purge must not
  // keep it between its batches (the server's workers share its pool).
  auto one = open(1);
  Retention retention{3, std::chrono::seconds(0)};
  std::mutex m;
  std::condition_variable cv;
  std::size_t batches = 0;
  // Leaves batch_rows at its default, so this also checks that the default bound holds. The count
  // changes under the mutex because the main thread waits on it.
  retention.after_batch = [&](const PurgeBatch& b) {
    EXPECT_LE(b.rows, kPurgeBatchRows);
    std::lock_guard<std::mutex> l(m);
    ++batches;
    cv.notify_all();
  };
  // Atomic because the storing loop reads it without the lock. It is still cleared under the lock,
  // so that the waiting thread cannot check it and then miss the notification. The removed count
  // needs neither, as it is read after the join.
  std::atomic<bool> purging{true};
  std::size_t removed = 0;
  std::thread purger([&] {
    removed = one->purge(retention);
    std::lock_guard<std::mutex> l(m);
    purging = false;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    // Waits for the first batch so that the stores begin in the middle of the purge. The second
    // condition ends the wait as well if the purge finishes first, instead of letting it run into
    // the time limit.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(50), [&] { return batches > 0 || !purging; }));
  }
  // Stores to the user being purged and to a new one, as long as the purge runs.
  int during = 0;
  for (int i = 0; purging; ++i) {
    // Even rounds store for the user being purged, whose rows the purge is working on, and odd
    // rounds for a user it has no rows of at the start.
    const bool big = i % 2 == 0;
    try {
      const auto r = one->store_version(valid_record(big ? "big" : "other", "D" + std::to_string(i), "during"),
                                        StoreOptions{"10.0.0.9", std::nullopt});
      EXPECT_TRUE(r.stored);
    } catch (const StorageError& e) {
      ADD_FAILURE() << "a store during the purge failed: " << e.what();
      break;
    }
    // Counts a store only if the purge is still running after it, so the last one, which may have
    // outlasted the purge, is left out.
    if (purging) ++during;
  }
  purger.join();
  EXPECT_GT(during, 0) << "no store happened while the purge ran";
  EXPECT_GT(batches, 1u);
  // What the purge found was there before the stores; what they moved to the
  // history stays.
  const std::size_t big_rows = versions_in_history("big").size();
  EXPECT_GE(big_rows, 3u);
  // The history began with 100000 rows, and each store to "big" adds one more. Removed and
  // remaining rows together can therefore exceed that number but not fall below it, unless rows
  // were lost or counted wrongly.
  EXPECT_GE(removed + big_rows, 100000u);
  expect_contiguous("big", big_rows);
  const std::size_t other_rows = versions_in_history("other").size();
  // A second purge, with no stores beside it, brings each user down to three rows. The sizes are
  // unsigned, so the excess of "other" is subtracted only when it has more than three; with 10 and
  // 2 rows, for example, the result is 7 + 0.
  EXPECT_EQ(store_->purge(Retention{3, std::chrono::seconds(0)}), big_rows - 3 + (other_rows > 3 ? other_rows - 3 : 0));
  expect_contiguous("big", 3);
}

TAV_ENGINES(LargeHistoryTest);

TEST_P(HistoryTest, RestoreMakesAnEarlierVersionCurrentAsANewVersion) {
  const auto records = store_versions("hong", 3);
  const auto restored = store_->restore("hong", 1, "restore");
  // Restoring copies forward and does not rewind: version 1's record becomes version 4, version 3
  // moves to the history, and version 1 stays there under its old number.
  ASSERT_EQ(restored, std::optional<std::int64_t>(4));
  const auto current = store_->fetch("hong");
  EXPECT_EQ(current->record, records[0]);
  EXPECT_EQ(current->version, 4);
  EXPECT_EQ(current->peer, "restore");
  EXPECT_EQ(versions_in_history("hong"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(store_->history("hong").back().record, records[2]) << "the record it replaced is kept";

  // Asking for the version that is already current returns its number and stores nothing, so
  // repeating a restore does not make the history grow.
  EXPECT_EQ(store_->restore("hong", 4, "restore"), std::optional<std::int64_t>(4)) << "already current";
  EXPECT_EQ(store_->history("hong").size(), 3u);
  // An unknown version and an unknown user give the same empty result, and neither changes the
  // current record.
  EXPECT_EQ(store_->restore("hong", 9, "restore"), std::nullopt);
  EXPECT_EQ(store_->restore("nobody", 1, "restore"), std::nullopt);
  EXPECT_EQ(store_->fetch("hong")->version, 4);

  // Keeping one row leaves version 3. The content of version 1 lives on as the current version 4,
  // but it can no longer be asked for by its old number.
  store_->purge(Retention{1, 0s});
  EXPECT_EQ(store_->restore("hong", 1, "restore"), std::nullopt) << "a purged version is gone";
}

TEST_P(HistoryTest, RemoveTakesTheUserWithItsHistoryAndNobodyElse) {
  store_versions("hong", 3);
  store_versions("kim", 2);
  // The result counts versions, the two in the history and the current one. Removing an absent
  // user is no error and gives 0.
  EXPECT_EQ(store_->remove("hong"), 3u);
  EXPECT_FALSE(store_->fetch("hong"));
  EXPECT_TRUE(store_->history("hong").empty());
  EXPECT_EQ(store_->remove("hong"), 0u);
  EXPECT_EQ(store_->fetch("kim")->version, 2);
  EXPECT_EQ(store_->history("kim").size(), 1u);
  store_->store(valid_record("hong", "Again", "again"));
  // Numbering starts again at 1 after a removal, so a version number alone does not identify a
  // record over time.
  EXPECT_EQ(store_->fetch("hong")->version, 1);
}

// A backup is in place only once its name is on disk: the folder is synced
// after the rename, or a power cut could leave the newest copy without its
// name while the nightly script has already removed the older ones.
TEST_P(HistoryTest, ABackupSyncsItsFolderAfterTheRename) {
  if (GetParam() == test::Engine::Postgres) GTEST_SKIP() << "backup copies SQLite databases";
  store_->store(valid_record("hong", "F", "b"));
  const std::string folder = dir_.file("backups");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct stat folder_st {};
  ASSERT_EQ(::stat(folder.c_str(), &folder_st), 0);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  struct Synced {
    bool directory;
    ino_t ino;
    bool named;  // the backup's name was there when it was synced
  };
  // The folder of a bare name is the working directory.
  for (const std::string& path : {folder + "/tav.db", std::string("relative.db")}) {
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    std::vector<Synced> synced;
    storage::test_hooks::set_before_backup_sync([&](int fd) {
      struct stat st {};
      struct stat named {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      synced.push_back({S_ISDIR(st.st_mode), st.st_ino, ::stat(path.c_str(), &named) == 0});
    });
    store_->backup(path);
    storage::test_hooks::set_before_backup_sync(nullptr);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(synced.size(), 2u) << path;
    EXPECT_FALSE(synced[0].directory) << path << ": the copy first";
    EXPECT_FALSE(synced[0].named) << path << ": the copy is synced before its rename";
    EXPECT_TRUE(synced[1].directory) << path << ": then its folder";
    EXPECT_EQ(synced[1].ino, folder_st.st_ino) << path;
    EXPECT_TRUE(synced[1].named) << path << ": the folder is synced after the rename";
  }
}

TEST_P(HistoryTest, BackupOfALiveDatabaseIsWholeAndConsistent) {
  if (GetParam() == test::Engine::Postgres) {
    EXPECT_THROW(store_->backup(dir_.file("pg.db")), StorageError) << "PostgreSQL is backed up with its own tools";
    return;
  }
  for (int u = 0; u < 20; ++u) store_->store(valid_record("before" + std::to_string(u), "F", "b"));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto own = open(2);
    for (int i = 0; !stop; ++i) {
      own->store(valid_record("during" + std::to_string(i % 7), "F" + std::to_string(i), "d"));
      ++written;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (written < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (written < 20) {
    stop = true;
    writer.join();
    FAIL() << "the writer stored " << written << " records in " << test::kPromptly.count() << " s";
  }
  const std::string path = dir_.file("backup.db");
  store_->backup(path);
  store_->backup(path);  // an existing backup is replaced
  const int at_backup = written;
  stop = true;
  writer.join();
  EXPECT_GT(written.load(), 20);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the backup holds private keys";
  EXPECT_NE(::stat((path + ".partial").c_str(), &st), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  sqlite3_finalize(q);
  sqlite3_close(db);

  auto copy = open_sqlite_store(path, 1);
  for (int u = 0; u < 20; ++u) EXPECT_TRUE(copy->fetch("before" + std::to_string(u))) << u;
  // Whatever the copy holds of the writes during it is whole: each user's
  // versions run without gaps from 1 to its current one.
  std::size_t during = 0;
  for (const auto& l : copy->list()) {
    if (l.user_id.rfind("during", 0) != 0) continue;
    ++during;
    const auto current = copy->fetch(l.user_id);
    const auto history = copy->history(l.user_id);
    EXPECT_EQ(current->version, static_cast<std::int64_t>(history.size()) + 1) << l.user_id;
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].version, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_GT(during, 0u);
  EXPECT_LE(at_backup, written.load());
}

TAV_ENGINES(HistoryTest);

// A database a server without versions wrote: versions are numbered in the
// order the records were stored, the current one last.
TEST(SqliteStore, UpgradeNumbersTheVersionsOfAnOlderDatabase) {
  test::TempDir dir;
  const std::string path = dir.file("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The layout of schema version 1: current records and history in separate tables, with no
  // version or peer columns. The user_version set at the end is what marks the file as that old
  // layout.
  const char* old_schema =
      "CREATE TABLE certificates (user_id BLOB PRIMARY KEY NOT NULL, folder BLOB NOT NULL, key_pem BLOB NOT NULL,"
      "  cert_pem BLOB NOT NULL, stored_at INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE certificate_history (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id BLOB NOT NULL,"
      "  folder BLOB NOT NULL, key_pem BLOB NOT NULL, cert_pem BLOB NOT NULL, stored_at INTEGER NOT NULL,"
      "  replaced_at INTEGER NOT NULL);"
      "CREATE INDEX certificate_history_user ON certificate_history(user_id, id);"
      "PRAGMA user_version=1;";
  ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Both statements used with this helper number their five parameters alike, so one set of
  // bindings serves the history and the current table. SQLITE_TRANSIENT makes SQLite take its own
  // copy of the bytes.
  const auto insert = [&](const char* sql, const CertificateRecord& r, int stored_at) {
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &q, nullptr), SQLITE_OK);
    sqlite3_bind_blob(q, 1, r.user_id.data(), static_cast<int>(r.user_id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 2, r.folder.data(), static_cast<int>(r.folder.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 3, r.key_pem.data(), static_cast<int>(r.key_pem.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 4, r.cert_pem.data(), static_cast<int>(r.cert_pem.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 5, stored_at);
    ASSERT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
  };
  // The fifth parameter is used twice, so a row stored at 10 counts as replaced at 11.
  const char* to_history =
      "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5 + 1)";
  const char* to_current =
      "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at) VALUES (?1, ?2, ?3, ?4, ?5)";
  const auto a1 = valid_record("a", "A1", "a1"), b1 = valid_record("b", "B1", "b1"), a2 = valid_record("a", "A2", "a2");
  // The rows of "a" and "b" are interleaved on purpose: the history ids are 1 for a1, 2 for b1 and
  // 3 for a2. Versions taken from the ids would give a2 the number 3; counted for each user it is
  // 2, and the current record of "a" becomes 3. "c" has no history and starts at 1.
  insert(to_history, a1, 10);
  insert(to_history, b1, 11);
  insert(to_history, a2, 12);
  insert(to_current, valid_record("a", "A3", "a3"), 13);
  insert(to_current, valid_record("b", "B2", "b2"), 14);
  insert(to_current, valid_record("c", "C1", "c1"), 15);
  sqlite3_close(db);

  // Opening the file as a store is what runs the upgrade; the old connection is closed before
  // that.
  auto store = open_sqlite_store(path, 1);
  EXPECT_EQ(store->fetch("a")->version, 3);
  EXPECT_EQ(store->fetch("b")->version, 2);
  EXPECT_EQ(store->fetch("c")->version, 1);
  const auto history = store->history("a");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].record, a1);
  EXPECT_EQ(history[0].version, 1);
  EXPECT_EQ(history[1].record, a2);
  EXPECT_EQ(history[1].version, 2);
  // The old layout kept no peer, so upgraded versions report an empty one.
  EXPECT_EQ(history[0].peer, "");
  // Storing and restoring after the upgrade shows that the numbering goes on from the old records,
  // 4 and then 5, and that an upgraded history row can still become current with its content
  // intact.
  store->store(valid_record("a", "A4", "a4"));
  EXPECT_EQ(store->fetch("a")->version, 4);
  EXPECT_EQ(store->restore("a", 1, "restore"), std::optional<std::int64_t>(5));
  EXPECT_EQ(store->fetch("a")->record, a1);
}

TEST(PostgresStore, UpgradeNumbersTheVersionsOfAnOlderDatabase) {
  TAV_FRESH_POSTGRES_SCHEMA(conninfo);
  PGconn* db = PQconnectdb(conninfo->c_str());
  ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
  // Each call may hold several statements; an error ends the string and becomes the result, so
  // checking that one result is enough.
  const auto exec = [&](const char* sql) {
    PGresult* r = PQexec(db, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
  };
  exec(
      "CREATE TABLE certificates (user_id bytea PRIMARY KEY, folder bytea NOT NULL, key_pem bytea NOT NULL,"
      "  cert_pem bytea NOT NULL, stored_at bigint NOT NULL);"
      "CREATE TABLE certificate_history (id bigserial PRIMARY KEY, user_id bytea NOT NULL, folder bytea NOT NULL,"
      "  key_pem bytea NOT NULL, cert_pem bytea NOT NULL, stored_at bigint NOT NULL, replaced_at bigint NOT NULL);"
      "CREATE INDEX certificate_history_user ON certificate_history (user_id, id);"
      "CREATE TABLE tav_schema_version (version integer NOT NULL);"
      "INSERT INTO tav_schema_version VALUES (1);");
  // Sends the four byte columns in binary format, with explicit lengths and no escaping, and the
  // time as text. libpq ignores the length of a text parameter and reads up to the terminating
  // null, hence the 0 and the c_str.
  const auto insert = [&](const char* sql, const CertificateRecord& r, const std::string& stored_at) {
    const char* values[] = {r.user_id.data(), r.folder.data(), r.key_pem.data(), r.cert_pem.data(), stored_at.c_str()};
    const int lengths[] = {static_cast<int>(r.user_id.size()), static_cast<int>(r.folder.size()),
                           static_cast<int>(r.key_pem.size()), static_cast<int>(r.cert_pem.size()), 0};
    const int formats[] = {1, 1, 1, 1, 0};
    PGresult* res = PQexecParams(db, sql, 5, nullptr, values, lengths, formats, 0);
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
    PQclear(res);
  };
  // No parameter types are passed, so the server has to infer them. The casts fix the fifth as
  // bigint, which it needs to be for the addition.
  const char* to_history =
      "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at) "
      "VALUES ($1, $2, $3, $4, $5::bigint, $5::bigint + 1)";
  const char* to_current =
      "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at) VALUES ($1, $2, $3, $4, $5::bigint)";
  const auto a1 = valid_record("a", "A1", "a1"), b1 = valid_record("b", "B1", "b1"), a2 = valid_record("a", "A2", "a2");
  // The same interleaved rows as in the SQLite test, so that both engines must arrive at the same
  // numbers: 3 for "a", 2 for "b" and 1 for "c".
  insert(to_history, a1, "10");
  insert(to_history, b1, "11");
  insert(to_history, a2, "12");
  insert(to_current, valid_record("a", "A3", "a3"), "13");
  insert(to_current, valid_record("b", "B2", "b2"), "14");
  insert(to_current, valid_record("c", "C1", "c1"), "15");
  PQfinish(db);

  auto store = open_postgres_store(*conninfo, 1);
  EXPECT_EQ(store->fetch("a")->version, 3);
  EXPECT_EQ(store->fetch("b")->version, 2);
  EXPECT_EQ(store->fetch("c")->version, 1);
  const auto history = store->history("a");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].record, a1);
  EXPECT_EQ(history[0].version, 1);
  EXPECT_EQ(history[1].record, a2);
  EXPECT_EQ(history[1].version, 2);
  store->store(valid_record("a", "A4", "a4"));
  EXPECT_EQ(store->fetch("a")->version, 4);
  EXPECT_EQ(store->restore("a", 1, "restore"), std::optional<std::int64_t>(5));
  EXPECT_EQ(store->fetch("a")->record, a1);
}

}  // namespace
}  // namespace tav::storage
