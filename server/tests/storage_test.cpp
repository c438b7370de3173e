// SPDX-License-Identifier: Apache-2.0
// The store's contract, run against SQLite and PostgreSQL alike.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engines.h"
#include "storage/test_hooks.h"

namespace tav::storage {
namespace {

using test::valid_record;

// Each TEST_P below runs once for every engine under test. The base class supplies store_ and
// open(n), which hands out a further handle on the same database with n connections. A test that
// needs a second writer or a fresh start uses open() instead of building a store itself.
class StoreTest : public test::EngineTest {};

TEST_P(StoreTest, FetchOfAnUnknownUserFindsNothing) {
  EXPECT_FALSE(store_->fetch("nobody"));
  // An unknown user is an ordinary result, not an error: fetch gives an empty optional, and list
  // and history give empty containers without throwing.
  EXPECT_TRUE(store_->list().empty());
  EXPECT_TRUE(store_->history("nobody").empty());
}

TEST_P(StoreTest, StoreThenFetchGivesTheRecordBack) {
  const CertificateRecord r = valid_record("hong", "CN=Hong,O=Test", "one");
  // Read before the store, so that stored_at must fall between this reading and the one taken
  // after the fetch. A stamp in another unit or from a clock that runs apart fails on either side.
  const auto before = now_micros();
  store_->store(r);
  const auto got = store_->fetch("hong");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->record, r);
  EXPECT_GE(got->stored_at, before);
  EXPECT_LE(got->stored_at, now_micros());
}

TEST_P(StoreTest, ReplacingKeepsThePreviousRecordsInOrder) {
  const CertificateRecord first = valid_record("hong", "Old", "1");
  const CertificateRecord second = valid_record("hong", "Mid", "2");
  const CertificateRecord third = valid_record("hong", "New", "3");
  store_->store(first);
  // Taken while the first record is still current. The history entry must carry this same stamp
  // later, which shows that archiving a record does not restamp it.
  const auto first_at = store_->fetch("hong")->stored_at;
  store_->store(second);
  store_->store(third);
  EXPECT_EQ(store_->fetch("hong")->record, third);
  const auto history = store_->history("hong");
  // Three stores leave one current record and two in the history, oldest first: history[0] is
  // "Old" and history[1] is "Mid". The assertion stops the test before the indexing below could
  // run past the end.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].record, first);
  EXPECT_EQ(history[0].stored_at, first_at);
  EXPECT_GE(history[0].replaced_at, history[0].stored_at);
  EXPECT_EQ(history[1].record, second);
  EXPECT_GE(history[1].replaced_at, history[0].replaced_at);
  // list() has one entry for each user, not one for each version.
  EXPECT_EQ(store_->list().size(), 1u);
}

TEST_P(StoreTest, UserIdsAreComparedByteForByte) {
  // Code page 949 text is no UTF-8; neither engine may fold, normalise or
  // stop at a zero byte.
  const std::vector<std::string> users = {
      "abc",
      "ABC",
      "abc ",
      "\xB0\xA1",
      "\xB0\xA2",
      "\xB0\xA1\x41",
      std::string("a\0b", 3),
      std::string("a\0c", 3),
      "\xFF\xFE",
      "\xC8\xAB\xB1\xE6\xB5\xBF",
  };
  // The folder carries the index, so two ids that an engine confuses show up as a wrong folder. If
  // "abc" and "ABC" were folded together, the second store would replace the first, and fetching
  // index 0 would give "Folder1".
  for (std::size_t i = 0; i < users.size(); ++i)
    store_->store(valid_record(users[i], "Folder" + std::to_string(i), "t"));
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto got = store_->fetch(users[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->record.folder, "Folder" + std::to_string(i)) << i;
    EXPECT_EQ(got->record.user_id, users[i]) << i;
  }
  // None of these ids was stored, but each lies close to one that was: "Abc" would match if case
  // were folded, "a" if "a\0b" were cut at its zero byte, and "\xB0" if a prefix were enough.
  EXPECT_FALSE(store_->fetch("Abc"));
  EXPECT_FALSE(store_->fetch("a"));
  EXPECT_FALSE(store_->fetch("\xB0"));

  const auto listed = store_->list();
  ASSERT_EQ(listed.size(), users.size());
  // std::string compares its bytes as unsigned values, so "\xB0\xA1" sorts after "abc". The ids
  // are all distinct, so the set is as long as the list, and the index below stays in range after
  // the size assertion.
  std::set<std::string> sorted(users.begin(), users.end());  // byte order
  std::size_t i = 0;
  for (const std::string& u : sorted) EXPECT_EQ(listed[i++].user_id, u);
}

TEST_P(StoreTest, FolderAndPemBytesSurviveUnchanged) {
  CertificateRecord r = valid_record("u", "\xC8\xAB\xB1\xE6\xB5\xBF()", "crlf");
  std::string crlf;
  // Turns each LF into CRLF, so that a layer which translates line ends would change the
  // certificate and fail the comparison.
  for (char c : r.cert_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  r.cert_pem = crlf;
  r.key_pem = std::string(300 * 1024, 'K');  // larger than a page or a TOAST chunk
  store_->store(r);
  EXPECT_EQ(store_->fetch("u")->record, r);
}

TEST_P(StoreTest, ConcurrentStoresForOneUserLoseNoHistory) {
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each store needs a key of its own for the count below. t * 100 + i is unique as long as
      // kEach stays at 100 or less: thread 2 on its pass 3 writes the key made from 203.
      for (int i = 0; i < kEach; ++i)
        store_->store(CertificateRecord{"shared", "F", test::valid_key_pem(std::to_string(t * 100 + i)),
                                        test::valid_cert_pem("c")});
    });
  for (auto& th : threads) th.join();
  // 6 threads with 8 stores each make 48 stores. The last one stays current, so 47 must be in the
  // history, whatever order the threads ran in.
  const auto history = store_->history("shared");
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kThreads * kEach - 1));
  // The size alone would not notice one record archived twice in place of another. The set drops
  // duplicates, so 47 history keys and the current one come to 48 only if no store was lost or
  // repeated.
  std::set<std::string> keys;
  for (const auto& h : history) keys.insert(h.record.key_pem);
  keys.insert(store_->fetch("shared")->record.key_pem);
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kEach)) << "every store appears exactly once";
}

