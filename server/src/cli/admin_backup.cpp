// SPDX-License-Identifier: Apache-2.0
// backup: a consistent copy of the SQLite database while the server runs.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/admin_common.h"
#include "cli/admin_files.h"
#include "cli/commands.h"
#include "log/request_log.h"

namespace tav::cli {
namespace {

// A fresh install has no database until the service first starts, and an
// empty one until the first store: nothing to keep yet, which is no failure
// of the timer that asked. Nothing goes to standard output, where a copy's
// path would.
int nothing_to_copy(const std::string& why) {
  log::write_message("tav-server backup: " + why + "; nothing to back up yet", log::Level::Notice);
  return 0;
}

}  // namespace

int backup_store(int argc, char** argv) {
  const CommandInfo info{
      "backup", "backup PATH [--force | --skip-empty] [--sqlite DATABASE]",
      "Copies the SQLite database, while the server keeps running, to PATH (owner-only;\n"
      "an existing PATH is replaced only once the copy is complete). A database with\n"
      "no certificate in it, or one that is not tav-server's, is copied only with\n"
      "--force (such a copy would replace a good backup with nothing); PATH is\n"
      "never the database itself, nor a database with a -wal or -journal beside it\n"
      "(in use, or not closed cleanly: its log would be applied to the copy). With --skip-empty (the nightly timer's) a database\n"
      "that is not there yet or holds no certificate yet is a notice and exit 0,\n"
      "nothing copied. Run as root, a new PATH belongs to the owner of its\n"
      "directory. For PostgreSQL use its own tools (pg_dump, pg_basebackup).",
      with_store_flags(
          {{"force", nullptr, "copy a database that holds no certificate, or is not tav-server's", 'f'},
           {"skip-empty", nullptr, "a database missing or without a certificate: a notice, exit 0, no copy"}})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const std::string target = args->positional[0];
  const bool force = args->get("force").has_value();
  const bool skip_empty = args->get("skip-empty").has_value();
  if (force && skip_empty) return usage_error(info, "choose one of --force and --skip-empty");
  const auto source_path = sqlite_path(*args);
  if (!source_path) {
    std::fprintf(stderr, "tav-server backup: the store is PostgreSQL: use its own tools (pg_dump, pg_basebackup)\n");
    return 1;
  }
  const std::string& source = *source_path;
  std::string error;
  const DatabaseState state = probe_store(*args, error);
  if (state == DatabaseState::Missing && skip_empty) return nothing_to_copy(error);
  if (state == DatabaseState::Missing || state == DatabaseState::Unreachable ||
      (state == DatabaseState::NotTavServer && !force)) {
    std::fprintf(stderr, "tav-server backup: %s%s\n", error.c_str(),
                 state == DatabaseState::NotTavServer ? " (--force copies it anyway)" : "");
    return 1;
  }
  // Neither the copy nor the partial file it is written to may be the
  // database or one of its companion files.
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) {
    std::fprintf(stderr, "tav-server backup: cannot open %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  for (const std::string& companion : {source, source + "-wal", source + "-shm", source + "-journal"}) {
    struct stat of_companion {};
    if (::stat(companion.c_str(), &of_companion) != 0) continue;
    for (const std::string& written : {target, target + ".partial"}) {
      struct stat of_written {};
      if (::stat(written.c_str(), &of_written) == 0 && same_file(of_written, of_companion)) {
        std::fprintf(stderr, "tav-server backup: %s is %s itself; a backup never writes over its source\n",
                     written.c_str(), companion.c_str());
        return 1;
      }
    }
  }
  // A copy put in place of a database (a restore) must not meet that
  // database's log: SQLite would apply the old -wal, or roll back the old
  // -journal, onto the copy.
  for (const char* log : {"-wal", "-journal"}) {
    struct stat of_log {};
    if (::stat((target + log).c_str(), &of_log) != 0) continue;
    std::fprintf(stderr,
                 "tav-server backup: %s%s is there: the database at %s is in use, or was not closed cleanly, and "
                 "its log would be applied to the copy; stop what uses it, and remove %s-wal and %s-shm when "
                 "replacing it\n",
                 target.c_str(), log, target.c_str(), target.c_str(), target.c_str());
    return 1;
  }
  if (state == DatabaseState::NotTavServer) {
    if (!copy_any_sqlite(source, target, error)) {
      std::fprintf(stderr, "tav-server backup: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", log::escape_bytes(target, 4096).c_str());
    return 0;
  }
  return with_store(*args, "backup", [&](storage::CertificateStore& store) {
    if (!force && store.list().empty()) {
      if (skip_empty) return nothing_to_copy(source + " holds no certificate yet");
      std::fprintf(stderr,
                   "tav-server backup: %s holds no certificate; not copied over %s (--force copies it anyway)\n",
                   source.c_str(), target.c_str());
      return 1;
    }
    store.backup(target);
    std::printf("%s\n", log::escape_bytes(target, 4096).c_str());
    return 0;
  });
}

}  // namespace tav::cli
