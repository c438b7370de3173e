// SPDX-License-Identifier: Apache-2.0
// The settings file: its lines, how it and the command line make one set,
// the problems it reports with their lines, and the packaged example
// against the table of settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli/config.h"

namespace tav::cli {
namespace {

// Sets an environment variable for one test (unset: nullptr), and puts it
// back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (was_) {
      ::setenv(name_, was_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<FlagInfo> every_flag() {
  std::vector<FlagInfo> out;
  for (const Setting& s : serve_settings()) out.push_back(s.flag);
  return out;
}

TEST(ConfigFileTest, LinesThatCountAndLinesThatDoNot) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> taken;  // key, value
    std::string problem;                                     // "" for none; else a part of the one problem
  };
  const Case cases[] = {
      {"listen = 0.0.0.0:7001\n", {{"listen", "0.0.0.0:7001"}}, ""},
      {"  listen=0.0.0.0:7001  \r\n", {{"listen", "0.0.0.0:7001"}}, ""},
      {"# listen = 1.2.3.4:5\n\n   # indented comment\n", {}, ""},
      {"postgres = host=/run dbname=tav\n", {{"postgres", "host=/run dbname=tav"}}, ""},
      {"create = yes\nproxy-protocol = no\n", {{"create", ""}}, ""},
      {"allow = 10.0.0.0/8\nallow = ::1/128\n", {{"allow", "10.0.0.0/8"}, {"allow", "::1/128"}}, ""},
      {"listen 0.0.0.0:7001\n", {}, "f.conf:1: expected NAME = VALUE, got 'listen 0.0.0.0:7001'"},
      {"\nlisen = 0.0.0.0:7001\n", {}, "f.conf:2: unknown setting 'lisen'"},
      {"--listen = 0.0.0.0:7001\n", {}, "f.conf:1: unknown setting '--listen'"},
      {"config = other.conf\n", {}, "f.conf:1: unknown setting 'config'"},
      {"threads =\n", {}, "f.conf:1: threads has no value (N)"},
      {"create = true\n", {}, "f.conf:1: create wants yes or no, got true"},
      {"threads = 4\n#\nthreads = 6\n", {{"threads", "4"}}, "f.conf:3: threads is set again (first on line 1)"},
      {"create = yes\ncreate = no\n", {{"create", ""}}, "f.conf:2: create is set again (first on line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigFile f = parse_config("f.conf", c.text);
    std::vector<std::pair<std::string, std::string>> taken;
    for (const auto& l : f.lines) taken.emplace_back(l.key, l.value);
    EXPECT_EQ(taken, c.taken);
    if (c.problem.empty()) {
      EXPECT_TRUE(f.problems.empty()) << joined(f.problems);
    } else {
      ASSERT_EQ(f.problems.size(), 1u) << joined(f.problems);
      EXPECT_EQ(f.problems[0], c.problem);
    }
  }
}

TEST(ConfigFileTest, TheCommandLineWinsAndTheStoreIsOneChoice) {
  const ConfigFile file = parse_config("/etc/t.conf",
                                       "listen = 0.0.0.0:7001\n"
                                       "threads = 4\n"
                                       "allow = 10.0.0.0/8\n"
                                       "allow = 127.0.0.0/8\n"
                                       "postgres = dbname=tav\n"
                                       "access-code-file = /etc/codes\n"
                                       "create = yes\n");
  ASSERT_TRUE(file.problems.empty()) << joined(file.problems);
  ScopedEnv no_pg("TAV_POSTGRES", nullptr);
  ScopedEnv no_code("TAV_ACCESS_CODE", nullptr);
  struct Case {
    const char* name;
    std::map<std::string, std::string> command_line;
    std::vector<FlagInfo> flags;  // the command's
    std::map<std::string, std::string> want;
  };
  const std::map<std::string, std::string> all_from_file = {
      {"listen", "0.0.0.0:7001"},
      {"threads", "4"},
      {"allow", "10.0.0.0/8,127.0.0.0/8"},  // the lines of a list add up
      {"postgres", "dbname=tav"},
      {"access-code-file", "/etc/codes"},
      {"create", ""}};
  std::map<std::string, std::string> flags_win = all_from_file;
  flags_win["threads"] = "8";
  flags_win["allow"] = "192.168.0.0/16";
  std::map<std::string, std::string> sqlite_given = all_from_file;
  sqlite_given.erase("postgres");
  sqlite_given["sqlite"] = "/tmp/x.db";
  const Case cases[] = {
      {"nothing on the command line", {}, every_flag(), all_from_file},
      {"a flag wins, a list too", {{"threads", "8"}, {"allow", "192.168.0.0/16"}}, every_flag(), flags_win},
      {"--sqlite sets the file's postgres aside", {{"sqlite", "/tmp/x.db"}}, every_flag(), sqlite_given},
      {"only the command's own flags",
       {},
       {setting_flag("sqlite"), setting_flag("postgres"), setting_flag("access-code-file")},
       {{"postgres", "dbname=tav"}, {"access-code-file", "/etc/codes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.flags = c.command_line;
    merge_config(args, c.flags, file);
    EXPECT_EQ(args.flags, c.want);
    for (const auto& [key, value] : args.flags) {
      EXPECT_EQ(args.from_file.count(key), c.command_line.count(key) ? 0u : 1u) << key;
    }
  }
  Args first_line;
  merge_config(first_line, every_flag(), file);
  EXPECT_EQ(first_line.from_file["allow"], "/etc/t.conf:3");
  EXPECT_EQ(first_line.from_file["create"], "/etc/t.conf:7");
}

TEST(ConfigFileTest, TheEnvironmentWinsOverTheFileAsItDoesOverTheDefault) {
  const ConfigFile file = parse_config("t.conf", "sqlite = /var/lib/t.db\naccess-code-file = /etc/codes\n");
  {
    ScopedEnv pg("TAV_POSTGRES", "dbname=other");
    ScopedEnv code("TAV_ACCESS_CODE", "code-abc1");
    Args args;
    merge_config(args, every_flag(), file);
    EXPECT_TRUE(args.flags.empty()) << args.flags.begin()->first;
  }
  ScopedEnv pg("TAV_POSTGRES", "");  // empty: as if unset
  ScopedEnv code("TAV_ACCESS_CODE", nullptr);
  Args args;
  merge_config(args, every_flag(), file);
  EXPECT_EQ(args.flags.size(), 2u);
}

TEST(ConfigFileTest, ProblemsNameTheirLinesInTheFilesOrder) {
  // A stand-in for serve's own check: "bad" is a bad value, and workers
  // must not be 3 when threads is.
  const auto check = [](const Args& a, std::string& error) {
    for (const auto& [key, value] : a.flags)
      if (value == "bad") {
        error = "--" + key + " wants something else, got bad";
        return false;
      }
    if (a.get("threads") == std::optional<std::string>("3") && a.get("workers") == std::optional<std::string>("3")) {
      error = "--threads and --workers are both 3";
      return false;
    }
    return true;
  };
  const ConfigFile bad = parse_config("b.conf",
                                      "threads = bad\n"
                                      "nonsense\n"
                                      "allow = 10.0.0.0/8\n"
                                      "allow = bad\n");
  EXPECT_EQ(joined(config_problems(bad, check)),
            "b.conf:1: threads wants something else, got bad\n"
            "b.conf:2: expected NAME = VALUE, got 'nonsense'\n"
            "b.conf:4: allow wants something else, got bad\n");
  // The rules of two settings at once, only once each line is good.
  EXPECT_EQ(joined(config_problems(parse_config("c.conf", "threads = 3\nworkers = 3\n"), check)),
            "c.conf: --threads and --workers are both 3\n");
  EXPECT_TRUE(config_problems(parse_config("d.conf", "threads = 3\nworkers = 4\n"), check).empty());
}

TEST(ConfigFileTest, AMissingFileIsAProblemOnlyWhenNamed) {
  const std::string missing = ::testing::TempDir() + "/no-such-dir/tav-server.conf";
  {
    ScopedEnv env("TAV_SERVER_CONFIG", missing.c_str());
    EXPECT_FALSE(load_config(Args{}).has_value()) << "no default file: the flags alone";
  }
  Args named;
  named.flags["config"] = missing;
  const auto file = load_config(named);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->problems.size(), 1u);
  EXPECT_EQ(file->problems[0], missing + ": cannot read: No such file or directory");

  const std::string there = ::testing::TempDir() + "/config_test.conf";
  std::ofstream(there) << "threads = 3\n";
  ScopedEnv env("TAV_SERVER_CONFIG", there.c_str());
  const auto found = load_config(Args{});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->lines.size(), 1u);
  EXPECT_EQ(found->lines[0].value, "3");
}

// Without --threads and --workers serve sizes its loops and workers from
// the cores, as the help, the README and the packaged file say.
TEST(ConfigFileTest, LoopsAndWorkersFollowTheCores) {
  const struct {
    std::size_t cores, loops, workers;
  } cases[] = {
      {0, 1, 16}, {1, 1, 16}, {2, 1, 32}, {3, 1, 48}, {4, 2, 64}, {6, 4, 64}, {8, 6, 64}, {64, 16, 64},
  };
  for (const auto& c : cases) {
    const ServeThreads t = serve_threads_for(c.cores);
    EXPECT_EQ(t.loops, c.loops) << c.cores << " cores";
    EXPECT_EQ(t.workers, c.workers) << c.cores << " cores";
  }
  EXPECT_GE(usable_cores(), 1u);
  EXPECT_LE(usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
}

// Each setting's help names its default as the table holds it, so that
// --help, the man page and the packaged file say the same.
TEST(ConfigFileTest, EverySettingsHelpNamesItsDefault) {
  std::set<std::string> names;
  for (const Setting& s : serve_settings()) {
    SCOPED_TRACE(s.flag.name);
    EXPECT_TRUE(names.insert(s.flag.name).second) << "named twice";
    EXPECT_EQ(s.kind == SettingKind::Switch, s.flag.value_name == nullptr);
    if (s.kind == SettingKind::Switch) {
      EXPECT_STREQ(s.default_value, "no");
    } else if (*s.default_value) {
      EXPECT_NE(std::string(s.flag.help).find(std::string("default ") + s.default_value), std::string::npos)
          << s.flag.help;
    }
  }
}

// The file the package installs lists every setting: set, or commented out
// with its default ("# NAME = VALUE-NAME" for one without a default). A
// setting added to the table and not to the file fails here.
TEST(ConfigFileTest, ThePackagedFileListsEverySettingWithItsDefault) {
  std::ifstream in(TAV_PACKAGED_CONFIG);
  ASSERT_TRUE(in) << TAV_PACKAGED_CONFIG;
  std::stringstream text;
  text << in.rdbuf();
  const ConfigFile file = parse_config(TAV_PACKAGED_CONFIG, text.str());
  EXPECT_TRUE(file.problems.empty()) << joined(file.problems);

  std::set<std::string> set_in_file;
  for (const auto& l : file.lines) set_in_file.insert(l.key);
  std::map<std::string, std::string> commented;  // "# name = value" lines
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# ", 0) != 0) continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(2, eq - 2);
    if (key.find(' ') != std::string::npos) continue;  // prose
    EXPECT_TRUE(find_setting(key)) << "the file shows '" << key << "', which is no setting";
    EXPECT_TRUE(commented.emplace(key, line.substr(eq + 3)).second) << key << " shown twice";
  }
  for (const Setting& s : serve_settings()) {
    SCOPED_TRACE(s.flag.name);
    const std::string shown = *s.default_value ? s.default_value : s.flag.value_name;
    const auto it = commented.find(s.flag.name);
    if (it != commented.end()) {
      EXPECT_EQ(it->second, shown) << "the default shown";
    } else {
      EXPECT_TRUE(set_in_file.count(s.flag.name) && !*s.default_value)
          << "neither shown with its default nor set (a setting with a default shows it even when set)";
    }
  }
  // What the package sets: loopback and the private ranges allowed, the
  // codes in their own file.
  Args packaged;
  merge_config(packaged, every_flag(), file);
  EXPECT_EQ(packaged.get("allow"), "127.0.0.0/8, ::1/128,10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,fc00::/7");
  EXPECT_EQ(packaged.get("access-code-file"), "/etc/tav-server/access-codes");
}

}  // namespace
}  // namespace tav::cli