TEST_P(StoreTest, ConcurrentStoresForManyUsersAllLand) {
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes users of its own, such as "user-3-7", so the threads compete for the
        // store but never for a record.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        store_->store(CertificateRecord{"user-" + id, "F" + id, test::valid_key_pem(id), test::valid_cert_pem("c")});
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(store_->list().size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      const auto got = store_->fetch("user-" + id);
      ASSERT_TRUE(got) << id;
      EXPECT_EQ(got->record.key_pem, test::valid_key_pem(id));
      // Each user was stored exactly once, so any history here means that a store was applied
      // twice.
      EXPECT_TRUE(store_->history("user-" + id).empty()) << id;
    }
}

TEST_P(StoreTest, ReopeningFindsTheDataAndLeavesTheSchemaAlone) {
  const CertificateRecord r = valid_record("persist", "F", "p");
  store_->store(r);
  store_->store(valid_record("persist", "G", "q"));
  // The first handle is destroyed before the next one opens, so what follows can only come from
  // what the database itself kept.
  store_.reset();
  auto again = open(2);
  ASSERT_TRUE(again->fetch("persist"));
  EXPECT_EQ(again->fetch("persist")->record.folder, "G");
  // One replaced record must still be there. Setting up the schema on a database that already has
  // it may neither fail nor empty the tables.
  ASSERT_EQ(again->history("persist").size(), 1u);
  EXPECT_EQ(again->history("persist")[0].record, r);
}

// What fetch_view shows, as the fetch reply is made from it, against what
// fetch copies out.
std::string fields_of(CertificateStore& store, const std::string& user, bool& found) {
  // The fields are copied while the callback runs, so nothing of the view is used after fetch_view
  // returns. The bars mark the borders: "F", "K" and "C" give "F|K|C", and a byte that slid into
  // the next field would move a bar.
  std::string out;
  found = store.fetch_view(user, [&](const RecordView& v) {
    out.append(v.folder).append("|").append(v.key_pem).append("|").append(v.cert_pem);
  });
  return out;
}

