// SPDX-License-Identifier: Apache-2.0
// Flag parsing, help texts and usage errors.
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sstream>

#include "log/request_log.h"

namespace tav::cli {

namespace {

// getopt_long's identifier for a flag: its short letter, or a number past
// every character for a flag with the long form only.
constexpr int kLongOnly = 0x100;
constexpr int kHelp = 'h';

int flag_id(const std::vector<FlagInfo>& known, std::size_t i) {
  return known[i].short_name ? static_cast<unsigned char>(known[i].short_name) : kLongOnly + static_cast<int>(i);
}

const FlagInfo* flag_by_id(const std::vector<FlagInfo>& known, int id) {
  for (std::size_t i = 0; i < known.size(); ++i)
    if (flag_id(known, i) == id) return &known[i];
  return nullptr;
}

// The setting a value belongs to, as the messages name it: "--listen" for
// a flag, the word itself for an argument named in capitals (VERSION).
std::string shown_setting(const std::string& flag) {
  return !flag.empty() && flag[0] >= 'A' && flag[0] <= 'Z' ? flag : "--" + flag;
}

bool is_argument_name(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!((c >= 'A' && c <= 'Z') || c == ':' || c == '_')) return false;
  return true;
}

// The arguments the usage line names: words in capitals are needed,
// "[WORD]" may be left out; the first word of any other form (an option,
// "[options]") ends them.
void arguments_of(const CommandInfo& command, std::vector<std::string>& needed, std::size_t& optional) {
  std::istringstream words(command.synopsis);
  std::string word;
  words >> word;  // the command's name
  optional = 0;
  while (words >> word) {
    if (is_argument_name(word) && optional == 0) {
      needed.push_back(word);
    } else if (word.size() > 2 && word.front() == '[' && word.back() == ']' &&
               is_argument_name(word.substr(1, word.size() - 2))) {
      ++optional;
    } else {
      break;
    }
  }
}

// What getopt_long's '?' was about, for the error line. Unknown and
// ambiguous long options both come back with optopt 0, so the word is
// looked at again.
std::string option_problem(const std::vector<FlagInfo>& known, const char* word, int optopt_seen) {
  // A known option in optopt: a switch given "=value".
  if (optopt_seen == kHelp) return "option --help takes no value";
  if (const FlagInfo* f = optopt_seen ? flag_by_id(known, optopt_seen) : nullptr)
    return std::string("option --") + f->name + " takes no value";
  if (optopt_seen != 0) return std::string("unknown option -") + static_cast<char>(optopt_seen);
  std::string name = std::string(word).substr(2);
  name.resize(std::min(name.size(), name.find('=')));
  std::vector<std::string> candidates;
  const auto consider = [&](const char* flag) {
    if (!name.empty() && std::string(flag).rfind(name, 0) == 0) candidates.push_back(std::string("--") + flag);
  };
  for (const FlagInfo& f : known) consider(f.name);
  consider("help");
  if (candidates.size() < 2) return "unknown option --" + name;
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
  return "option --" + name + " is ambiguous (" + list + ")";
}

}  // namespace

