// Store selection.
#include "cli/store_options.h"

#include <cstdlib>

namespace tav::cli {

std::vector<FlagInfo> store_flags() {
  return {
      {"sqlite", "PATH", "SQLite database file (the default store; default tav-server.db)"},
      {"postgres", "CONNINFO", "PostgreSQL connection string (or set TAV_POSTGRES)"},
  };
}

std::unique_ptr<storage::CertificateStore> open_store(const Args& args, std::size_t connections,
                                                      std::string& description, std::string& error,
                                                      std::size_t local_extra) {
  std::optional<std::string> pg = args.get("postgres");
  if (!pg) {
    if (const char* env = std::getenv("TAV_POSTGRES"); env && *env && !args.get("sqlite")) pg = env;
  }
  const std::optional<std::string> sqlite = args.get("sqlite");
  if (pg && sqlite) {
    error = "choose one of --sqlite and --postgres";
    return nullptr;
  }
  try {
    if (pg) {
      description = "postgresql";  // the connection string may hold a password
      return storage::open_postgres_store(*pg, connections);
    }
    const std::string path = sqlite.value_or("tav-server.db");
    description = "sqlite " + path;
    return storage::open_sqlite_store(path, connections + local_extra);
  } catch (const storage::StorageError& e) {
    error = e.what();
    return nullptr;
  }
}

std::vector<FlagInfo> retention_flags() {
  return {
      {"keep-versions", "N", "replaced versions kept per user (default 10; 0 = no limit)"},
      {"keep-days", "DAYS", "replaced versions kept this long (default 365; 0 = no limit)"},
  };
}

bool parse_retention(const Args& args, storage::Retention& out, std::string& error) {
  // A year: NPKI certificates last one, so an older version is an expired
  // certificate with a key nobody needs, and a risk while it is kept.
  out = storage::Retention{10, std::chrono::hours(24 * 365)};
  if (auto v = args.get("keep-versions"); v && !parse_size("keep-versions", *v, out.keep_versions, error)) return false;
  if (auto v = args.get("keep-days")) {
    std::size_t days = 0;
    if (!parse_size("keep-days", *v, days, error)) return false;
    if (days > 100000) {
      error = "--keep-days is more than a lifetime";
      return false;
    }
    out.max_age = std::chrono::hours(24 * static_cast<long long>(days));
  }
  return true;
}

}  // namespace tav::cli