TEST_P(StoreTest, FetchViewShowsExactlyTheStoredBytes) {
  // The counter is an int because a char cannot hold 256, and the loop would never end.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // The store takes these records although their keys and certificates are no PEM: it keeps bytes
  // and does not judge them. The strings with zero bytes are built with an explicit length, since
  // a bare literal would end at the first zero.
  const struct {
    const char* name;
    CertificateRecord record;
  } cases[] = {
      {"empty_fields", {"empty", "", "", ""}},
      {"empty_folder_only", {"nofolder", "", "KEY", "CERT"}},
      {"every_byte_in_each_field", {"bytes", every_byte, every_byte + every_byte, every_byte}},
      {"zero_bytes_at_the_ends", {"zeros", std::string(3, '\0'), std::string("\0k\0", 3), std::string(1, '\0')}},
      // Longer than a page: the fields run on over overflow pages.
      {"many_pages",
       {"large", std::string(5000, 'F'), std::string(70 * 1024, 'K'), every_byte + std::string(9000, 'C')}},
  };
  // All records are stored before any is fetched, so each lookup has to pick its own among
  // several.
  for (const auto& c : cases) store_->store(c.record);
  for (const auto& c : cases) {
    bool found = false;
    const std::string shown = fields_of(*store_, c.record.user_id, found);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(shown, c.record.folder + "|" + c.record.key_pem + "|" + c.record.cert_pem) << c.name;
    EXPECT_EQ(store_->fetch(c.record.user_id)->record, c.record) << c.name;
  }
  // Starts as true, so the false expected below must have come from fetch_view. The empty string
  // shows that the viewer was not called for an unknown user.
  bool found = true;
  EXPECT_EQ(fields_of(*store_, "nobody", found), "");
  EXPECT_FALSE(found);
}

TEST_P(StoreTest, WhatTheViewerThrowsReachesTheCallerAndTheStoreCarriesOn) {
  store_->store(valid_record("hong", "First", "1"));
  // Repeated, so that anything a throwing viewer left behind would have the chance to add up
  // before the store is used again.
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(store_->fetch_view("hong", [](const RecordView&) { throw std::runtime_error("viewer failed"); }),
                 std::runtime_error);
  // Nothing of the failed fetches is left open: the next ones find the
  // record, and a store from elsewhere is seen at once.
  bool found = false;
  // The bar is part of the comparison, so the folder must be exactly "First" and not merely begin
  // with it.
  EXPECT_EQ(fields_of(*store_, "hong", found).substr(0, 6), "First|");
  // The second handle writes after the failed fetches. A read transaction left open by one of them
  // could keep showing store_ the old record, which the next expectation would catch.
  auto other = open(1);
  other->store(valid_record("hong", "Second", "2"));
  EXPECT_EQ(fields_of(*store_, "hong", found).substr(0, 7), "Second|");
  // A user's versions count from 1 and go up by one with each store, whichever handle makes it.
  EXPECT_EQ(store_->fetch("hong")->version, 2);
}

// Another handle on the database stands for another server process: each of
// its commits is seen by the very next fetch on every thread, whichever
// connection the thread fetches with.
TEST_P(StoreTest, EveryThreadSeesAnotherHandlesCommitAtOnce) {
  auto other = open(2);
  constexpr int kThreads = 6;  // more than this store's connections: some threads share
  constexpr int kVersions = 12;
  // Guards committed and seen. The main thread and the fetchers move in step through them: a
  // commit raises committed, each fetcher answers in seen, and only then comes the next commit.
  std::mutex m;
  std::condition_variable cv;
  int committed = 0;  // the version the other handle last committed
  std::vector<int> seen(kThreads, 0);
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int want = 1; want <= kVersions; ++want) {
        {
          std::unique_lock<std::mutex> lock(m);
          // A fetcher that waits 30 seconds in vain gives up instead of hanging. Its entry in seen
          // then stays below kVersions, which the last expectation reports.
          if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return committed >= want; })) return;
        }
        bool found = false;
        // Both ways of reading are tried, the view and the copy, and both must show the same
        // version.
        const std::string fields = fields_of(*store_, "hong", found);
        const auto got = store_->fetch("hong");
        const std::string folder = "F" + std::to_string(want);
        // The comparison takes in the bar after the folder, so "F1|" is not satisfied by "F11|" or
        // "F12|".
        if (!found || fields.compare(0, folder.size() + 1, folder + "|") != 0 || !got || got->version != want)
          faults[t] = "thread " + std::to_string(t) + " wanted version " + std::to_string(want) + ", saw \"" +
                      fields.substr(0, 8) + "\" and version " + std::to_string(got ? got->version : 0);
        if (!faults[t].empty()) return;
        std::lock_guard<std::mutex> lock(m);
        seen[t] = want;
        cv.notify_all();
      }
    });
  for (int v = 1; v <= kVersions; ++v) {
    // The user does not exist beforehand and nobody else writes, so the store of folder "F" plus v
    // is also the one that creates version v.
    other->store(CertificateRecord{"hong", "F" + std::to_string(v), test::valid_key_pem(std::to_string(v)),
                                   test::valid_cert_pem("c")});
    std::unique_lock<std::mutex> lock(m);
    // Raised only after the store has returned. Were it raised earlier, a fetcher could rightly
    // find the old version and report a fault that is none.
    committed = v;
    cv.notify_all();
    // Every thread has fetched this version before the next commit, so each
    // fetch is its thread's first after a commit.
    cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (int t = 0; t < kThreads; ++t)
        if (seen[t] < v && faults[t].empty()) return false;
      return true;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[t], "");
    EXPECT_EQ(seen[t], kVersions) << t;
  }
}

