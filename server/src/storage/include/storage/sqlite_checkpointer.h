// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's checkpoints: the write-ahead log copied into the
// database file off the commit path, so that it starts over and stays
// bounded while stores go on.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/sqlite_connection.h"
#include "storage/sqlite_write_queue.h"

namespace tav::storage::sqlite {

// SQLite's automatic checkpoint runs in the thread whose commit passes the
// threshold, here the group commit's leader, so every store queued behind
// it would wait for the copy into the database file and its sync. This
// thread copies the log while the writers carry on; what they logged
// meanwhile is copied in one short turn of the write queue, after which
// nothing in the log is left to copy and the next commit starts it over
// from its beginning: it grows no further than the threshold and what comes
// in during one checkpoint. Should a checkpoint fail, the log keeps every
// commit and the next one tries again.
//
// Should the thread fall behind the writers (a loaded machine, a slow
// disk), the writers copy the log themselves once it passes a bound, so its
// size never depends on that thread's pace.
class Checkpointer {
 public:
  // Takes over from SQLite's automatic checkpoint on the queue's writer,
  // and opens a connection of its own to path.
  Checkpointer(const std::string& path, std::chrono::milliseconds busy_timeout, WriteQueue& queue);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The checkpoint connection's settings: its checkpoints sync the database
  // file before the log starts over.
  std::map<std::string, std::string> durability();
  // Checkpoints made so far (passes that copied the log, by this thread or a writer).
  std::uint64_t checkpoints() const { return checkpoints_made_.load(std::memory_order_relaxed); }

 private:
  static int on_commit_logged(void* self, sqlite3*, const char*, int frames);
  void loop();
  void copy_log_in_turn(Connection& writer);

  WriteQueue& queue_;
  std::unique_ptr<Connection> checkpoints_;  // thread_'s; checkpoints_busy_ held while it is used
  std::mutex checkpoints_busy_;
  std::mutex checkpoint_pass_;  // held for each checkpoint beside the writers, and for one in a writer's turn
  std::atomic<int> log_frames_{0};
  std::atomic<std::uint64_t> checkpoints_made_{0};  // frames in the log after the writer's last commit
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tav::storage::sqlite
