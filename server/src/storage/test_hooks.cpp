// SPDX-License-Identifier: Apache-2.0
// The engines' test hooks (see test_hooks.h).
#include "storage/test_hooks.h"

#include <atomic>
#include <mutex>

namespace tav::storage {

namespace test_hooks {
namespace {
std::mutex hook_mutex;
std::atomic<bool> hook_set{false};
BeforeGroupCommit hook;
std::atomic<bool> pass_hook_set{false};
BeforeCheckpointPass pass_hook;
std::atomic<bool> sync_hook_set{false};
BeforeBackupSync sync_hook;
std::atomic<std::uint64_t> round_trips{0};
}  // namespace

std::uint64_t postgres_round_trips() { return round_trips.load(std::memory_order_relaxed); }

void set_before_group_commit(BeforeGroupCommit h) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  hook = std::move(h);
  hook_set = static_cast<bool>(hook);
}

void set_before_checkpoint_pass(BeforeCheckpointPass h) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  pass_hook = std::move(h);
  pass_hook_set = static_cast<bool>(pass_hook);
}

void set_before_backup_sync(BeforeBackupSync h) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  sync_hook = std::move(h);
  sync_hook_set = static_cast<bool>(sync_hook);
}

namespace detail {

void count_postgres_round_trip() { round_trips.fetch_add(1, std::memory_order_relaxed); }

void before_backup_sync(int fd) {
  if (!sync_hook_set.load(std::memory_order_relaxed)) return;
  BeforeBackupSync h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    h = sync_hook;
  }
  if (h) h(fd);
}

void before_checkpoint_pass() {
  if (!pass_hook_set.load(std::memory_order_relaxed)) return;
  BeforeCheckpointPass h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    h = pass_hook;
  }
  if (h) h();
}

void before_group_commit(const std::vector<const CertificateRecord*>& records) {
  if (!hook_set.load(std::memory_order_relaxed)) return;
  BeforeGroupCommit h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    h = hook;
  }
  if (h) h(records);
}
}  // namespace detail
}  // namespace test_hooks

}  // namespace tav::storage