// The tests from here on are plain TESTs, tied to one engine: they rely on its files, locks or
// connection string.
TAV_ENGINES(StoreTest);

// The WAL is copied back into the database and emptied while fetches run,
// as a checkpoint of any connection or process does: each fetch still finds
// the newest committed record, never an older one, never none.
TEST(SqliteStore, FetchesDuringCheckpointsFindTheNewestCommit) {
  test::TempDir dir;
  const std::string path = dir.file("tav.db");
  // The fetchers share this handle and its 2 connections, while the writer commits through a
  // handle of its own, as a separate process would.
  auto store = open_sqlite_store(path, 2);
  auto writer = open_sqlite_store(path, 1);
  writer->store(valid_record("hong", "F1", "1"));
  sqlite3* db = nullptr;  // the checkpoints' own connection
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // A checkpoint that truncates the WAL has to wait for its readers. With this timeout it retries
  // for up to 10 seconds instead of giving up at the first fetch in its way.
  sqlite3_busy_timeout(db, 10000);
  // Starts at 1, because the store above has already made version 1.
  std::atomic<std::int64_t> committed{1};
  std::atomic<bool> stop{false}, faulted{false};
  // Each fetcher writes only its own entry, and the main thread reads them after the join. Until
  // then it learns of a fault through the atomic flag.
  std::vector<std::string> faults(4);
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 4; ++t)
    fetchers.emplace_back([&, t] {
      while (!stop && faults[t].empty()) {
        // Read before the fetch, so it is a lower bound: with 7 noted here, a fetch may find 7, or
        // 8 if a commit came between, but finding 6 means it went back in time.
        const std::int64_t before = committed;
        const auto got = store->fetch("hong");
        bool found = false;
        const std::string fields = fields_of(*store, "hong", found);
        if (!got || got->version < before || !found || fields.compare(0, 1, "F") != 0)
          faults[t] = "committed " + std::to_string(before) + ", fetched " + std::to_string(got ? got->version : 0);
        if (!faults[t].empty()) faulted = true;
      }
    });
  for (std::int64_t v = 2; v <= 60 && !faulted; ++v) {
    writer->store(valid_record("hong", "F" + std::to_string(v), std::to_string(v)));
    committed = v;
    // A checkpoint after every third commit, 20 in a full run, so fetches meet the WAL empty,
    // freshly refilled and being copied back.
    if (v % 3 == 0) {
      EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  }
  stop = true;
  for (auto& th : fetchers) th.join();
  sqlite3_close(db);
  for (const auto& f : faults) EXPECT_EQ(f, "");
  EXPECT_EQ(store->fetch("hong")->version, committed.load());
}

