// SPDX-License-Identifier: Apache-2.0
// A copy of the SQLite database taken while others read and write it.
#pragma once

#include <sqlite3.h>

#include <string>

namespace tav::storage::sqlite {

// Writes a consistent copy of source's database to path, whole or not at
// all; throws StorageError when it cannot.
void backup_to(sqlite3* source, const std::string& path);

// Puts the whole file partial in place as path: syncs it, renames it over
// path and syncs the folder that holds both, so that once it returns a
// power cut leaves path naming the new file, never none. False, with errno
// set, when a step fails.
bool rename_synced(const std::string& partial, const std::string& path);

}  // namespace tav::storage::sqlite
