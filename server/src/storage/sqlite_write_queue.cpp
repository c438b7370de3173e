// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's group commit (see sqlite_write_queue.h).
#include "storage/sqlite_write_queue.h"

#include <algorithm>
#include <array>
#include <string>

#include "storage/test_hooks.h"

namespace tav::storage::sqlite {
namespace {

// Callers expect StorageError from a store that failed (the contract of
// CertificateStore); anything else that stopped a commit, from a failed
// allocation to a bug, reaches them as one too, with its text.
std::exception_ptr as_storage_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const StorageError&) {
    return e;
  } catch (const std::exception& x) {
    return std::make_exception_ptr(StorageError(std::string("sqlite: store failed: ") + x.what()));
  } catch (...) {
    return std::make_exception_ptr(StorageError("sqlite: store failed"));
  }
}

}  // namespace

WriteQueue::WriteQueue(std::unique_ptr<Connection> writer) : writer_(std::move(writer)) {
  // The committer takes each batch into this, which it never grows: with
  // no allocation of its own it cannot fail between a batch's commit and
  // its answers.
  batch_.reserve(kMaxBatch);
  committer_ = std::thread([this] { run(); });
}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
    work_.notify_one();
  }
  committer_.join();
}

StoreResult WriteQueue::store(const CertificateRecord& record, const StoreOptions& options) {
  Pending me{Connection::Write{&record, &options, {}, nullptr}, nullptr, false, {}, nullptr, {}};
  take_turn(me);
  if (me.error) std::rethrow_exception(me.error);
  return me.write.result;
}

void WriteQueue::store_async(const CertificateRecord& record, const StoreOptions& options,
                             CertificateStore::StoreDone done) {
  auto p = std::make_unique<Pending>();
  p->write = Connection::Write{&record, &options, {}, nullptr};
  p->done = false;
  p->answer = std::move(done);
  std::lock_guard<std::mutex> lock(queue_mutex_);
  enqueue(p.get());  // throws, if at all, before it is queued
  p.release();       // the committer's now
}

void WriteQueue::enqueue(Pending* p) {
  queue_.push_back(p);
  // Only a committer asleep is woken, once: one that is committing takes
  // the queue as it finds it when it comes back.
  if (committer_idle_) {
    committer_idle_ = false;
    work_.notify_one();
  }
}

void WriteQueue::take_turn(Pending& me) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  enqueue(&me);
  me.wake.wait(lock, [&] { return me.done; });
}

void WriteQueue::run() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      committer_idle_ = true;
      work_.wait(lock);
      committer_idle_ = false;
      continue;
    }
    const std::size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Pending*>& batch = batch_;
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    try {
      commit(batch);
    } catch (...) {
      // Whatever went wrong, every caller in the batch hears of it; none may
      // wait for an answer that never comes.
      for (Pending* p : batch)
        if (!p->error) p->error = as_storage_error(std::current_exception());
    }
    // commit() has returned: the batch's transaction and its sync with it.
    answer(batch);
    // Still this thread's turn, with its batch answered.
    if (end_of_turn_wanted_ && end_of_turn_wanted_()) {
      try {
        std::lock_guard<std::mutex> turn(writer_mutex_);
        end_of_turn_(*writer_);
      } catch (...) {
        // Not the callers' business: their writes are made.
      }
    }
    lock.lock();
  }
}

void WriteQueue::answer(const std::vector<Pending*>& batch) {
  // Taken aside first: a waiting caller, once woken, may return at once, and
  // its entry goes with it. No allocation: nothing here may fail.
  std::array<std::unique_ptr<Pending>, kMaxBatch> unwaited;
  std::size_t count = 0;
  {
    // A waiting caller is woken while the lock is held, for the same reason.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    for (Pending* p : batch) {
      if (p->answer) {
        unwaited[count++].reset(p);
        continue;
      }
      p->done = true;
      p->wake.notify_one();
    }
  }
  // The stores that nobody waits for are answered here, one after the
  // other, on this thread: their done hands each answer on to where it is
  // sent, and a caller that gathers them there wakes that place once for
  // the lot rather than once per store.
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = unwaited[i];
    try {
      p->answer(p->write.result, p->error);
    } catch (...) {
      // done must not throw; if it did, the others are still answered.
    }
  }
}

std::exception_ptr WriteQueue::run_in_turn(std::function<void(Connection&)> job) {
  Pending me{Connection::Write{nullptr, nullptr, {}, nullptr}, nullptr, false, std::move(job), nullptr, {}};
  take_turn(me);
  return me.error;
}

void WriteQueue::append_audit(const std::vector<AuditEntry>& entries) {
  Pending me{Connection::Write{nullptr, nullptr, {}, nullptr}, nullptr, false, {}, &entries, {}};
  take_turn(me);
  if (me.error) std::rethrow_exception(me.error);
}

void WriteQueue::commit(const std::vector<Pending*>& queued) {
  std::lock_guard<std::mutex> turn(writer_mutex_);
  Connection* const conn = writer_.get();
  std::vector<Pending*> batch, riders;
  for (Pending* p : queued) {
    if (p->audit) {
      riders.push_back(p);
      continue;
    }
    if (!p->job) {
      batch.push_back(p);
      continue;
    }
    try {
      p->job(*conn);
    } catch (...) {
      p->error = as_storage_error(std::current_exception());
    }
  }
  // Audit entries with no store to ride with, or whose stores' group
  // commit failed: in a transaction of their own.
  const auto audit_alone = [&] {
    if (riders.empty()) return;
    try {
      // One batch (the trail's writer is one) is written as it is, without a copy.
      if (riders.size() == 1) {
        conn->append_audit(*riders.front()->audit);
      } else {
        std::vector<AuditEntry> all;
        for (Pending* p : riders) all.insert(all.end(), p->audit->begin(), p->audit->end());
        conn->append_audit(all);
      }
    } catch (...) {
      for (Pending* p : riders) p->error = as_storage_error(std::current_exception());
    }
  };
  if (batch.empty()) return audit_alone();
  std::vector<const std::vector<AuditEntry>*> audit;
  for (Pending* p : riders) audit.push_back(p->audit);
  std::vector<Connection::Write> writes;
  std::vector<const CertificateRecord*> records;
  for (Pending* p : batch) {
    writes.push_back(p->write);
    records.push_back(p->write.record);
  }
  struct Timed {
    const GroupCommitObserver& observer;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      if (observer)
        observer(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
  } timed{commit_observer_};
  try {
    test_hooks::detail::before_group_commit(records);
    conn->store_all(writes, audit);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->write.result = writes[i].result;
      batch[i]->error = writes[i].judge_error;
    }
    return;
  } catch (const LockedError&) {
    // Tried one at a time, each would wait as long again for the same lock.
    for (Pending* p : batch) p->error = std::current_exception();
    for (Pending* p : riders) p->error = std::current_exception();
    return;
  } catch (...) {
    audit_alone();
    if (batch.size() == 1) {
      batch[0]->error = as_storage_error(std::current_exception());
      return;
    }
  }
  // One record must not sink the others: retry each in its own transaction.
  for (Pending* p : batch) {
    try {
      std::vector<Connection::Write> one{p->write};
      test_hooks::detail::before_group_commit({p->write.record});
      conn->store_all(one);
      p->write.result = one[0].result;
      p->error = one[0].judge_error;
    } catch (...) {
      p->error = as_storage_error(std::current_exception());
    }
  }
}

}  // namespace tav::storage::sqlite
