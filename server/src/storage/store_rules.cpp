// SPDX-License-Identifier: Apache-2.0
// The store rules shared by every engine (see store_rules.h).
#include "storage/store_rules.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace tav::storage {

namespace {

// Between two purge batches, long enough for every writer that waits on the
// lock to take it (SQLite's waiters look every millisecond).
constexpr std::chrono::milliseconds kPurgePause{5};

// Row ids one round of the purge collects before removing them; a history
// larger than that is purged in several rounds, each reading it again.
constexpr std::size_t kPurgeIdsPerRound = 1000000;

}  // namespace

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PurgeCut purge_cut(const Retention& retention) {
  PurgeCut cut;
  cut.keep = static_cast<std::int64_t>(retention.keep_versions);
  cut.before = retention.max_age.count() > 0 ? now_micros() - std::int64_t{retention.max_age.count()} * 1000000
                                             : std::numeric_limits<std::int64_t>::min();
  return cut;
}

void CertificateStore::append_audit(const std::vector<AuditEntry>&) {
  throw StorageError("this store keeps no audit trail");
}
void CertificateStore::audit(const AuditQuery&, const AuditVisitor&) {
  throw StorageError("this store keeps no audit trail");
}
std::size_t CertificateStore::purge_audit(const Retention&) { return 0; }

std::string newer_schema(int database_version, int known_version) {
  return "database schema version " + std::to_string(database_version) + " is newer than this server knows (" +
         std::to_string(known_version) + "): run a tav-server at least as new as the one that upgraded it";
}

StoreResult put_version(VersionWrites& writes, const CertificateRecord& record, const StoreOptions& options,
                        std::int64_t now, std::exception_ptr* judge_error) {
  for (;;) {
    const std::optional<VersionWrites::Current> c = writes.lock_current(record.user_id, options.judge != nullptr);
    const std::int64_t have = c ? c->version : 0;
    if (options.expect_version && *options.expect_version != have) return StoreResult{false, have};
    if (options.judge) {
      // A verdict given on the very record replaced holds; only another one
      // is read whole and judged here, while every other writer waits.
      std::optional<StoredCertificate> current;
      bool judged = false;
      if (options.judged) {
        if (!c) {
          judged = *options.judged == RecordStamp{};
        } else {
          if (!c->stored_at) current = writes.locked_record(record.user_id);
          const std::int64_t stored_at = c->stored_at ? *c->stored_at : current->stored_at;
          judged = *options.judged == RecordStamp{c->version, stored_at};
        }
      }
      if (!judged) {
        if (c && !current) current = writes.locked_record(record.user_id);
        bool allowed = false;
        try {
          allowed = options.judge(current);
        } catch (...) {
          if (!judge_error) throw;
          *judge_error = std::current_exception();
        }
        if (!allowed) return StoreResult{false, have};
      }
    }
    // The current version is always the newest a user has; only a user
    // without one is asked for the newest version left of theirs.
    if (c) {
      writes.replace(record, have + 1, now, options.peer, options.keep_versions);
      return StoreResult{true, have + 1};
    }
    const std::int64_t next = writes.last_version(record.user_id) + 1;
    if (writes.insert_first(record, next, now, options.peer)) return StoreResult{true, next};
    // Another first store won the race; this one now replaces that record,
    // and is judged again against it. Should a removal have taken that
    // record meanwhile, this is a first store once more.
  }
}

std::optional<std::int64_t> restore_version(VersionWrites& writes, std::string_view user_id, std::int64_t version,
                                            const std::string& peer, std::int64_t now) {
  const std::optional<VersionWrites::Current> current = writes.lock_current(user_id, false);
  if (current && current->version == version) return version;
  const std::optional<CertificateRecord> old = writes.version_of(user_id, version);
  if (!old) return std::nullopt;
  return put_version(writes, *old, StoreOptions{peer, std::nullopt}, now, nullptr).version;
}

std::size_t purge_in_batches(const Retention& retention, const PurgeFind& find, const PurgeRemove& remove) {
  if (retention.keep_versions == 0 && retention.max_age.count() <= 0) return 0;
  const PurgeCut cut = purge_cut(retention);
  const std::size_t batch = std::max<std::size_t>(retention.batch_rows, 1);
  std::size_t removed = 0;
  std::int64_t after_id = 0;
  for (;;) {
    const std::vector<std::int64_t> ids = find(cut, after_id, kPurgeIdsPerRound);
    for (std::size_t at = 0; at < ids.size(); at += batch) {
      if (at > 0) std::this_thread::sleep_for(kPurgePause);
      const std::size_t end = std::min(ids.size(), at + batch);
      const PurgeBatch done = remove(ids, at, end);
      removed += done.rows;
      if (retention.after_batch) retention.after_batch(done);
    }
    if (ids.size() < kPurgeIdsPerRound) return removed;
    after_id = ids.back();
  }
}

}  // namespace tav::storage