TEST(SqliteStore, DatabaseFilesAreOwnerOnly) {
  test::TempDir dir;
  const std::string path = dir.file("private.db");
  auto store = open_sqlite_store(path, 2);
  store->store(valid_record("u", "F", "perm"));
  // In WAL mode SQLite keeps these two files beside the database while it is open, so store must
  // still be alive here. The WAL holds record contents too and needs the same protection.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // The mask leaves the permission bits and drops the file type. 0600 is read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// The group commit's leader runs the transaction for everyone queued behind
// it: whatever stops it (here an exception that is no StorageError, as a
// failed allocation would be), each caller must return, the failing record
// alone must fail, and it must fail as a StorageError, which callers handle.
TEST(SqliteStore, GroupCommitWakesEveryWaiterWhateverTheLeaderThrows) {
  const struct {
    const char* name;
    bool poison_leads;  // else it waits in the queue with the others
  } cases[] = {{"failing_leader", true}, {"failing_record_in_a_batch", false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto store = open_sqlite_store(dir.file("tav.db"), 4);
    std::mutex m;
    std::condition_variable cv;
    bool leader_inside = false, release = false;
    int calls = 0;
    // The hook gets the records of the batch about to be committed. It throws for any batch that
    // holds "poison", so the records queued with it can only succeed if the store tries them again
    // in a batch without it.
    test_hooks::set_before_group_commit([&](const std::vector<const CertificateRecord*>& records) {
      std::unique_lock<std::mutex> l(m);
      if (calls++ == 0) {  // the first leader holds its turn until the others queue
        leader_inside = true;
        cv.notify_all();
        // Waiting gives up m, so the main thread can see leader_inside and later set release while
        // the leader stands still here.
        cv.wait(l, [&] { return release; });
      }
      for (const CertificateRecord* r : records)
        if (r->user_id == "poison") throw std::logic_error("injected fault");
    });
    const auto store_one = [&store](std::string user) {
      // The user is copied into the task, because the parameter is gone once store_one returns.
      // The outcome comes back as text, so the main thread can tell a StorageError from any other
      // exception.
      return std::async(std::launch::async, [&store, user] {
        try {
          store->store(valid_record(user, "F", "t"));
          return std::string("ok");
        } catch (const StorageError&) {
          return std::string("storage error");
        } catch (const std::exception& e) {
          return std::string("other exception: ") + e.what();
        }
      });
    };
    std::vector<std::string> users = {c.poison_leads ? "poison" : "first"};
    std::vector<std::future<std::string>> results;
    results.push_back(store_one(users[0]));
    {
      std::unique_lock<std::mutex> l(m);
      // The others may start only once the first store is inside the hook. Started earlier, one of
      // them could become the leader, and the case would test something else.
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return leader_inside; })) << c.name;
    }
    for (int i = 1; i <= 7; ++i) users.push_back("w" + std::to_string(i));
    if (!c.poison_leads) users.push_back("poison");
    for (std::size_t i = 1; i < users.size(); ++i) results.push_back(store_one(users[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to queue behind the leader
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
      cv.notify_all();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The waiters are stuck for good; nothing can join them.
        std::fprintf(stderr, "%s: the store of %s never returned\n", c.name, users[i].c_str());
        // A future from std::async waits for its task when it is destroyed, so leaving the test by
        // a failed assertion would hang on the stuck store. _Exit runs no destructors.
        std::_Exit(1);
      }
      EXPECT_EQ(results[i].get(), users[i] == "poison" ? "storage error" : "ok") << c.name << " " << users[i];
      EXPECT_EQ(store->fetch(users[i]).has_value(), users[i] != "poison") << c.name << " " << users[i];
    }
    // The hook refers to m, cv and calls of this pass. It must be gone before they are, and before
    // the store below would call it again.
    test_hooks::set_before_group_commit({});
    // One call for the first leader and at least one for those queued behind it. How many more
    // there are depends on how the store splits up a batch that failed.
    EXPECT_GE(calls, 2) << c.name;
    store->store(valid_record("after", "F", "t"));
    EXPECT_TRUE(store->fetch("after")) << c.name << ": the store still takes writes";
  }
}

