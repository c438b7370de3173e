// Command-line parsing for the subcommands: "--name value" flags, "--help",
// and positional arguments, each subcommand naming the flags it knows.
#pragma once

#include <asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tav::cli {

struct FlagInfo {
  const char* name;  // without the leading dashes
  const char* value_name;  // null: a switch that takes no value
  const char* help;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
  bool help = false;

  std::optional<std::string> get(const std::string& name) const;
};

// Accepts "--name value" and "--name=value", and "--name" alone for a
// switch; anything starting with "--" that is not a known flag is an error.
std::optional<Args> parse_args(int argc, char** argv, int first, const std::vector<FlagInfo>& known,
                               std::string& error);

std::string describe_flags(const std::vector<FlagInfo>& known);

// Strict number parsing for flag values; names the flag in error.
bool parse_size(const std::string& flag, const std::string& text, std::size_t& out, std::string& error);
bool parse_seconds(const std::string& flag, const std::string& text, double& out, std::string& error);
// ADDRESS:PORT, or [ADDRESS]:PORT for IPv6; flag names the setting in errors.
bool parse_endpoint(const std::string& flag, const std::string& text, asio::ip::tcp::endpoint& out, std::string& error);

}  // namespace tav::cli
