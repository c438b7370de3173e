// SPDX-License-Identifier: Apache-2.0
// The audit trail's queue: the requests record their entries in memory,
// and one thread of its own writes them to the store in batches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/store.h"

namespace tav::storage {

struct AuditTrailOptions {
  // Entries waiting at most. A request never waits for the database: when
  // the writer falls this far behind (the database is slow or away), further
  // entries are dropped, counted and logged as errors, until it catches up.
  // Some 200 bytes an entry.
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

  // Queues one entry: a lock and a move, nothing more, from any thread.
  void record(AuditEntry entry);

  // Returns once every entry recorded before the call is written (or given
  // up on: dropped). For the tests and the stop.
  void flush();

  std::uint64_t written() const;
  std::uint64_t dropped() const;

 private:
  void loop();
  void write(std::vector<AuditEntry>& batch);

  CertificateStore& store_;
  const AuditTrailOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: a batch is full, a flush is asked, or stop
  std::condition_variable settled_;  // the flushers: entries were written or dropped
  std::vector<AuditEntry> pending_;
  std::uint64_t recorded_ = 0;  // entries accepted into pending_, ever
  std::uint64_t done_ = 0;      // of those, written or dropped after a failure
  std::uint64_t flush_to_ = 0;  // a flusher waits until done_ reaches this
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;  // refused when full, and given up after failures
  std::uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point drop_logged_at_{};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tav::storage
