// SPDX-License-Identifier: Apache-2.0
// "tav-server check-config": the settings file checked as serve would read
// it, before a start or a reload (the unit's ExecReload= runs it first).
#include <sys/stat.h>

#include <cstdio>

#include "auth/access_codes.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/options.h"

namespace tav::cli {

int check_config(int argc, char** argv) {
  const CommandInfo info{"check-config",
                         "check-config [--config FILE]",
                         "Reads the settings file as serve does (every line, and the access-code and\n"
                         "trusted CA files it names) and exits 0 when serve could start with it; else\n"
                         "prints each problem as FILE:LINE: and exits 1. Without --config it reads\n"
                         "/etc/tav-server/tav-server.conf, and a missing one is a problem here. An\n"
                         "access-code file that every user may read is a warning. Exit status 2 on bad\n"
                         "arguments.",
                         {{"config", "FILE", "the settings file to check (default /etc/tav-server/tav-server.conf)"}}};
  int status = 0;
  auto args = parse_command(argc, argv, 2, info, status);
  if (!args) return status;
  // A file is wanted here, even the default one.
  if (!args->get("config")) args->flags["config"] = kDefaultConfigPath;
  const auto file = load_config(*args);
  auto problems = config_problems(*file, serve_settings_ok);
  struct stat conf {};
  const bool conf_open = ::stat(file->path.c_str(), &conf) == 0 && (conf.st_mode & S_IROTH);
  for (const ConfigLine& l : file->lines) {
    if (l.key == "postgres" && conf_open && l.value.find("password") != std::string::npos)
      std::fprintf(stderr,
                   "tav-server check-config: %s: warning: a password in a file every user may read "
                   "(use ~/.pgpass or PGPASSFILE)\n",
                   file->where(l).c_str());
    if (l.key != "access-code-file") continue;
    std::string error;
    if (!auth::load_access_codes(l.value, error)) {
      problems.push_back(file->where(l) + ": " + error);
      continue;
    }
    struct stat st {};
    if (::stat(l.value.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
      std::fprintf(stderr, "tav-server check-config: %s: warning: every user may read %s (chmod o-r)\n",
                   file->where(l).c_str(), l.value.c_str());
  }
  for (const auto& p : problems) std::fprintf(stderr, "tav-server check-config: %s\n", p.c_str());
  if (!problems.empty()) return kExitFailure;
  std::printf("%s: ok\n", file->path.c_str());
  return kExitOk;
}

}  // namespace tav::cli
