// SPDX-License-Identifier: Apache-2.0
// The audit trail: what the engines keep and find, the queue in front of
// them, and what a server records for each request.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engines.h"
#include "in_process_server.h"
#include "net/server.h"
#include "raw_client.h"
#include "storage/audit_trail.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using storage::AuditEntry;
using storage::AuditQuery;

constexpr std::int64_t kDay = 86400LL * 1000000;

std::vector<AuditEntry> all_of(storage::CertificateStore& store, const AuditQuery& query = {}) {
  std::vector<AuditEntry> out;
  store.audit(query, [&](const AuditEntry& e) { out.push_back(e); });
  return out;
}

class AuditStoreTest : public test::EngineTest {};

TEST_P(AuditStoreTest, QueriesPickEntriesByUserAddressIdentityAndTime) {
  const std::int64_t t0 = 1800000000LL * 1000000;
  // Written out of time order, and two at the same time: the reads are by
  // time, then in the order written.
  const std::vector<AuditEntry> entries = {
      {t0 + 3 * kDay, "alice", "10.0.0.1", "code:1", "fetch", "found"},
      {t0, "alice", "10.0.0.2", "code:2", "store", "stored"},
      {t0 + kDay, "bob", "10.0.0.1", "code:1", "fetch", "none"},
      {t0 + kDay, "alice", "10.0.0.1", "code:2", "store", "refused:chain"},
      {t0 + 2 * kDay, "\xC8\xAB", "::1", "code:env", "fetch", "limit:fetches"},
  };
  store_->append_audit(entries);
  const auto q = [](std::optional<std::string> user, std::optional<std::string> address,
                    std::optional<std::string> identity, std::int64_t since, std::int64_t until) {
    AuditQuery out;
    out.user_id = std::move(user);
    out.address = std::move(address);
    out.identity = std::move(identity);
    if (since) out.since = since;
    if (until) out.until = until;
    return out;
  };
  const struct {
    const char* name;
    AuditQuery query;
    std::vector<std::size_t> expected;  // indexes into entries, in the order read
  } cases[] = {
      {"everything", AuditQuery{}, {1, 2, 3, 4, 0}},
      {"who_fetched_alice", q("alice", {}, {}, 0, 0), {1, 3, 0}},
      {"user_in_code_page", q("\xC8\xAB", {}, {}, 0, 0), {4}},
      {"user_unknown", q("carol", {}, {}, 0, 0), {}},
      {"address", q({}, "10.0.0.1", {}, 0, 0), {2, 3, 0}},
      {"ipv6_address", q({}, "::1", {}, 0, 0), {4}},
      {"identity", q({}, {}, "code:2", 0, 0), {1, 3}},
      {"address_and_identity", q({}, "10.0.0.1", "code:1", 0, 0), {2, 0}},
      {"since_is_inclusive", q({}, {}, {}, t0 + kDay, 0), {2, 3, 4, 0}},
      {"until_is_exclusive", q({}, {}, {}, 0, t0 + kDay), {1}},
      {"between_two_dates", q("alice", {}, {}, t0 + 1, t0 + 3 * kDay + 1), {3, 0}},
      {"empty_range", q({}, {}, {}, t0 + 5 * kDay, t0 + 6 * kDay), {}},
  };
  for (const auto& c : cases) {
    std::vector<AuditEntry> expected;
    for (std::size_t i : c.expected) expected.push_back(entries[i]);
    EXPECT_EQ(all_of(*store_, c.query), expected) << c.name;
  }
}

// Entries of one microsecond, from one batch and from later ones (as two
// servers on one database would write them): every one is kept, in the
// order written.
TEST_P(AuditStoreTest, EntriesOfTheSameMicrosecondAreAllKeptInTheOrderWritten) {
  const std::int64_t at = 1800000000LL * 1000000;
  std::vector<AuditEntry> written;
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<AuditEntry> entries;
    for (int i = 0; i < 3; ++i)
      entries.push_back({at, "u" + std::to_string(batch) + std::to_string(i), "10.0.0.1", "code:1", "fetch", "found"});
    store_->append_audit(entries);
    written.insert(written.end(), entries.begin(), entries.end());
  }
  store_->append_audit({{at - 1, "before", "10.0.0.1", "code:1", "fetch", "found"}});
  written.insert(written.begin(), AuditEntry{at - 1, "before", "10.0.0.1", "code:1", "fetch", "found"});
  EXPECT_EQ(all_of(*store_), written);
  AuditQuery exactly;
  exactly.since = at;
  exactly.until = at + 1;
  EXPECT_EQ(all_of(*store_, exactly), std::vector<AuditEntry>(written.begin() + 1, written.end()));
}

