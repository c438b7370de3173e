// SPDX-License-Identifier: Apache-2.0
// Choosing and opening the store from the command line, shared by "serve"
// and the admin subcommands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "storage/store.h"

namespace tav::cli {

// --sqlite PATH and --postgres CONNINFO; the connection string may also come
// from TAV_POSTGRES so that a password need not sit in the process list.
std::vector<FlagInfo> store_flags();

// False, with error set, when the flags name both stores: a command line
// that cannot be run, refused before anything is opened. (TAV_POSTGRES
// beside --sqlite is no conflict: the flag wins.)
bool store_choice_ok(const Args& args, std::string& error);

// Opens the store the flags name (SQLite at tav-server.db when none do).
// Returns null with error set on failure. local_extra: connections added
// only where fetches are local (SQLite), for callers that read besides the
// connections' worth of worker threads; a PostgreSQL connection costs the
// database a process, so none are added there. Without create, a database
// that is not there, or holds no tav-server tables, is an error naming it:
// an admin command run with a mistyped or missing --sqlite must not make a
// new empty database and then act on it.
std::unique_ptr<storage::CertificateStore> open_store(const Args& args, std::size_t connections,
                                                      std::string& description, std::string& error,
                                                      std::size_t local_extra = 0, bool create = false);

// Whether the flags name a tav-server database that exists, without
// creating or changing anything. error says why not (it names the database).
enum class DatabaseState { TavServer, Missing, NotTavServer, Unreachable };
DatabaseState probe_store(const Args& args, std::string& error);

// The SQLite file the flags name, or nothing when they name PostgreSQL.
std::optional<std::string> sqlite_path(const Args& args);

// --keep-versions N and --keep-days D, shared by "serve" (which applies them
// on its own) and "purge" (which applies them now).
std::vector<FlagInfo> retention_flags();
bool parse_retention(const Args& args, storage::Retention& out, std::string& error);

}  // namespace tav::cli
