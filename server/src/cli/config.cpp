// SPDX-License-Identifier: Apache-2.0
// The table of serve's settings and the settings file.
#include "cli/config.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tav::cli {

namespace {

using K = SettingKind;

// The help of a setting with a default names it as "default VALUE" (a test
// holds them to that), so --help, the man page and the example file agree.
const std::vector<Setting> kSettings = {
    {{"listen", "ADDRESS:PORT", "where to listen (default 127.0.0.1:7001; [::1]:7001 for IPv6)", 'l'},
     K::Value,
     "127.0.0.1:7001",
     false},
    {{"access-code-file", "PATH", "access codes, one per line, each with an optional scope (else TAV_ACCESS_CODE)"},
     K::Value,
     "",
     true},
    {{"allow", "CIDR,...", "client networks allowed to connect (default 127.0.0.0/8,::1/128)"},
     K::List,
     "127.0.0.0/8,::1/128",
     true},
    {{"max-connections", "N", "open connections at most (default 4096)"}, K::Value, "4096", false},
    {{"max-connections-per-address", "N", "open connections per client address (default 256; 0 = off)"},
     K::Value,
     "256",
     false},
    {{"ipv4-prefix", "BITS", "IPv4 addresses in one prefix this long count as one client address (default 32)"},
     K::Value,
     "32",
     false},
    {{"ipv6-prefix", "BITS", "IPv6 addresses in one prefix this long count as one client address (default 64)"},
     K::Value,
     "64",
     false},
    {{"proxy-protocol", nullptr, "every connection starts with a PROXY protocol v2 header (behind a balancer)"},
     K::Switch,
     "no",
     false},
    {{"proxy-from", "CIDR,...", "with --proxy-protocol, the balancers' own addresses (default 127.0.0.0/8,::1/128)"},
     K::List,
     "127.0.0.0/8,::1/128",
     false},
    {{"listen-tls", "ADDRESS:PORT", "where to listen for TLS connections (default none: no TLS)"}, K::Value, "", false},
    {{"tls-cert", "PATH", "with --listen-tls, the server's PEM certificate chain (read again on SIGHUP)"},
     K::Value,
     "",
     false},
    {{"tls-key", "PATH", "with --listen-tls, the certificate's PEM private key, not encrypted (read again on SIGHUP)"},
     K::Value,
     "",
     false},
    {{"tls-client-ca", "PATH", "with --listen-tls, TLS clients must present a certificate from these PEM CAs"},
     K::Value,
     "",
     false},
    {{"require-tls", nullptr, "refuse the fetches and stores of the plain listener (--listen)"},
     K::Switch,
     "no",
     false},
    {{"max-request-bytes", "N", "largest request frame length (default 1048576)"}, K::Value, "1048576", false},
    {{"max-buffered-bytes", "N", "bytes all store frames and unsent replies may hold (default 268435456; 0 = off)"},
     K::Value,
     "268435456",
     false},
    {{"frame-timeout", "SECONDS", "time from a frame's first byte to its last (default 30)"}, K::Value, "30", false},
    {{"send-timeout", "SECONDS", "time for a reply that did not go out at once to be sent (default 30)"},
     K::Value,
     "30",
     false},
    {{"idle-timeout", "SECONDS", "close connections idle this long between requests (default 0 = never)"},
     K::Value,
     "0",
     false},
    {{"threads", "N", "event loop threads (default: the usable cores less two, 1 to 16)"}, K::Value, "", false},
    {{"workers", "N", "threads and store connections for requests (default: 16 per usable core, at most 64)"},
     K::Value,
     "",
     false},
    {{"port-file", "PATH", "write the port actually bound here (useful with port 0)"}, K::Value, "", false},
    {{"trusted-ca-file", "PATH", "stored certificates must chain to one of these PEM CAs (default: no check)"},
     K::Value,
     "",
     true},
    {{"subject-change", "refuse|allow", "may a store change a user's certificate subject (default refuse)"},
     K::Value,
     "refuse",
     false},
    {{"new-users", "allow|import-only", "may a store create a user (default allow)"}, K::Value, "allow", false},
    {{"max-refused-hellos", "N", "refused hellos per address per minute before a lockout (default 10; 0 = off)"},
     K::Value,
     "10",
     false},
    {{"lockout", "SECONDS", "how long a locked-out address is refused (default 300)"}, K::Value, "300", false},
    {{"max-unauthenticated", "N", "connections per address without a good hello (default 16; 0 = off)"},
     K::Value,
     "16",
     false},
    {{"hello-timeout", "SECONDS", "close connections without a good hello after this (default 30; 0 = never)"},
     K::Value,
     "30",
     false},
    {{"max-fetches", "N", "fetches per address per minute (default 600; 0 = off)"}, K::Value, "600", false},
    {{"max-unknown-fetches", "N", "fetches answered \"#\" per address per minute (default 60; 0 = off)"},
     K::Value,
     "60",
     false},
    {{"max-distinct-users", "N",
      "distinct users an identity (address or scoped code) may fetch per hour, found or not "
      "(default 200, past a busy shared workstation's day; 0 = off)"},
     K::Value,
     "200",
     false},
    {{"max-stores", "N", "stores per address per minute (default 60; 0 = off)"}, K::Value, "60", false},
    {{"max-stores-per-user", "N", "stores to one user ID per minute, from any address (default 10; 0 = off)"},
     K::Value,
     "10",
     false},
    {{"purge-interval", "SECONDS", "how often the history retention is applied (default 3600; 0 = never)"},
     K::Value,
     "3600",
     false},
    {{"create", nullptr, "make the database when there is none (without it, a missing one is an error)"},
     K::Switch,
     "no",
     false},
    {{"keep-versions", "N", "replaced versions kept per user (default 10; 0 = no limit)"}, K::Value, "10", false},
    {{"keep-days", "DAYS", "replaced versions kept this long (default 365; 0 = no limit)"}, K::Value, "365", false},
    {{"audit", "on|off", "record every fetch and store of an authenticated client in the database (default on)"},
     K::Value,
     "on",
     false},
    {{"audit-days", "DAYS", "audit trail entries kept this long (default 400; 0 = no limit)"}, K::Value, "400", false},
    {{"sqlite", "PATH", "SQLite database file (the default store; default tav-server.db)"},
     K::Value,
     "tav-server.db",
     false},
    {{"postgres", "CONNINFO", "PostgreSQL connection string (or set TAV_POSTGRES)"}, K::Value, "", false},
    {{"pg-read-dsn", "CONNINFO", "PostgreSQL standby that serves fetches (default none: the primary serves them)"},
     K::Value,
     "",
     false},
    {{"max-read-lag", "SECONDS", "a standby further behind than this in replay serves no fetch (default 1)"},
     K::Value,
     "1",
     false},
    {{"metrics-listen", "ADDRESS:PORT",
      "serve Prometheus metrics at http://ADDRESS:PORT/metrics, IPv4 (default none: off; a non-loopback "
      "address wants --metrics-allow)"},
     K::Value,
     "",
     false},
    {{"metrics-allow", "CIDR,...", "IPv4 networks allowed to scrape the metrics (default 127.0.0.0/8)"},
     K::List,
     "127.0.0.0/8",
     false},
};

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

ServeThreads serve_threads_for(std::size_t cores) {
  cores = std::max<std::size_t>(cores, 1);
  ServeThreads out;
  out.loops = std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 16);
  out.workers = std::min<std::size_t>(16 * cores, 64);
  return out;
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

const std::vector<Setting>& serve_settings() { return kSettings; }

const Setting* find_setting(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.flag.name) return &s;
  return nullptr;
}