std::optional<std::string> Args::get(const std::string& name) const {
  const auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

std::optional<Args> parse_command(int argc, char** argv, int first, const CommandInfo& command, int& status) {
  const std::vector<FlagInfo>& known = command.flags;
  // '-': arguments come back in order as 1, whatever POSIXLY_CORRECT says;
  // ':': a missing value comes back as ':' rather than '?'.
  std::string shorts = "-:h";
  std::vector<option> longs;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const int has_arg = known[i].value_name ? required_argument : no_argument;
    longs.push_back({known[i].name, has_arg, nullptr, flag_id(known, i)});
    if (known[i].short_name) {
      shorts += known[i].short_name;
      if (has_arg == required_argument) shorts += ':';
    }
  }
  longs.push_back({"help", no_argument, nullptr, kHelp});
  longs.push_back({nullptr, 0, nullptr, 0});

  // getopt_long reorders what it is given: a copy, with the command's name
  // where it expects the program's.
  std::vector<char*> words;
  for (int i = first - 1; i < argc; ++i) words.push_back(argv[i]);
  words.push_back(nullptr);
  const int count = static_cast<int>(words.size()) - 1;

  Args out;
  bool help = false;
  opterr = 0;
  optind = 0;  // 0, not 1: glibc starts a fresh scan
  int c;
  while ((c = getopt_long(count, words.data(), shorts.c_str(), longs.data(), nullptr)) != -1) {
    if (c == 1) {
      out.positional.emplace_back(optarg);
    } else if (c == kHelp) {
      help = true;
    } else if (c == '?') {
      status = usage_error(command, option_problem(known, words[optind - 1], optopt));
      return std::nullopt;
    } else if (c == ':') {
      const FlagInfo* f = flag_by_id(known, optopt);
      status = usage_error(command, std::string("option --") + (f ? f->name : "?") + " needs a value" +
                                        (f && f->value_name ? std::string(" (") + f->value_name + ")" : ""));
      return std::nullopt;
    } else if (const FlagInfo* f = flag_by_id(known, c)) {
      out.flags[f->name] = optarg ? optarg : "";
    }
  }
  for (int i = optind; i < count; ++i) out.positional.emplace_back(words[i]);

  if (help) {
    std::fputs(command_help(command).c_str(), stdout);
    status = kExitOk;
    return std::nullopt;
  }
  std::vector<std::string> needed;
  std::size_t optional = 0;
  arguments_of(command, needed, optional);
  if (out.positional.size() < needed.size()) {
    status = usage_error(command, "missing " + needed[out.positional.size()]);
    return std::nullopt;
  }
  if (out.positional.size() > needed.size() + optional) {
    status = usage_error(command, "unexpected argument '" + out.positional[needed.size() + optional] + "'");
    return std::nullopt;
  }
  return out;
}

std::string command_help(const CommandInfo& command) {
  return std::string("usage: tav-server ") + command.synopsis + "\n\n" + command.about + "\n\noptions:\n" +
         describe_flags(command.flags);
}

int usage_error(const CommandInfo& command, const std::string& problem) {
  // An error on every line: under systemd this is why the service did not start.
  log::write_message(std::string("tav-server ") + command.name + ": " + problem + "\nusage: tav-server " +
                         command.synopsis + "\nRun 'tav-server " + command.name + " --help' for its options.",
                     log::Level::Error);
  return kExitUsage;
}

std::string describe_flags(const std::vector<FlagInfo>& known) {
  // GNU's layout, which help2man reads: the text in one column, on the
  // next line where an option's own form is too wide for it.
  constexpr std::size_t kColumn = 34;
  const auto line = [](std::string left, const char* help) {
    if (left.size() < kColumn) left.resize(kColumn, ' ');
    else left += "\n" + std::string(kColumn, ' ');
    return left + help + "\n";
  };
  std::string out;
  for (const FlagInfo& k : known) {
    std::string left = k.short_name ? std::string("  -") + k.short_name + ", --" : std::string("      --");
    left += k.name;
    if (k.value_name) left += std::string(" ") + k.value_name;
    out += line(left, k.help);
  }
  out += line("  -h, --help", "describe the command and its options");
  out += line("  --", "end of options: every word after it is an argument");
  return out;
}

bool parse_size(const std::string& flag, const std::string& text, std::size_t& out, std::string& error) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0') {
    error = shown_setting(flag) + " wants a whole number, got " + text;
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
    error = shown_setting(flag) + " wants a number of seconds, got " + text;
    return false;
  }
  out = v;
  return true;
}

bool parse_endpoint(const std::string& flag, const std::string& text, asio::ip::tcp::endpoint& out,
                    std::string& error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      error = shown_setting(flag) + " wants [ADDRESS]:PORT for IPv6";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = shown_setting(flag) + " wants ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    // Nothing here looks names up: what is bound, or checked, is what was typed.
    error = shown_setting(flag) + ": '" + host + "' is not a numeric IP address (host names are not looked up)";
    return false;
  }
  std::size_t port_number = 0;
  if (!parse_size(flag, port, port_number, error) || port_number > 65535) {
    error = shown_setting(flag) + ": bad port in " + text + " (0 to 65535)";
    return false;
  }
  out = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port_number));
  return true;
}

}  // namespace tav::cli
