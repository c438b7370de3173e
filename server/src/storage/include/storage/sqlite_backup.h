// SPDX-License-Identifier: Apache-2.0
// A copy of the SQLite database taken while others read and write it.
#pragma once

#include <sqlite3.h>

#include <string>

namespace tav::storage::sqlite {

// Writes a consistent copy of source's database to path, whole or not at
// all; throws StorageError when it cannot.
void backup_to(sqlite3* source, const std::string& path);

}  // namespace tav::storage::sqlite