// Batches larger than one statement's rows, in time order or not, over
// rows of the same microseconds already there: every entry is kept, in time
// order, ties in the order written.
TEST_P(AuditStoreTest, LargeBatchesKeepEveryEntryInTimeOrderWhateverIsThereAlready) {
  struct Case {
    const char* name;
    int before;                               // entries written first, 2 us apart
    int entries;                              // then in one batch
    std::function<std::int64_t(int)> offset;  // of the batch's i-th entry, in us
  };
  const Case cases[] = {
      {"three a microsecond, a microsecond split between statements", 0, 200, [](int i) { return i / 3; }},
      {"one a microsecond, then the same again", 0, 300, [](int i) { return i % 150; }},
      {"backwards", 0, 150, [](int i) { return 1000 - i / 2; }},
      {"among rows already there", 60, 200, [](int i) { return i; }},
  };
  std::int64_t base = 1800000000LL * 1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += kDay;
    std::vector<AuditEntry> expected;
    std::vector<AuditEntry> first;
    for (int i = 0; i < c.before; ++i)
      first.push_back({base + 2 * i, "old" + std::to_string(i), "10.0.0.2", "code:1", "store", "stored"});
    if (!first.empty()) store_->append_audit(first);
    std::vector<AuditEntry> batch;
    for (int i = 0; i < c.entries; ++i)
      batch.push_back({base + c.offset(i), "u" + std::to_string(i), "10.0.0.1", "addr:10.0.0.1", "fetch", "found"});
    store_->append_audit(batch);
    expected = first;
    expected.insert(expected.end(), batch.begin(), batch.end());
    std::stable_sort(expected.begin(), expected.end(),
                     [](const AuditEntry& a, const AuditEntry& b) { return a.at < b.at; });
    AuditQuery day;
    day.since = base - 1;
    day.until = base + kDay / 2;
    EXPECT_EQ(all_of(*store_, day), expected);
  }
}

TEST_P(AuditStoreTest, PurgeRemovesEntriesOlderThanTheAgeInBatches) {
  const std::int64_t now = storage::now_micros();
  std::vector<AuditEntry> entries;
  for (int i = 0; i < 7; ++i) entries.push_back({now - 500 * kDay + i, "old", "10.0.0.1", "code:1", "fetch", "found"});
  entries.push_back({now - 399 * kDay, "kept", "10.0.0.1", "code:1", "fetch", "found"});
  entries.push_back({now - 401 * kDay, "old", "10.0.0.1", "code:1", "store", "stored"});
  entries.push_back({now, "kept", "10.0.0.1", "code:1", "fetch", "none"});
  store_->append_audit(entries);

  storage::Retention none(0, std::chrono::seconds(0));
  EXPECT_EQ(store_->purge_audit(none), 0u) << "no age: kept for ever";
  EXPECT_EQ(all_of(*store_).size(), entries.size());

  storage::Retention retention(0, std::chrono::hours(24 * 400));
  retention.batch_rows = 3;
  std::vector<std::size_t> batches;
  retention.after_batch = [&](const storage::PurgeBatch& b) { batches.push_back(b.rows); };
  EXPECT_EQ(store_->purge_audit(retention), 8u);
  EXPECT_EQ(batches, (std::vector<std::size_t>{3, 3, 2}));
  const auto left = all_of(*store_);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], entries[7]);
  EXPECT_EQ(left[1], entries[9]);
  EXPECT_EQ(store_->purge_audit(retention), 0u);
}

