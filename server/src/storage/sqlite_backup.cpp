// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's backup (see sqlite_backup.h).
#include "storage/sqlite_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "storage/sqlite_connection.h"
#include "storage/sqlite_statement.h"
#include "storage/test_hooks.h"

namespace tav::storage::sqlite {
namespace {

int sync(int fd) {
  test_hooks::detail::before_backup_sync(fd);
  return ::fsync(fd);
}

// Syncs the file at path, opened read-only.
bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool synced = sync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return synced;
}

// The folder that holds path's entry.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool rename_synced(const std::string& partial, const std::string& path) {
  // The new name is an entry in the folder, which reaches the disk only
  // when the folder is synced; until then a power cut may take it back.
  return sync_path(partial, 0) && ::rename(partial.c_str(), path.c_str()) == 0 &&
         sync_path(folder_of(path), O_DIRECTORY);
}

// SQLite's online backup, in one step: with WAL the copy reads one
// snapshot while writers carry on, and a step that spans the whole file
// never has to start over because someone wrote meanwhile. The copy goes
// to a new file renamed into place, so PATH is always a whole backup.
void backup_to(sqlite3* source, const std::string& path) {
  const std::string partial = path + ".partial";
  ::unlink(partial.c_str());
  create_private_file(partial);
  {
    Handle dest;
    if (sqlite3_open_v2(partial.c_str(), &dest.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      fail(dest.db, "open backup file");
    sqlite3_backup* b = sqlite3_backup_init(dest.db, "main", source, "main");
    if (!b) fail(dest.db, "backup");
    int rc;
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
      if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
      ::unlink(partial.c_str());
      throw StorageError(std::string("sqlite: backup: ") + sqlite3_errstr(rc));
    }
  }
  if (!rename_synced(partial, path)) {
    ::unlink(partial.c_str());
    throw StorageError("sqlite: cannot write backup file " + path);
  }
}

}  // namespace tav::storage::sqlite
