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
                                                      std::string& description, std::string& error) {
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
    return storage::open_sqlite_store(path, connections);
  } catch (const storage::StorageError& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace tav::cli