// A database as the server before the trail left it: the table goes and
// the schema's version goes back one; opening it again brings the trail
// back, with the records untouched.
TEST_P(AuditStoreTest, ADatabaseOfThePreviousSchemaGainsTheTrailInPlace) {
  const auto record = test::valid_record("kept", "Kept", "k");
  store_->store(record);
  store_->store(test::valid_record("kept", "Kept2", "k2"));
  store_.reset();
  if (GetParam() == test::Engine::Sqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("tav.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE audit; PRAGMA user_version=3;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  } else {
    PGconn* db = PQconnectdb(conninfo_.c_str());
    ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
    PGresult* r = PQexec(db, "DROP TABLE audit; UPDATE tav_schema_version SET version = 4;");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(db);
  }
  store_ = open(2);
  EXPECT_EQ(store_->fetch("kept")->record.folder, "Kept2");
  ASSERT_EQ(store_->history("kept").size(), 1u);
  EXPECT_EQ(store_->history("kept")[0].record, record);
  const AuditEntry entry{storage::now_micros(), "kept", "10.1.2.3", "code:1", "fetch", "found"};
  store_->append_audit({entry});
  EXPECT_EQ(all_of(*store_), std::vector<AuditEntry>{entry});
}

TAV_ENGINES(AuditStoreTest);

// In front of a real store, with a gate that holds the trail's writes.
class HeldStore final : public storage::CertificateStore {
 public:
  explicit HeldStore(storage::CertificateStore& inner) : inner_(inner) {}
  void hold() {
    std::lock_guard<std::mutex> l(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    held_ = false;
    cv_.notify_all();
  }
  bool wait_writing() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, test::kPromptly, [&] { return writing_; });
  }
  void append_audit(const std::vector<AuditEntry>& entries) override {
    {
      std::unique_lock<std::mutex> l(m_);
      writing_ = true;
      cv_.notify_all();
      cv_.wait_for(l, test::kPromptly, [&] { return !held_; });
    }
    inner_.append_audit(entries);
  }
  void audit(const AuditQuery& q, const storage::AuditVisitor& v) override { inner_.audit(q, v); }
  std::optional<storage::StoredCertificate> fetch(std::string_view u) override { return inner_.fetch(u); }
  storage::StoreResult store_version(const storage::CertificateRecord& r, const storage::StoreOptions& o) override {
    return inner_.store_version(r, o);
  }
  std::vector<storage::Listing> list() override { return inner_.list(); }
  std::vector<storage::HistoryEntry> history(std::string_view u) override { return inner_.history(u); }
  std::optional<std::int64_t> restore(std::string_view u, std::int64_t v, const std::string& p) override {
    return inner_.restore(u, v, p);
  }
  std::size_t remove(std::string_view u) override { return inner_.remove(u); }
  std::size_t purge(const storage::Retention& r) override { return inner_.purge(r); }
  void backup(const std::string& path) override { inner_.backup(path); }

 private:
  storage::CertificateStore& inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool writing_ = false;
};

AuditEntry entry(int i) {
  return AuditEntry{1000 + i, "user" + std::to_string(i), "127.0.0.1", "code:1", "fetch", "found"};
}

class AuditTrailTest : public test::EngineTest {};

TEST_P(AuditTrailTest, WhatIsRecordedIsWrittenByAFlushAndByTheStop) {
  {
    // A long interval and a large batch: only the flush and the stop write.
    storage::AuditTrail trail(*store_, storage::AuditTrailOptions{1000, 1000, std::chrono::hours(1)});
    for (int i = 0; i < 5; ++i) trail.record(entry(i));
    trail.flush();
    EXPECT_EQ(trail.written(), 5u);
    EXPECT_EQ(all_of(*store_).size(), 5u);
    for (int i = 5; i < 8; ++i) trail.record(entry(i));
  }
  const auto written = all_of(*store_);
  ASSERT_EQ(written.size(), 8u) << "the stop writes what is still queued";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(written[static_cast<std::size_t>(i)], entry(i)) << i;
}

TEST_P(AuditTrailTest, AFullBatchIsWrittenWithoutWaitingForTheInterval) {
  storage::AuditTrail trail(*store_, storage::AuditTrailOptions{1000, 4, std::chrono::hours(1)});
  for (int i = 0; i < 4; ++i) trail.record(entry(i));
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (trail.written() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(trail.written(), 4u);
}

TEST_P(AuditTrailTest, AFullQueueDropsAndCountsEntriesInsteadOfWaiting) {
  HeldStore held(*store_);
  held.hold();
  storage::AuditTrail trail(held, storage::AuditTrailOptions{4, 2, std::chrono::hours(1)});
  trail.record(entry(0));
  trail.record(entry(1));  // a full batch: the writer takes both, and waits at the gate
  ASSERT_TRUE(held.wait_writing());
  // The queue takes 4 more; the other 3 are dropped, and recording never
  // waits for the held writer (the test would hang here if it did).
  for (int i = 2; i < 9; ++i) trail.record(entry(i));
  EXPECT_EQ(trail.dropped(), 3u);
  held.release();
  trail.flush();
  EXPECT_EQ(trail.written(), 6u);
  const auto written = all_of(*store_);
  ASSERT_EQ(written.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(written[static_cast<std::size_t>(i)], entry(i)) << i;
}

// Threads record at once, each into a buffer of its own: a flush waits for
// every thread's entries, and they reach the store in time order.
TEST_P(AuditTrailTest, EntriesOfManyThreadsAreAllWrittenInTimeOrder) {
  constexpr int kThreads = 4, kEach = 3000;
  storage::AuditTrail trail(*store_, storage::AuditTrailOptions{1 << 20, 1000, std::chrono::hours(1)});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&trail, t] {
      for (int i = 0; i < kEach; ++i)
        trail.record(1000 + i * kThreads + t, "user" + std::to_string(t), "10.0.0." + std::to_string(t),
                     "addr:10.0.0." + std::to_string(t), "fetch", "found");
    });
  }
  for (std::thread& t : threads) t.join();
  trail.flush();
  EXPECT_EQ(trail.written(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(trail.dropped(), 0u);
  const auto written = all_of(*store_);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(written[i].at, 1000 + static_cast<std::int64_t>(i)) << i;
    ASSERT_EQ(written[i].user_id, "user" + std::to_string(i % kThreads)) << i;
  }
}