// A store started without a waiting caller is answered by the thread that
// committed it, for a whole batch at once: each answer must come only once
// its commit is done (another connection already reads the record), once
// per store, and a record that sinks its batch fails alone while the
// others of that batch are still answered OK and stored.
TEST(SqliteStore, StartedStoresAreAnsweredOnlyOnceTheirCommitIsDone) {
  const struct {
    const char* name;
    bool with_poison;
  } cases[] = {{"one_batch_behind_the_first", false}, {"a_failing_record_in_the_batch", true}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto store = open_sqlite_store(dir.file("tav.db"), 4);
    std::mutex m;
    std::condition_variable cv;
    bool first_inside = false, release = false;
    int calls = 0;
    test_hooks::set_before_group_commit([&](const std::vector<const CertificateRecord*>& records) {
      std::unique_lock<std::mutex> l(m);
      if (calls++ == 0) {  // the first commit holds the committer until the others queue
        first_inside = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
      for (const CertificateRecord* r : records)
        if (r->user_id == "poison") throw std::logic_error("injected fault");
    });
    std::vector<std::string> users = {"first"};
    for (int i = 1; i <= 7; ++i) users.push_back("w" + std::to_string(i));
    if (c.with_poison) users.insert(users.begin() + 4, "poison");
    struct Answer {
      int times = 0;
      bool ok = false;
      std::string error;
      bool readable_then = false;  // by a reader connection, when the answer came
    };
    std::vector<CertificateRecord> records;
    for (const auto& u : users) records.push_back(valid_record(u, "F", "t"));
    const StoreOptions options;
    std::vector<Answer> answers(users.size());
    std::size_t answered = 0;
    const auto start = [&](std::size_t i) {
      store->start_store(records[i], options, [&, i](StoreResult result, std::exception_ptr error) {
        const bool readable = store->fetch(users[i]).has_value();
        std::lock_guard<std::mutex> l(m);
        Answer& a = answers[i];
        ++a.times;
        a.readable_then = readable;
        try {
          if (error) std::rethrow_exception(error);
          a.ok = result.stored;
        } catch (const StorageError&) {
          a.error = "storage error";
        } catch (const std::exception& e) {
          a.error = std::string("other exception: ") + e.what();
        }
        ++answered;
        cv.notify_all();
      });
    };
    start(0);
    {
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return first_inside; })) << c.name;
    }
    for (std::size_t i = 1; i < users.size(); ++i) start(i);
    {
      std::unique_lock<std::mutex> l(m);
      EXPECT_EQ(answered, 0u) << c.name << ": answered while its commit was still to come";
      release = true;
      cv.notify_all();
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return answered >= users.size(); })) {
        // The committer is stuck for good; nothing can stop it.
        std::fprintf(stderr, "%s: %zu of %zu stores answered\n", c.name, answered, users.size());
        std::_Exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // an answer given twice would come by now
    test_hooks::set_before_group_commit({});
    std::lock_guard<std::mutex> l(m);
    for (std::size_t i = 0; i < users.size(); ++i) {
      const bool poison = users[i] == "poison";
      EXPECT_EQ(answers[i].times, 1) << c.name << " " << users[i];
      EXPECT_EQ(answers[i].ok, !poison) << c.name << " " << users[i];
      EXPECT_EQ(answers[i].error, poison ? "storage error" : "") << c.name << " " << users[i];
      EXPECT_EQ(answers[i].readable_then, !poison) << c.name << " " << users[i];
    }
    EXPECT_GE(calls, 2) << c.name;
  }
}

// Another process holding SQLite's write lock: the stores queued meanwhile
// fail together after one busy timeout, instead of one at a time with a
// full wait each, so that none waits anywhere near the client's 60 s. The
// timeout is short here; what counts is how many times it is waited out.
TEST(SqliteStore, StoresQueuedBehindALockHeldElsewhereFailTogether) {
  test::TempDir dir;
  const std::string path = dir.file("tav.db");
  SqliteOptions options;
  options.busy_timeout = std::chrono::milliseconds(1000);
  auto store = open_sqlite_store(path, 4, options);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  test_hooks::set_before_group_commit([&](const std::vector<const CertificateRecord*>&) {
    std::lock_guard<std::mutex> l(m);
    ++calls;
    cv.notify_all();
  });
  const auto store_one = [&store](std::string user) {
    return std::async(std::launch::async, [&store, user] {
      try {
        store->store(valid_record(user, "F", "t"));
        return std::string("ok");
      } catch (const StorageError&) {
        return std::string("storage error");
      }
    });
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> results;
  results.push_back(store_one("leader"));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return calls == 1; }));
  }
  for (int i = 0; i < 5; ++i) results.push_back(store_one("queued" + std::to_string(i)));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r.get(), "storage error");
  }
  EXPECT_EQ(calls, 2) << "the leader's lone store, then the five queued behind it in one attempt";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8))
      << "two waits of the store's own busy timeout, not of the default";
  test_hooks::set_before_group_commit({});
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  store->store(valid_record("after", "F", "t"));
  EXPECT_TRUE(store->fetch("after"));
}

