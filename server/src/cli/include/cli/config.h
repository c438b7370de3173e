// SPDX-License-Identifier: Apache-2.0
// The settings of "serve", once: the flags, the settings file
// (/etc/tav-server/tav-server.conf), check-config and the packaged example
// all read this table. A file line "name = value" is the flag --name value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace tav::cli {

enum class SettingKind {
  Value,   // one value; set twice in a file is a mistake
  Switch,  // a flag without a value; in a file "yes" or "no"
  List,    // comma-separated; the lines of a file add up
};

struct Setting {
  FlagInfo flag;
  SettingKind kind;
  // As the file writes it ("" when there is none: the flag's help says what
  // happens without it).
  const char* default_value;
  // A reload (SIGHUP) applies a change in the file; any other change waits
  // for a restart, and the reload logs that it does.
  bool live;
};

// Every setting of "serve", in the order of its --help.
const std::vector<Setting>& serve_settings();
const Setting* find_setting(const std::string& name);
// The flag of a setting, for the commands that share it with serve.
FlagInfo setting_flag(const char* name);

inline constexpr const char* kDefaultConfigPath = "/etc/tav-server/tav-server.conf";

// serve's event loops and workers when --threads and --workers are not
// given, from the cores the process may run on. The loops answer hellos
// and SQLite fetches themselves: the cores less two, which are left for
// the workers' commits and the database, at least 1 and at most 16. A
// worker mostly waits for a commit to reach the disk, and the more of them
// wait together the more stores one commit carries: 16 per core, at most
// 64 (on PostgreSQL each holds a connection; 64 leave room under
// PostgreSQL's default max_connections of 100).
struct ServeThreads {
  std::size_t loops = 0;
  std::size_t workers = 0;
};
ServeThreads serve_threads_for(std::size_t cores);
// The cores this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

// --config FILE, for serve, check-config and the admin commands.
FlagInfo config_flag();

struct ConfigLine {
  std::string key;
  std::string value;  // a switch: "" for yes; a "no" is left out
  std::size_t line = 0;
};

struct ConfigFile {
  std::string path;
  std::vector<ConfigLine> lines;      // the good lines, in file order
  std::vector<std::string> problems;  // "PATH:LINE: what is wrong"
  std::string where(const ConfigLine& l) const { return path + ":" + std::to_string(l.line); }
};

// Reads "key = value" lines: blank lines and lines whose first non-blank
// character is '#' are skipped; blanks around key and value do not count.
// Unknown keys, lines without '=', empty values, a switch not yes/no and a
// one-value setting given twice are problems; the other lines still count.
ConfigFile parse_config(const std::string& path, const std::string& text);

// The file --config names (then a missing file is a problem), else the
// default file, or TAV_SERVER_CONFIG's when that is set (then a missing
// file means no file: the flags alone, as before there was one).
std::optional<ConfigFile> load_config(const Args& args);

// Fills in args from the file for each of flags that is a setting: a flag
// on the command line wins over the file, and so does an environment
// variable that stands for the setting (TAV_POSTGRES for the store,
// TAV_ACCESS_CODE for access-code-file); --sqlite or --postgres on the
// command line sets the store aside in the file too. The lines of a list
// are joined with ','. args.from_file says where each value came from.
void merge_config(Args& args, const std::vector<FlagInfo>& flags, const ConfigFile& file);

// The problems of a file, its own and those of each value: check is run on
// each line alone (so every bad line is named, with its line number), then
// on the whole set for the rules that take two settings.
std::vector<std::string> config_problems(const ConfigFile& file,
                                         const std::function<bool(const Args&, std::string&)>& check);

// Loads the file args name for an admin command, and takes from it the
// store, the retention and the access-code file where the command has the
// flag and the command line does not give it; false,
// with the problems printed and status 1, when the file is missing or has
// a problem.
bool apply_config(Args& args, const CommandInfo& command, int& status);

}  // namespace tav::cli
