// SPDX-License-Identifier: Apache-2.0
// The audit trail's queue (see audit_trail.h).
#include "storage/audit_trail.h"

#include <string>
#include <utility>

#include "log/request_log.h"

namespace tav::storage {
namespace {

// A lost entry is logged, but a flood of them not one line each: at most a
// line a second, with the count since the last.
constexpr std::chrono::seconds kDropLogEvery{1};

// A batch the store refused is tried again this many times, a writer's
// interval apart, before its entries count as dropped.
constexpr int kWriteAttempts = 3;

}  // namespace

AuditTrail::AuditTrail(CertificateStore& store, AuditTrailOptions options) : store_(store), options_(options) {
  thread_ = std::thread([this] { loop(); });
}

AuditTrail::~AuditTrail() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (dropped_ > 0)
    log::write_line("audit trail: " + std::to_string(dropped_) + " entr" + (dropped_ == 1 ? "y" : "ies") +
                        " lost since the start (" + std::to_string(written_) + " written)",
                    log::Level::Error);
}

void AuditTrail::record(AuditEntry entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pending_.size() >= options_.capacity) {
    ++dropped_;
    const auto now = std::chrono::steady_clock::now();
    if (now - drop_logged_at_ < kDropLogEvery) return;
    drop_logged_at_ = now;
    const std::uint64_t lost = dropped_ - dropped_logged_;
    dropped_logged_ = dropped_;
    lock.unlock();
    log::write_line("audit trail: queue full (" + std::to_string(options_.capacity) + " entries), " +
                        std::to_string(lost) + " entr" + (lost == 1 ? "y" : "ies") +
                        " lost: the database does not keep up",
                    log::Level::Error);
    return;
  }
  pending_.push_back(std::move(entry));
  ++recorded_;
  if (pending_.size() == options_.batch) wake_.notify_one();
}

void AuditTrail::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t want = recorded_;
  if (done_ >= want) return;
  flush_to_ = std::max(flush_to_, want);
  wake_.notify_one();
  settled_.wait(lock, [&] { return done_ >= want; });
}

std::uint64_t AuditTrail::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

std::uint64_t AuditTrail::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void AuditTrail::loop() {
  std::vector<AuditEntry> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The interval runs from the first entry's arrival: an idle server's
    // writer sleeps until there is something to write.
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    wake_.wait_for(lock, options_.interval,
                   [&] { return stop_ || pending_.size() >= options_.batch || flush_to_ > done_; });
    if (pending_.empty()) {
      if (stop_) return;
      continue;
    }
    batch.swap(pending_);
    lock.unlock();
    write(batch);
    batch.clear();
    // Kept for the next swap, so that recording seldom grows a vector under
    // the lock; what a backlog grew it to goes back.
    if (batch.capacity() > 4 * options_.batch) std::vector<AuditEntry>().swap(batch);
    lock.lock();
  }
}

void AuditTrail::write(std::vector<AuditEntry>& batch) {
  const std::uint64_t n = batch.size();
  for (int attempt = 1;; ++attempt) {
    try {
      store_.append_audit(batch);
      std::lock_guard<std::mutex> lock(mutex_);
      written_ += n;
      done_ += n;
      break;
    } catch (const std::exception& e) {
      const bool last = attempt == kWriteAttempts;
      log::write_line("audit trail: writing " + std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + " failed" +
                          (last ? ", given up: " : ", tried again: ") +
                          log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                      log::Level::Error);
      if (last) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_ += n;
        dropped_logged_ += n;  // logged here already
        done_ += n;
        break;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, options_.interval, [&] { return stop_; });
    }
  }
  settled_.notify_all();
}

}  // namespace tav::storage
