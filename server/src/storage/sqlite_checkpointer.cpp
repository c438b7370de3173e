// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's checkpoints (see sqlite_checkpointer.h).
#include "storage/sqlite_checkpointer.h"

#include "storage/test_hooks.h"

namespace tav::storage::sqlite {
namespace {

// Log frames (pages) past which the log is copied into the database file,
// about 40 MiB. SQLite's own default is a tenth of that; each checkpoint
// here takes one short turn from the writers (see Checkpointer::loop), and at
// a tenth of the frames those turns took a fifth of the writers' time.
constexpr int kCheckpointFrames = 10000;
// Log frames past which the store that finds them copies the log itself, in
// its turn, before the next batch commits: the checkpoint thread shares the
// CPU and the disk with the writers, and when it falls behind them the log
// would otherwise grow as long as stores keep coming. About 47 MiB; the log
// stays under that plus one group commit's pages, whatever that thread's pace.
constexpr int kCheckpointFramesMost = 12000;
// Passes of the checkpoint beside the writers at most, until fewer than
// kCheckpointLeftInTurn frames came in during the last one.
constexpr int kCheckpointPasses = 8;
constexpr int kCheckpointLeftInTurn = 64;

}  // namespace

Checkpointer::Checkpointer(const std::string& path, std::chrono::milliseconds busy_timeout, WriteQueue& queue)
    : queue_(queue), checkpoints_(std::make_unique<Connection>(path, busy_timeout)) {
  queue_.with_writer([this](Connection& w) { sqlite3_wal_hook(w.db(), &Checkpointer::on_commit_logged, this); });
  // Still this turn's writer: a log the checkpoint thread has let grow too
  // far is copied before anyone else writes (see kCheckpointFramesMost).
  queue_.set_end_of_turn([this] { return log_frames_.load(std::memory_order_relaxed) >= kCheckpointFramesMost; },
                         [this](Connection& writer) { copy_log_in_turn(writer); });
  thread_ = std::thread([this] { loop(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lock(checkpoint_mutex_);
    stopping_ = true;
  }
  checkpoint_wanted_.notify_one();
  thread_.join();
  // Neither may call into this object once it is gone.
  queue_.set_end_of_turn({}, {});
  queue_.with_writer([](Connection& w) { sqlite3_wal_hook(w.db(), nullptr, nullptr); });
}

std::map<std::string, std::string> Checkpointer::durability() {
  std::lock_guard<std::mutex> lock(checkpoints_busy_);
  return checkpoints_->durability();
}

int Checkpointer::on_commit_logged(void* self, sqlite3*, const char*, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  c->log_frames_.store(frames, std::memory_order_relaxed);
  if (frames >= kCheckpointFrames) {
    {
      std::lock_guard<std::mutex> lock(c->checkpoint_mutex_);
      c->checkpoint_due_ = true;
    }
    c->checkpoint_wanted_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(checkpoint_mutex_);
      checkpoint_wanted_.wait(lock, [this] { return checkpoint_due_ || stopping_; });
      if (stopping_) return;
      checkpoint_due_ = false;
    }
    // Each pass copies what was logged during the one before, so that the
    // turn taken from the writers at the end has little left to copy and
    // to sync; a pass that fails leaves the rest to the next commit.
    int logged = 0, before = -1;
    bool failed = false;
    std::lock_guard<std::mutex> busy(checkpoints_busy_);
    for (int pass = 0; pass < kCheckpointPasses; ++pass) {
      test_hooks::detail::before_checkpoint_pass();
      int rc;
      {
        std::lock_guard<std::mutex> one(checkpoint_pass_);
        rc = sqlite3_wal_checkpoint_v2(checkpoints_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, nullptr);
      }
      if (rc != SQLITE_OK) {
        failed = true;
        break;
      }
      if (before >= 0 && logged - before <= kCheckpointLeftInTurn) break;
      before = logged;
    }
    if (failed) continue;
    queue_.run_in_turn([](Connection& c) {
      static_cast<void>(sqlite3_wal_checkpoint_v2(c.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
    });
    checkpoints_made_.fetch_add(1, std::memory_order_relaxed);
  }
}

// The whole log into the database file, on the writer's connection in the
// caller's turn, so that no commit of this process adds to it meanwhile;
// the next commit then starts it over. Two checkpoints cannot run at once
// (the second would fail at once, busy), so a pass of the checkpoint
// thread under way ends first; that pass waits for nothing here. Should
// a reader's snapshot keep part of the log from being copied, or the
// checkpoint fail, the next turn tries again.
void Checkpointer::copy_log_in_turn(Connection& writer) {
  std::lock_guard<std::mutex> one(checkpoint_pass_);
  int logged = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(writer.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK &&
      copied >= logged) {
    log_frames_.store(0, std::memory_order_relaxed);
    checkpoints_made_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace tav::storage::sqlite