TAV_ENGINES(AuditTrailTest);

// A server with a trail: what each request leaves in it.
class AuditServerTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    // The second code has a scope (one that allows everything here), so its
    // holders are named by the code; the first's by their address.
    codes_ = auth::AccessCodes::parse("first-cod\nsecnd-cod from=127.0.0.0/8\n", error);
    trail_ = std::make_unique<storage::AuditTrail>(*store_);
  }
  void TearDown() override {
    server_.stop();
    trail_.reset();
  }

  void start(bool audit, std::size_t max_fetches) {
    net::ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.io_threads = 2;
    s.workers = 2;
    s.peer_limits.max_fetches = max_fetches;
    if (audit) s.audit = trail_.get();
    server_.start(s, *codes_, *store_);
  }

  tools::RawClient connect() {
    tools::RawClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", server_.port()));
    return c;
  }

  std::optional<auth::AccessCodes> codes_;
  std::unique_ptr<storage::AuditTrail> trail_;
  test::InProcessServer server_;
};

std::string payload_of(const storage::CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

TEST_P(AuditServerTest, EveryFetchAndStoreOfAnAuthenticatedClientIsRecorded) {
  store_->store(test::valid_record("held", "Held", "h"));
  start(true, 3);
  tools::RawClient anonymous = connect();
  EXPECT_EQ(anonymous.request('X', "held"), "#");
  EXPECT_EQ(anonymous.request('V', "wrong-cod"), "NO");

  const std::int64_t before = storage::now_micros();
  tools::RawClient client = connect();
  ASSERT_EQ(client.request('V', "secnd-cod"), "OK");
  EXPECT_EQ(client.request('X', "nobody"), "#");
  EXPECT_EQ(client.request('W', payload_of(test::valid_record("new", "New", "n"))), "OK");
  const auto refused = client.request('W', "new$..$" + test::valid_key_pem("k") + "$" + test::valid_cert_pem("c"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("ERR", 0), 0u) << *refused;
  tools::RawClient other = connect();
  ASSERT_EQ(other.request('V', "first-cod"), "OK");
  EXPECT_EQ(other.request('X', "held")->rfind("Held$", 0), 0u);
  EXPECT_EQ(other.request('X', "held")->rfind("Held$", 0), 0u);
  EXPECT_EQ(other.request('X', "held"), "ERR too many requests")
      << "three fetches a minute from 127.0.0.1, the first of them the miss";
  // A refused hello ends the authentication: what follows is not audited.
  EXPECT_EQ(client.request('V', "wrong-cod"), "NO");
  EXPECT_EQ(client.request('X', "held"), "#");
  trail_->flush();
  const std::int64_t after = storage::now_micros();

  const auto got = all_of(*store_);
  const struct {
    const char* user;
    const char* identity;
    const char* command;
    const char* outcome;
  } expected[] = {
      {"nobody", "code:2", "fetch", "none"},
      {"new", "code:2", "store", "stored"},
      {"new", "code:2", "store", "refused:bad-folder-name"},
      {"held", "addr:127.0.0.1", "fetch", "found"},
      {"held", "addr:127.0.0.1", "fetch", "found"},
      {"held", "addr:127.0.0.1", "fetch", "limit:fetches"},
  };
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].user_id, expected[i].user) << i;
    EXPECT_EQ(got[i].identity, expected[i].identity) << i;
    EXPECT_EQ(got[i].command, expected[i].command) << i;
    EXPECT_EQ(got[i].outcome.rfind(expected[i].outcome, 0), 0u) << i << ": " << got[i].outcome;
    EXPECT_EQ(got[i].address, "127.0.0.1") << i;
    EXPECT_GE(got[i].at, before) << i;
    EXPECT_LE(got[i].at, after) << i;
  }
}

TEST_P(AuditServerTest, AServerWithoutATrailRecordsNothing) {
  store_->store(test::valid_record("held", "Held", "h"));
  start(false, 0);
  tools::RawClient client = connect();
  ASSERT_EQ(client.request('V', "first-cod"), "OK");
  EXPECT_EQ(client.request('X', "held")->rfind("Held$", 0), 0u);
  trail_->flush();
  EXPECT_TRUE(all_of(*store_).empty());
}

TAV_ENGINES(AuditServerTest);

}  // namespace
}  // namespace tav
