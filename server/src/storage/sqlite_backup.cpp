// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's backup (see sqlite_backup.h).
#include "storage/sqlite_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "storage/sqlite_connection.h"
#include "storage/sqlite_statement.h"

namespace tav::storage::sqlite {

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
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    throw StorageError("sqlite: cannot write backup file " + path);
  }
}

}  // namespace tav::storage::sqlite
