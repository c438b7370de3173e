// tav-server: the certificate server for TAV clients and its admin tools.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "tav_version.h"

namespace {

constexpr const char* kUsage =
    "usage: tav-server COMMAND [options]\n"
    "       tav-server --help | --version\n"
    "\n"
    "commands:\n"
    "  serve              serve TAV clients\n"
    "  import USER DIR    store a certificate folder from disk for USER\n"
    "  export USER DIR    write USER's certificate folder under DIR\n"
    "  list               list users with a certificate\n"
    "  history USER       show USER's versions\n"
    "  restore USER VER   make USER's earlier version VER current again\n"
    "  delete USER        remove USER's record and history\n"
    "  purge              apply the history retention now\n"
    "  verify             list stored records that break the rules of a store\n"
    "  backup PATH        copy the SQLite database while it is in use\n"
    "  check ADDR:PORT    say hello to a server; exit 0 if it accepts the code\n"
    "\n"
    "tav-server COMMAND --help describes each command's options.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs("tav-server (TAV_Client) " TAV_VERSION_STRING "\n", stdout);
    return 0;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "serve") == 0) return tav::cli::serve(argc, argv);
  if (std::strcmp(cmd, "import") == 0) return tav::cli::import_folder(argc, argv);
  if (std::strcmp(cmd, "export") == 0) return tav::cli::export_folder(argc, argv);
  if (std::strcmp(cmd, "list") == 0) return tav::cli::list_users(argc, argv);
  if (std::strcmp(cmd, "history") == 0) return tav::cli::show_history(argc, argv);
  if (std::strcmp(cmd, "restore") == 0) return tav::cli::restore_version(argc, argv);
  if (std::strcmp(cmd, "delete") == 0) return tav::cli::delete_user(argc, argv);
  if (std::strcmp(cmd, "purge") == 0) return tav::cli::purge_history(argc, argv);
  if (std::strcmp(cmd, "verify") == 0) return tav::cli::verify_records(argc, argv);
  if (std::strcmp(cmd, "backup") == 0) return tav::cli::backup_store(argc, argv);
  if (std::strcmp(cmd, "check") == 0) return tav::cli::check_server(argc, argv);
  std::fprintf(stderr, "tav-server: unknown command %s\n\n%s", cmd, kUsage);
  return 2;
}
