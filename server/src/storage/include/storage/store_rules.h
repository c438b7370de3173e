// SPDX-License-Identifier: Apache-2.0
// The store rules, written once over what each engine provides: the
// version a store expects, the judge and the verdict it gave beforehand,
// how versions are numbered, the history a store trims, what a restore
// makes, and how a purge goes through the history in batches.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/record.h"
#include "storage/store.h"

namespace tav::storage {

// One engine's writes to one user's versions, each a primitive step inside
// a transaction the engine has begun and will commit. The rules below call
// them in order; an engine makes each one statement (or less) and may run
// a whole store as one statement of its own where its SQL can hold the rule
// (PostgreSQL's store_at_once), as long as it decides as these rules do.
class VersionWrites {
 public:
  struct Current {
    std::int64_t version = 0;
    // When the engine has it at no cost along with the lock; otherwise the
    // rules read it from locked_record() if they need it.
    std::optional<std::int64_t> stored_at;
  };

  virtual ~VersionWrites() = default;

  // Locks the user's current version against every other writer (other
  // servers on the same database included) until the commit; nothing when
  // the user has no record. with_record: the rules may ask for the record
  // next, so an engine that can fetch it in the same round trip should.
  virtual std::optional<Current> lock_current(std::string_view user_id, bool with_record) = 0;
  // The whole record lock_current() found.
  virtual StoredCertificate locked_record(std::string_view user_id) = 0;
  // The highest version the user has, 0 when none: asked only for a user
  // without a current record.
  virtual std::int64_t last_version(std::string_view user_id) = 0;
  // The user's first current record. False when a store of another
  // transaction made one first, which this one must now replace instead.
  virtual bool insert_first(const CertificateRecord& record, std::int64_t version, std::int64_t now,
                            const std::string& peer) = 0;
  // A new current version of a user whose current one is locked; with
  // keep_versions above 0 the user's replaced versions are trimmed to that
  // many, newest first, in the same step.
  virtual void replace(const CertificateRecord& record, std::int64_t version, std::int64_t now, const std::string& peer,
                       std::size_t keep_versions) = 0;
  // One of the user's versions, for a restore; nothing when there is none.
  virtual std::optional<CertificateRecord> version_of(std::string_view user_id, std::int64_t version) = 0;
};

// Inside the engine's transaction: the record as the user's newest version,
// which makes it current, if the options allow it. judge_error: where a
// judge's exception goes, so that only its own store fails (the others in
// the same transaction go on); nullptr: it is thrown.
StoreResult put_version(VersionWrites& writes, const CertificateRecord& record, const StoreOptions& options,
                        std::int64_t now, std::exception_ptr* judge_error);

// Inside the engine's transaction: CertificateStore::restore.
std::optional<std::int64_t> restore_version(VersionWrites& writes, std::string_view user_id, std::int64_t version,
                                            const std::string& peer, std::int64_t now);

// CertificateStore::purge over the engine's two steps: find, reading only,
// the ids of the rows the cut removes above after_id (in order, at most
// limit), then remove ids [from, to) in one transaction of its own. Between
// two removals it pauses, so that every writer waiting on the engine's
// locks gets its turn.
using PurgeFind =
    std::function<std::vector<std::int64_t>(const PurgeCut& cut, std::int64_t after_id, std::size_t limit)>;
using PurgeRemove = std::function<PurgeBatch(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to)>;
std::size_t purge_in_batches(const Retention& retention, const PurgeFind& find, const PurgeRemove& remove);

}  // namespace tav::storage
