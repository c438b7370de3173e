// SPDX-License-Identifier: Apache-2.0
// Command-line parsing for the subcommands, by getopt_long from the C
// library. Each subcommand describes itself once (CommandInfo: its usage
// line, what it does, its flags); the parser, the --help text and the
// messages for a command line that cannot be run all come from that.
#pragma once

#include <asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tav::cli {

// Exit statuses, as git, ssh and psql use them.
enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct FlagInfo {
  const char* name;        // without the leading dashes
  const char* value_name;  // null: a switch that takes no value
  const char* help;
  char short_name = 0;  // 0: the long form only
};

struct CommandInfo {
  const char* name;
  // After "tav-server ": the command, its arguments in capitals (the words
  // before the first '[' are the arguments it needs), then its options.
  const char* synopsis;
  const char* about;
  std::vector<FlagInfo> flags;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;  // a switch maps to ""
  // The flags that came from a settings file, and where: "PATH:LINE".
  std::map<std::string, std::string> from_file;

  std::optional<std::string> get(const std::string& name) const;
};

// Parses argv[first..] against the command's flags: "--name value",
// "--name=value", an unambiguous abbreviation of a long name, "-x value"
// and "-xvalue" for a short form, switches alone; options and arguments in
// any order, and every word after "--" an argument. -h/--help prints the
// command's help and sets status 0; a command line that cannot be run
// (an unknown or ambiguous option, a missing value, too few or too many
// arguments) is reported by usage_error and sets status 2. Either way it
// returns nothing, and the command returns status.
std::optional<Args> parse_command(int argc, char** argv, int first, const CommandInfo& command, int& status);

// The command's --help text.
std::string command_help(const CommandInfo& command);

// Prints "tav-server COMMAND: problem", the usage line and where to read
// more, on standard error; returns kExitUsage.
int usage_error(const CommandInfo& command, const std::string& problem);

// The options part of a help text, one line per flag, -h and -- included.
std::string describe_flags(const std::vector<FlagInfo>& known);

// Strict number parsing for flag values; names the flag in error.
bool parse_size(const std::string& flag, const std::string& text, std::size_t& out, std::string& error);
bool parse_seconds(const std::string& flag, const std::string& text, double& out, std::string& error);
// ADDRESS:PORT, or [ADDRESS]:PORT for IPv6; flag names the setting in errors.
bool parse_endpoint(const std::string& flag, const std::string& text, asio::ip::tcp::endpoint& out, std::string& error);

}  // namespace tav::cli
