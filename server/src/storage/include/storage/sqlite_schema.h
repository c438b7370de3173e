// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's tables, kept by PRAGMA user_version.
#pragma once

#include <sqlite3.h>

namespace tav::storage::sqlite {

// Brings the database's tables up to this server's version in one
// transaction, or refuses a database a newer server has upgraded. A
// database that is up to date is only read.
void migrate_schema(sqlite3* db);

}  // namespace tav::storage::sqlite