// The server's defaults for a database that goes away fill only what the
// operator's connection string (or libpq's environment) leaves unsaid.
TEST(PostgresStore, ConnectionDefaultsOnlyWhereTheConnectionStringIsSilent) {
  using Params = std::map<std::string, std::string>;
  const Params defaults = {{"connect_timeout", "5"},
                           {"keepalives", "1"},
                           {"keepalives_idle", "5"},
                           {"keepalives_interval", "5"},
                           {"keepalives_count", "3"}};
  // Starts from the defaults and overwrites or adds what a case names: with({{"connect_timeout",
  // "1"}}) gives 1 for that keyword and leaves the other four as they are.
  const auto with = [&](Params changes) {
    Params p = defaults;
    for (auto& [k, v] : changes) p[k] = v;
    return p;
  };
  // sets_statement_timeout is expected to be false only where the options, in the string or in
  // PGOPTIONS, name statement_timeout themselves. Other options, such as a search_path, do not
  // count.
  const struct {
    const char* name;
    std::string conninfo;
    const char* env;  // set to "9" during the case
    Params expect;
    bool sets_statement_timeout;
  } cases[] = {
      {"nothing_said", "host=db dbname=tav", nullptr, with({{"host", "db"}, {"dbname", "tav"}}), true},
      {"own_timeouts", "host=db connect_timeout=1 keepalives=0 keepalives_count=9", nullptr,
       with({{"host", "db"}, {"connect_timeout", "1"}, {"keepalives", "0"}, {"keepalives_count", "9"}}), true},
      {"uri", "postgresql://tav@db:5433/tav?connect_timeout=3&keepalives_idle=60", nullptr,
       with({{"host", "db"},
             {"port", "5433"},
             {"user", "tav"},
             {"dbname", "tav"},
             {"connect_timeout", "3"},
             {"keepalives_idle", "60"}}),
       true},
      {"own_statement_timeout", "host=db options='-c statement_timeout=0'", nullptr,
       with({{"host", "db"}, {"options", "-c statement_timeout=0"}}), false},
      {"other_options", "host=db options='-c search_path=x'", nullptr,
       with({{"host", "db"}, {"options", "-c search_path=x"}}), true},
      {"environment_connect_timeout", "host=db", "PGCONNECT_TIMEOUT",
       [&] {
         Params p = with({{"host", "db"}});
         // The default must be left out altogether here. A parameter passed to libpq wins over the
         // environment, so sending "5" would override the operator's PGCONNECT_TIMEOUT.
         p.erase("connect_timeout");
         return p;
       }(),
       true},
      {"environment_statement_timeout", "host=db", "PGOPTIONS", with({{"host", "db"}}), false},
  };
  for (const auto& c : cases) {
    // PGOPTIONS holds command-line options, not a number, so it gets a whole statement_timeout
    // setting where the other variable gets a plain "9".
    if (c.env) ::setenv(c.env, std::string(c.env) == "PGOPTIONS" ? "-c statement_timeout=9" : "9", 1);
    const PostgresConnection got = postgres_connection(c.conninfo);
    // Removed straight after the call, so that the cases that follow do not inherit it.
    if (c.env) ::unsetenv(c.env);
    // The map ignores order, but it also swallows a keyword given twice. That is why the sizes are
    // compared as well.
    Params params(got.parameters.begin(), got.parameters.end());
    EXPECT_EQ(params, c.expect) << c.name;
    EXPECT_EQ(got.parameters.size(), params.size()) << c.name << ": each keyword once";
    EXPECT_EQ(got.sets_statement_timeout, c.sets_statement_timeout) << c.name;
  }
  try {
    // The last word has no "=", so libpq cannot parse the string. The error may say so, but it
    // must not repeat the password.
    postgres_connection("host=db password=hunter2 nonsense");
    ADD_FAILURE() << "a connection string that does not parse is refused";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

TEST(SqliteStore, RefusesAFileThatIsNoDatabase) {
  test::TempDir dir;
  {
    std::FILE* f = std::fopen(dir.file("junk.db").c_str(), "w");
    std::fputs("this is certainly not an SQLite database file, but long enough to look like a header", f);
    std::fclose(f);
  }
  // The refusal must come when the store is opened, not at the first fetch or store.
  EXPECT_THROW(open_sqlite_store(dir.file("junk.db"), 1), StorageError);
}

TEST(PostgresStore, UnreachableServerIsAStorageErrorWithoutTheConnectionString) {
  try {
    // libpq takes a host that begins with a slash as the directory of a Unix socket. This one does
    // not exist, so the connection fails without any network or running server.
    open_postgres_store("host=/nonexistent-dir port=1 user=u password=s3cret-pw dbname=x", 1);
    FAIL() << "opened a store on nothing";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret-pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace tav::storage
