// Flag parsing.
#include "cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tav::cli {

std::optional<std::string> Args::get(const std::string& name) const {
  const auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

std::optional<Args> parse_args(int argc, char** argv, int first, const std::vector<FlagInfo>& known,
                               std::string& error) {
  Args out;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      out.positional.push_back(std::move(arg));
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagInfo* info = nullptr;
    for (const FlagInfo& k : known)
      if (name == k.name) info = &k;
    if (!info) {
      error = "unknown option --" + name;
      return std::nullopt;
    }
    if (!info->value_name) {
      // A switch: present or not, never "--switch=value" nor the next argument.
      if (value) {
        error = "--" + name + " takes no value";
        return std::nullopt;
      }
      out.flags[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) {
        error = "--" + name + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    out.flags[name] = *value;
  }
  return out;
}

std::string describe_flags(const std::vector<FlagInfo>& known) {
  std::string out;
  for (const FlagInfo& k : known) {
    std::string left = std::string("  --") + k.name + (k.value_name ? std::string(" ") + k.value_name : "");
    if (left.size() < 30) left.resize(30, ' ');
    out += left + " " + k.help + "\n";
  }
  return out;
}

bool parse_size(const std::string& flag, const std::string& text, std::size_t& out, std::string& error) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0') {
    error = "--" + flag + " wants a whole number, got " + text;
    return false;
  }
  out = static_cast<std::size_t>(v);
  return true;
}

bool parse_seconds(const std::string& flag, const std::string& text, double& out, std::string& error) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400.0 * 365) {
    error = "--" + flag + " wants a number of seconds, got " + text;
    return false;
  }
  out = v;
  return true;
}

bool parse_endpoint(const std::string& flag, const std::string& text, asio::ip::tcp::endpoint& out, std::string& error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      error = "--" + flag + " wants [ADDRESS]:PORT for IPv6";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "--" + flag + " wants ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  std::size_t port_number = 0;
  if (ec || !parse_size(flag, port, port_number, error) || port_number > 65535) {
    error = "--" + flag + ": bad address or port in " + text;
    return false;
  }
  out = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port_number));
  return true;
}

}  // namespace tav::cli