FlagInfo setting_flag(const char* name) {
  const Setting* s = find_setting(name);
  return s ? s->flag : FlagInfo{name, nullptr, "?"};
}

FlagInfo config_flag() {
  return {"config", "FILE", "settings file (default /etc/tav-server/tav-server.conf, if there is one)"};
}

ConfigFile parse_config(const std::string& path, const std::string& text) {
  ConfigFile out;
  out.path = path;
  std::map<std::string, std::size_t> seen;  // one-value settings: the line that set each
  std::istringstream in(text);
  std::size_t number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::string at = path + ":" + std::to_string(number) + ": ";
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      out.problems.push_back(at + "expected NAME = VALUE, got '" + line + "'");
      continue;
    }
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    const Setting* s = find_setting(key);
    if (!s) {
      out.problems.push_back(at + "unknown setting '" + key + "'");
      continue;
    }
    if (value.empty()) {
      out.problems.push_back(at + key + " has no value" +
                             (s->kind == K::Switch ? " (yes or no)" : std::string(" (") + s->flag.value_name + ")"));
      continue;
    }
    if (s->kind != K::List) {
      const auto [it, first] = seen.emplace(key, number);
      if (!first) {
        out.problems.push_back(at + key + " is set again (first on line " + std::to_string(it->second) + ")");
        continue;
      }
    }
    if (s->kind == K::Switch) {
      if (value != "yes" && value != "no") {
        out.problems.push_back(at + key + " wants yes or no, got " + value);
        continue;
      }
      if (value == "no") continue;
      out.lines.push_back({key, "", number});
      continue;
    }
    out.lines.push_back({key, value, number});
  }
  return out;
}

