// SPDX-License-Identifier: Apache-2.0
// Points where a test can make an engine fail in ways a real engine rarely
// does. Nothing in the server sets them; unset, each costs one atomic load.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "storage/record.h"

namespace tav::storage::test_hooks {

// Runs in the SQLite group commit's leader before each transaction it makes,
// with the records going into it; whatever it throws, the leader meets as if
// the transaction had thrown it.
using BeforeGroupCommit = std::function<void(const std::vector<const CertificateRecord*>&)>;
void set_before_group_commit(BeforeGroupCommit hook);  // an empty function removes it

// Runs in the SQLite checkpoint thread before each checkpoint it makes
// beside the writers; a hook that sleeps stands for a thread that the CPU
// or the disk leaves behind.
using BeforeCheckpointPass = std::function<void()>;
void set_before_checkpoint_pass(BeforeCheckpointPass hook);  // an empty function removes it

// Runs before each fsync that puts a backup in place, with the descriptor
// about to be synced, so that a test sees what reaches the disk and when.
using BeforeBackupSync = std::function<void(int fd)>;
void set_before_backup_sync(BeforeBackupSync hook);  // an empty function removes it

// Round trips to PostgreSQL that this process's stores have made so far,
// every connection together: each statement (or group of statements) sent
// and its answer waited for counts one. Counted always, at the cost of one
// relaxed atomic increment.
std::uint64_t postgres_round_trips();

// Where the engine runs them.
namespace detail {
void count_postgres_round_trip();
void before_group_commit(const std::vector<const CertificateRecord*>& records);
void before_checkpoint_pass();
void before_backup_sync(int fd);
}  // namespace detail

}  // namespace tav::storage::test_hooks
