// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's group commit: every write of this process queues
// here, on one connection of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/sqlite_connection.h"
#include "storage/store.h"

namespace tav::storage::sqlite {

// SQLite takes one writer at a time and each commit waits for a sync of the
// disk, so stores that arrive while one commits are gathered and committed
// together by the queue's own thread (the committer); each store is
// answered only once the commit holding its record is durable. The purge's
// batches and the checkpoint's last step queue here too, so that they take
// the database in turn: SQLite's own waiting for a lock is no queue, and a
// writer that comes back at once could starve the others.
//
// A store started with store_async has no thread waiting for it: the
// committer calls its done itself once the commit's sync has returned, for
// every store of the batch in a row. A caller that waits (store,
// run_in_turn, append_audit) is woken then.
class WriteQueue {
 public:
  // writer: the queue's own connection, its statements prepared. Its page
  // cache stays valid from one commit to the next, since it wrote every
  // change since; a pooled connection would find another's commits in the
  // log and start cold.
  explicit WriteQueue(std::unique_ptr<Connection> writer);
  // Commits what is still queued, then stops the committer.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Throws StorageError when the store failed, or what its judge threw.
  StoreResult store(const CertificateRecord& record, const StoreOptions& options);

  // The same store, answered through done on the committer's thread (see
  // CertificateStore::start_store). record and options must live until
  // then.
  void store_async(const CertificateRecord& record, const StoreOptions& options, CertificateStore::StoreDone done);

  // Audit entries, in the transaction of the next group commit when there
  // are stores to commit (no commit and no sync of their own), else in one
  // of their own. Throws StorageError when they were not written.
  void append_audit(const std::vector<AuditEntry>& entries);

  // Work that needs the write lock, on the writer's connection in its turn;
  // returns what stopped it, if anything.
  std::exception_ptr run_in_turn(std::function<void(Connection&)> job);

  // work runs at the end of a turn for which wanted() says yes, still in
  // that turn, once its callers have their answers: nothing else of this
  // process writes meanwhile. wanted() is asked at every turn's end, and
  // must be cheap. Set before the first write; what work throws is dropped.
  void set_end_of_turn(std::function<bool()> wanted, std::function<void(Connection&)> work) {
    end_of_turn_wanted_ = std::move(wanted);
    end_of_turn_ = std::move(work);
  }

  // Called with each group commit's time; set before the first write.
  // Under the writer's lock: the committer reads it while it commits.
  void set_commit_observer(GroupCommitObserver observer) {
    std::lock_guard<std::mutex> turn(writer_mutex_);
    commit_observer_ = std::move(observer);
  }

  // The writer's connection, while no turn uses it.
  template <typename Use>
  auto with_writer(Use use) -> decltype(use(std::declval<Connection&>())) {
    std::lock_guard<std::mutex> turn(writer_mutex_);
    return use(*writer_);
  }

 private:
  struct Pending {
    Connection::Write write;
    std::exception_ptr error;
    bool done;  // for a caller that waits
    // Instead of a write: work that needs the write lock, in a transaction
    // of its own.
    std::function<void(Connection&)> job;
    // Instead of a write: audit entries, which ride with the batch's writes.
    const std::vector<AuditEntry>* audit = nullptr;
    std::condition_variable wake;  // its caller waits on it, for its batch to be done
    // A store that nobody waits for: called by the committer instead of a
    // wake, and the entry deleted then.
    CertificateStore::StoreDone answer{};
  };
  static constexpr std::size_t kMaxBatch = 128;

  void take_turn(Pending& me);
  void enqueue(Pending* p);  // queue_mutex_ held
  void run();                // the committer
  void answer(const std::vector<Pending*>& batch);
  void commit(const std::vector<Pending*>& queued);

  std::unique_ptr<Connection> writer_;  // the leader's; writer_mutex_ held while it is used
  std::mutex writer_mutex_;
  std::mutex queue_mutex_;
  std::vector<Pending*> queue_;
  std::vector<Pending*> batch_;   // the committer's, kMaxBatch reserved
  std::condition_variable work_;  // the committer waits on it while the queue is empty
  bool committer_idle_ = false;
  bool stopping_ = false;
  std::function<bool()> end_of_turn_wanted_;
  std::function<void(Connection&)> end_of_turn_;
  GroupCommitObserver commit_observer_;
  std::thread committer_;  // started once the rest is made, in the constructor's body
};

}  // namespace tav::storage::sqlite
