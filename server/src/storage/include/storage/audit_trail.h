// SPDX-License-Identifier: Apache-2.0
// The audit trail's queue: each thread that answers requests appends its
// entries to a buffer of its own, as bytes, and one thread of the trail's
// own takes the buffers in turn, makes the entries and writes them to the
// store in batches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/store.h"

namespace tav::storage {

struct AuditTrailOptions {
  // Entries waiting at most. A request never waits for the database: when
  // the writer falls this far behind (the database is slow or away), further
  // entries are dropped, counted and logged as errors, until it catches up.
  // Some 100 bytes an entry.
  std::size_t capacity = 1 << 20;
  // The writer starts a batch once this many entries wait, or once the
  // first of them has waited `interval`, whichever comes first.
  std::size_t batch = 8192;
  std::chrono::milliseconds interval{200};
};

class AuditTrail {
 public:
  explicit AuditTrail(CertificateStore& store, AuditTrailOptions options = {});
  // Writes what is still queued, then stops the writer.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Queues one entry, from any thread: its fields' bytes are copied to the
  // calling thread's buffer, which takes no memory once it has grown to
  // what the writer's interval brings, and whose lock only the writer
  // contends for, once a batch.
  void record(std::int64_t at, std::string_view user_id, std::string_view address, std::string_view identity,
              std::string_view command, std::string_view outcome);
  void record(const AuditEntry& e) { record(e.at, e.user_id, e.address, e.identity, e.command, e.outcome); }

  // Returns once every entry recorded before the call is written (or given
  // up on: dropped). For the tests and the stop.
  void flush();

  std::uint64_t written() const;
  std::uint64_t dropped() const;

 private:
  struct Lane;

  Lane& lane();
  void note_drop();
  void loop();
  std::size_t take();
  void write();

  CertificateStore& store_;
  const AuditTrailOptions options_;
  const std::uint64_t id_;  // which trail a thread's cached lane belongs to
  // Entries recorded and not yet taken by the writer, all lanes together.
  std::atomic<std::size_t> queued_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: entries wait, a batch is full, a flush is asked, or stop
  std::condition_variable settled_;  // the flushers: entries were written or dropped
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool flush_wanted_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;  // refused when full, and given up after failures
  std::uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point drop_logged_at_{};
  bool stop_ = false;

  // The writer's own: the lanes it takes from, what it took of each, and
  // the batch made of it (kept, strings and all, from one batch to the next).
  std::vector<Lane*> taking_;
  std::vector<std::size_t> took_;
  std::vector<AuditEntry> batch_, spare_;
  std::thread thread_;
};

}  // namespace tav::storage