std::optional<ConfigFile> load_config(const Args& args) {
  const auto named = args.get("config");
  std::string path = kDefaultConfigPath;
  if (named) path = *named;
  else if (const char* env = std::getenv("TAV_SERVER_CONFIG"); env && *env) path = env;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (!named && err == ENOENT) return std::nullopt;
    ConfigFile missing;
    missing.path = path;
    missing.problems.push_back(path + ": cannot read: " + std::strerror(err));
    return missing;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_config(path, text.str());
}

void merge_config(Args& args, const std::vector<FlagInfo>& flags, const ConfigFile& file) {
  const bool store_given = args.get("sqlite") || args.get("postgres") || env_set("TAV_POSTGRES");
  std::map<std::string, bool> taken;  // the command's flags, and whether the command line set each
  for (const FlagInfo& f : flags) taken[f.name] = args.get(f.name).has_value();
  for (const ConfigLine& l : file.lines) {
    const auto it = taken.find(l.key);
    if (it == taken.end() || it->second) continue;
    if ((l.key == "sqlite" || l.key == "postgres") && store_given) continue;
    if (l.key == "access-code-file" && env_set("TAV_ACCESS_CODE")) continue;
    const auto [at, first] = args.flags.emplace(l.key, l.value);
    if (first) args.from_file[l.key] = file.where(l);
    else at->second += "," + l.value;  // a list's next line
  }
}

std::vector<std::string> config_problems(const ConfigFile& file,
                                         const std::function<bool(const Args&, std::string&)>& check) {
  std::vector<std::pair<std::size_t, std::string>> found;  // by line, for the order of the file
  const std::string prefix = file.path + ":";
  for (const std::string& p : file.problems)
    found.emplace_back(p.rfind(prefix, 0) == 0 ? std::strtoul(p.c_str() + prefix.size(), nullptr, 10) : 0, p);
  const bool well_formed = found.empty();
  for (const ConfigLine& l : file.lines) {
    Args one;
    one.flags[l.key] = l.value;
    std::string error;
    if (check(one, error)) continue;
    // In the file the setting is "threads", not "--threads".
    if (error.rfind("--" + l.key, 0) == 0) error.erase(0, 2);
    found.emplace_back(l.line, file.where(l) + ": " + error);
  }
  if (well_formed && found.empty()) {
    Args all;
    std::vector<FlagInfo> flags;
    for (const Setting& s : kSettings) flags.push_back(s.flag);
    merge_config(all, flags, file);
    if (std::string error; !check(all, error)) found.emplace_back(0, file.path + ": " + error);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool apply_config(Args& args, const CommandInfo& command, int& status) {
  // What the admin commands share with the service: where its database is,
  // the retention it applies (so that purge keeps what the service keeps)
  // and its access codes. Not --create, nor the CA check verify may add.
  static const char* const kShared[] = {"sqlite", "postgres", "keep-versions", "keep-days", "access-code-file"};
  std::vector<FlagInfo> shared;
  for (const FlagInfo& f : command.flags)
    for (const char* name : kShared)
      if (std::strcmp(f.name, name) == 0) shared.push_back(f);
  const auto file = load_config(args);
  if (!file) return true;
  if (!file->problems.empty()) {
    for (const auto& p : file->problems) std::fprintf(stderr, "tav-server %s: %s\n", command.name, p.c_str());
    status = kExitFailure;
    return false;
  }
  merge_config(args, shared, *file);
  return true;
}

}  // namespace tav::cli
