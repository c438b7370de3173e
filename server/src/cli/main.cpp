// SPDX-License-Identifier: Apache-2.0
// tav-server: the certificate server for TAV clients and its admin tools.
// The options before the command (-h, -V) are read here, by getopt_long
// like each command's own; the command then reads the rest.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "log/request_log.h"
#include "tav_version.h"

namespace tav::cli {
namespace {

// Picks the subcommand named on the command line and runs it. run reads the leading options, finds
// the next word in kCommands and calls that entry's function with a rebuilt argv; the same table
// also supplies the command list in the usage text. Help for one command goes through the command
// itself, called with --help, so its text has one source. This declaration comes first because the
// table points at describe_command, which in turn searches the table.
int describe_command(int argc, char** argv);

// The three strings must not be null, since usage_text reads them unchecked; a command without
// arguments has "". run expects the command's name in argv[1] and its own words from argv[2], and
// its result becomes the exit status.
struct Command {
  const char* name;
  const char* arguments;  // as the list of commands shows them
  const char* summary;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"serve", "", "serve TAV clients", serve},
    {"import", "USER DIR", "store a certificate folder from disk for USER", import_folder},
    {"export", "USER DIR", "write USER's certificate folder under DIR", export_folder},
    {"list", "", "list users with a certificate", list_users},
    {"history", "USER", "show USER's versions", show_history},
    {"restore", "USER VER", "make USER's earlier version VER current again", restore_version},
    {"delete", "USER", "remove USER's record and history", delete_user},
    {"purge", "", "apply the history retention now", purge_history},
    {"audit", "", "show who fetched or stored what, from the audit trail", show_audit},
    {"verify", "", "list stored records that break the rules of a store", verify_records},
    {"backup", "PATH", "copy the SQLite database while it is in use", backup_store},
    {"check", "ADDR:PORT", "say hello to a server; exit 0 if it accepts the code", check_server},
    {"check-config", "", "check the settings file; exit 0 if serve could start with it", check_config},
    {"help", "[COMMAND]", "describe tav-server, or one command", describe_command},
};

// Matches the whole name, case included, so "ver" does not find verify. The result points into the
// static table and stays valid; nullptr means no such command.
const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

std::string usage_text() {
  std::string out =
      "usage: tav-server COMMAND [options]\n"
      "       tav-server --help | --version\n"
      "\n"
      "commands:\n";
  for (const Command& c : kCommands) {
    std::string left = std::string("  ") + c.name + (*c.arguments ? " " : "") + c.arguments;
    // Pads only: a bare resize would cut a longer entry short. The widest now, restore with USER
    // VER, takes 18 of the 21 columns; one of 21 or more would touch its summary.
    if (left.size() < 21) left.resize(21, ' ');
    out += left + c.summary + "\n";
  }
  out +=
      "\n"
      "options:\n"
      "  -h, --help         describe tav-server; before a command, describe that command\n"
      "  -V, --version      print tav-server's version\n"
      "\n"
      "Exit status: 0 success, 1 a failure (and \"not found\": no such user, version or\n"
      "database), 2 a command line that cannot be run; verify exits 3 when a stored\n"
      "record breaks the rules of a store.\n"
      "tav-server help COMMAND, or tav-server COMMAND --help, describes a command's options.\n";
  return out;
}

int top_level_error(const std::string& problem) {
  log::write_message("tav-server: " + problem + "\nRun 'tav-server --help' for the commands.", log::Level::Error);
  return kExitUsage;
}

// A command's own --help, as the command prints it.
int command_help_of(const Command& command, const char* program) {
  // argv needs writable char pointers, so the words are copied into strings that live until the
  // command returns. This relies on a command parsing its options before doing any work, as
  // check_server does: parse_command prints the help and returns empty.
  std::string name = command.name;
  std::string help = "--help";
  std::string prog = program;
  char* argv[] = {prog.data(), name.data(), help.data(), nullptr};
  return command.run(3, argv);
}

// The synopsis is also the rule for arguments: parse_command reads [COMMAND] as optional, so it
// lets through no word or one and rejects a second.
const CommandInfo kHelpInfo{
    "help", "help [COMMAND]", "Describes tav-server, or one command: the same text as tav-server COMMAND --help.", {}};

int describe_command(int argc, char** argv) {
  int status = 0;
  const auto args = parse_command(argc, argv, 2, kHelpInfo, status);
  if (!args) return status;
  if (args->positional.empty()) {
    std::fputs(usage_text().c_str(), stdout);
    return kExitOk;
  }
  const Command* command = find_command(args->positional[0]);
  if (!command) return usage_error(kHelpInfo, "unknown command '" + args->positional[0] + "'");
  // "help help" ends here too without looping, because the second call sees --help and stops in
  // parse_command.
  return command_help_of(*command, argv[0]);
}

int run(int argc, char** argv) {
  const option longs[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Only noted during the scan, since the command it may describe comes later; -V acts at once, so
  // "-h -V" prints the version.
  bool help = false;
  // Silences getopt_long's own messages; the branches below word the errors.
  opterr = 0;
  optind = 0;
  int c;
  // '+': the first word that is not an option is the command; what
  // follows it is the command's to read.
  while ((c = getopt_long(argc, argv, "+:hV", longs, nullptr)) != -1) {
    if (c == 'h') {
      help = true;
    } else if (c == 'V') {
      std::fputs("tav-server (TAV_Client) " TAV_VERSION_STRING "\n", stdout);
      return kExitOk;
    } else if (optopt == 'h' || optopt == 'V') {
      // For a switch given a value, as in --version=3, getopt_long leaves the option's letter in
      // optopt.
      return top_level_error(std::string("option --") + (optopt == 'h' ? "help" : "version") + " takes no value");
    } else if (optopt != 0) {
      return top_level_error(std::string("unknown option -") + static_cast<char>(optopt));
    } else {
      // An unmatched long option leaves optopt at 0 and optind already past the word, so the word
      // is one back; --foo=1 is reported as --foo.
      const std::string word = argv[optind - 1];
      return top_level_error("unknown option " + word.substr(0, word.find('=')));
    }
  }
  if (optind >= argc) {
    if (!help) return top_level_error("no command given");
    std::fputs(usage_text().c_str(), stdout);
    return kExitOk;
  }
  const std::string name = argv[optind];
  const Command* command = find_command(name);
  if (!command) return top_level_error("unknown command '" + name + "'");
  if (help) return command_help_of(*command, argv[0]);
  // The command reads its words from argv[2]; options before it are done.
  std::vector<char*> rest = {argv[0]};
  // For "tav-server -- history USER" optind is 2, so rest becomes program, history, USER and the
  // null, and the command gets an argc of 3.
  for (int i = optind; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  return command->run(static_cast<int>(rest.size()) - 1, rest.data());
}

}  // namespace
}  // namespace tav::cli

int main(int argc, char** argv) { return tav::cli::run(argc, argv); }
