// SPDX-License-Identifier: Apache-2.0
// Access codes: which texts load, and which candidates match.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "auth/access_codes.h"
#include "test_support.h"

namespace tav::auth {
namespace {

// A text is taken whole or refused whole: one short line, or a blank one between two good codes,
// loses the good codes too. A single line end, LF or CRLF, may close the text, but a second one
// counts as an empty line and is refused.
TEST(AccessCodes, LoadsOnlyNinePrintableCharactersPerLine) {
  const struct {
    const char* name;
    // The "nul" row passes its length, 9, because a plain literal would end at the NUL and be
    // refused merely for having three characters. Its literal is split since "\023" written
    // together would be one octal escape.
    std::string text;
    std::size_t codes;  // 0: refused
  } cases[] = {
      {"one", "abc123XYZ", 1},
      {"one_lf", "abc123XYZ\n", 1},
      {"one_crlf", "abc123XYZ\r\n", 1},
      {"two_for_rollover", "abc123XYZ\nnew-code!\n", 2},
      {"two_crlf", "abc123XYZ\r\nnew-code!\r\n", 2},
      {"space_is_printable", "abc 123 X", 1},
      {"empty", "", 0},
      {"only_line_end", "\n", 0},
      {"two_line_ends", "abc123XYZ\n\n", 0},
      {"eight", "abc123XY", 0},
      {"ten", "abc123XYZ0", 0},
      {"tab", "abc\t23XYZ", 0},
      {"non_ascii", "abc123XY\xB0", 0},
      {"nul",
       std::string("abc\0"
                   "23XYZ",
                   9),
       0},
      {"second_bad", "abc123XYZ\nshort\n", 0},
      {"blank_line_between", "abc123XYZ\n\nnew-code!", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto codes = AccessCodes::parse(c.text, error);
    if (c.codes == 0) {
      EXPECT_FALSE(codes) << c.name;
      EXPECT_FALSE(error.empty()) << c.name;
      // A zero-length prefix is found at position 0 of any string, so without this guard a text
      // with nothing in it would fail the check.
      if (c.text.size() >= 5) {
        EXPECT_EQ(error.find(c.text.substr(0, 5)), std::string::npos) << c.name << ": error repeats the code";
      }
    } else {
      ASSERT_TRUE(codes) << c.name << ": " << error;
      EXPECT_EQ(codes->size(), c.codes) << c.name;
    }
  }
}

// A line may give its code a scope after a blank. Each good line is held to
// what it lets through; each bad one is refused naming its line and never
// the code, nor any text of the line (a code pasted into a field would
// otherwise reach the log).
TEST(AccessCodes, ScopesAreParsedStrictly) {
  test::TempDir dir;
  const std::string users = dir.file("hq.users");
  std::ofstream(users) << "kim.minsu\r\npark-01\n\nlee\n";
  std::ofstream(dir.file("empty.users")) << "\n\n";
  std::ofstream(dir.file("long.users")) << "ok\n" << std::string(1025, 'u') << "\n";
  const std::string code = "abc 12XYZ";  // a blank inside the code is the code's own
  const struct {
    const char* name;
    std::string line;
    // Good lines: user IDs and addresses the scope lets through, and ones it
    // does not. Bad lines: a word the error must hold (empty: good line).
    std::vector<std::string> users_in, users_out, from_in, from_out;
    std::string error = {};
  } cases[] = {
      {"unscoped", code, {"anyone", ""}, {}, {"192.0.2.1", "::1"}, {}},
      {"prefixes",
       code + " users=SEOUL-,BUSAN-",
       {"SEOUL-kim", "BUSAN-", "BUSAN-x"},
       {"seoul-kim", "SEOUL", "x"},
       {"192.0.2.1"},
       {}},
      {"tab_and_blanks", code + "\t users=a   from=10.0.0.0/8 ", {"a1"}, {"b"}, {"10.1.2.3"}, {"11.0.0.1"}},
      {"cp949_prefix", code + " users=\xB1\xE8", {"\xB1\xE8\xB9\xCE"}, {"\xB1\xE9"}, {}, {}},
      {"users_file",
       code + " users-file=" + users,
       {"kim.minsu", "park-01", "lee"},
       {"kim", "lee2", "", "park-01\r"},
       {},
       {}},
      {"file_and_prefix", code + " users-file=" + users + " users=X-", {"lee", "X-1"}, {"Y-1"}, {}, {}},
      {"from_only",
       code + " from=192.0.2.0/24,2001:db8::/32",
       {"anyone"},
       {},
       {"192.0.2.200", "::ffff:192.0.2.1", "2001:db8::5"},
       {"192.0.3.1", "2001:db9::1", "not-an-address", ""}},
      {"from_host", code + " from=198.51.100.7", {}, {}, {"198.51.100.7"}, {"198.51.100.8"}},

      {"blank_but_no_field", code + " ", {}, {}, {}, {}, "no scope field"},
      {"no_blank_after_code", code + "users=a", {}, {}, {}, {}, "9 printable"},
      {"not_name_value", code + " users", {}, {}, {}, {}, "field 1 is not NAME=VALUE"},
      {"second_code_pasted", code + " users=a other-cod", {}, {}, {}, {}, "field 2 is not NAME=VALUE"},
      {"empty_name", code + " =a", {}, {}, {}, {}, "NAME=VALUE"},
      {"unknown_field", code + " user=a", {}, {}, {}, {}, "none of users="},
      {"unknown_field_case", code + " FROM=10.0.0.0/8", {}, {}, {}, {}, "none of users="},
      {"empty_value", code + " users=", {}, {}, {}, {}, "users= has no value"},
      {"empty_prefix", code + " users=a,,b", {}, {}, {}, {}, "empty prefix"},
      {"trailing_comma", code + " users=a,", {}, {}, {}, {}, "empty prefix"},
      {"users_twice", code + " users=a users=b", {}, {}, {}, {}, "users= is given twice"},
      {"from_twice", code + " from=10.0.0.1 from=10.0.0.2", {}, {}, {}, {}, "from= is given twice"},
      {"bad_cidr", code + " from=10.0.0.0/33", {}, {}, {}, {}, "from= is not a list of networks"},
      {"not_an_address", code + " from=intranet", {}, {}, {}, {}, "from= is not a list of networks"},
      {"empty_network", code + " from=10.0.0.0/8,", {}, {}, {}, {}, "from= is not a list of networks"},
      {"control_character", code + " users=a\x01", {}, {}, {}, {}, "control character"},
      {"relative_users_file", code + " users-file=hq.users", {}, {}, {}, {}, "absolute path"},
      {"missing_users_file",
       code + " users-file=" + dir.file("none"),
       {},
       {},
       {},
       {},
       "cannot read users file " + dir.file("none") + ": No such file"},
      {"users_file_a_directory", code + " users-file=" + dir.path(), {}, {}, {}, {}, "is not a regular file"},
      {"users_file_empty", code + " users-file=" + dir.file("empty.users"), {}, {}, {}, {}, "lists no user ID"},
      {"users_file_line_too_long",
       code + " users-file=" + dir.file("long.users"),
       {},
       {},
       {},
       {},
       "line 2 is longer than any user ID"},
  };
  for (const auto& c : cases) {
    // On line 2, after an unscoped code, so that the line number shows.
    std::string error;
    const auto codes = AccessCodes::parse("first-one\n" + c.line + "\n", error);
    if (!c.error.empty()) {
      EXPECT_FALSE(codes) << c.name;
      EXPECT_NE(error.find("access code on line 2"), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(error.find("12XYZ"), std::string::npos) << c.name << ": the error repeats the code: " << error;
      EXPECT_EQ(error.find("other-cod"), std::string::npos) << c.name << ": the error repeats the line: " << error;
      continue;
    }
    ASSERT_TRUE(codes) << c.name << ": " << error;
    ASSERT_EQ(codes->match(code), 2u) << c.name << ": the code is the line's first 9 characters";
    EXPECT_EQ(codes->scope(1), nullptr) << c.name;
    const auto scope = codes->scope(2);
    if (c.line == code) {
      EXPECT_EQ(scope, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(scope, nullptr) << c.name;
    for (const auto& u : c.users_in) EXPECT_TRUE(scope->allows_user(u)) << c.name << ": " << u;
    for (const auto& u : c.users_out) EXPECT_FALSE(scope->allows_user(u)) << c.name << ": " << u;
    for (const auto& a : c.from_in) EXPECT_TRUE(scope->allows_address(a)) << c.name << ": " << a;
    for (const auto& a : c.from_out) EXPECT_FALSE(scope->allows_address(a)) << c.name << ": " << a;
  }
}

// A code on two lines matches on the first; a scope on either line would
// then not mean what it says.
TEST(AccessCodes, ARepeatedCodeMayNotCarryAScope) {
  const struct {
    const char* text;
    bool loads;
  } cases[] = {
      {"same-code\nsame-code", true},
      {"same-code users=a\nsame-code", false},
      {"same-code\nsame-code from=10.0.0.1", false},
      {"same-code users=a\nsame-code users=a", false},
      {"same-code users=a\nother-one users=a", true},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(AccessCodes::parse(c.text, error).has_value(), c.loads) << c.text;
    if (!c.loads) {
      EXPECT_NE(error.find("line 2 has the code of line 1"), std::string::npos) << error;
      EXPECT_EQ(error.find("same-code"), std::string::npos) << error;
    }
  }
}

// The near misses differ in the first character, in the last one's case, or in length. The row
// built with length 10 keeps its trailing NUL, so a comparison that stopped at a NUL would wrongly
// accept it.
TEST(AccessCodes, MatchesWholeCodesOnly) {
  std::string error;
  const auto codes = AccessCodes::parse("abc123XYZ\nnew-code!\n", error);
  ASSERT_TRUE(codes);
  const struct {
    std::string candidate;
    bool match;
  } cases[] = {
      {"abc123XYZ", true},
      {"new-code!", true},
      {"abc123XYz", false},
      {"bbc123XYZ", false},
      {"abc123XY", false},
      {"abc123XYZ ", false},
      {"abc123XYZnew-code!", false},
      {"abc123XYZ\n", false},
      {"", false},
      {std::string("abc123XYZ\0", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(codes->matches(c.candidate), c.match) << '"' << c.candidate << '"';
}

TEST(AccessCodes, ComeFromTheEnvironmentOrAFile) {
  std::string error;
  ::unsetenv("TAV_ACCESS_CODE");
  // The variable is unset first, so a value inherited from the shell can't supply a code here.
  EXPECT_FALSE(load_access_codes("", error)) << "no built-in code";

  ::setenv("TAV_ACCESS_CODE", "env-code1", 1);
  auto from_env = load_access_codes("", error);
  ASSERT_TRUE(from_env) << error;
  EXPECT_TRUE(from_env->matches("env-code1"));

  test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // load below reads it.
  std::ofstream(dir.file("codes")) << "file-code\r\nfile-new!\r\n";
  auto from_file = load_access_codes(dir.file("codes"), error);
  ASSERT_TRUE(from_file) << error;
  EXPECT_TRUE(from_file->matches("file-new!"));
  EXPECT_FALSE(from_file->matches("env-code1")) << "a file replaces the environment";
  // The variable is still set here, so this also shows that an unreadable file does not fall back
  // to the environment.
  EXPECT_FALSE(load_access_codes(dir.file("missing"), error));
  ::unsetenv("TAV_ACCESS_CODE");
}

// Only a regular file is read: a FIFO would wait for a writer (and hold the
// caller with it), a directory or a device is no codes file. Each is
// refused at once, saying why.
TEST(AccessCodes, AFileThatIsNotARegularFileIsRefusedAtOnce) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  for (const std::string& path : {dir.file("fifo"), dir.file("dir"), std::string("/dev/null")}) {
    std::string error;
    auto loading = std::async(std::launch::async, [&] { return load_access_codes(path, error).has_value(); });
    if (loading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": still waiting after 2 s";
      // Lets the blocked open go on, so that the test can end.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_FALSE(loading.get()) << path;
    EXPECT_EQ(error, "access code file " + path + " is not a regular file") << path;
  }
}

TEST(AccessCodes, TellWhichLineMatchedWithoutNamingTheCode) {
  std::string error;
  const auto codes = AccessCodes::parse("old-code1\nnew-code2\nold-code1\n", error);
  ASSERT_TRUE(codes) << error;
  const struct {
    std::string candidate;
    std::size_t line;
  } cases[] = {
      {"old-code1", 1},  // also on line 3: the first line names it
      {"new-code2", 2}, {"new-code3", 0}, {"new-code", 0}, {"new-code2!", 0}, {"", 0},
  };
  // Lines count from 1, which leaves 0 free to mean no match.
  for (const auto& c : cases) EXPECT_EQ(codes->match(c.candidate), c.line) << '"' << c.candidate << '"';
  EXPECT_EQ(codes->label(2), "2");

  ::setenv("TAV_ACCESS_CODE", "env-code1", 1);
  const auto from_env = load_access_codes("", error);
  ASSERT_TRUE(from_env) << error;
  EXPECT_EQ(from_env->label(from_env->match("env-code1")), "env") << "no line number for the environment's code";
  ::unsetenv("TAV_ACCESS_CODE");
}

TEST(AccessCodes, AReplacementCountsCodesAddedRemovedAndRescoped) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::size_t added;
    std::size_t removed;
    std::size_t rescoped = 0;
  } cases[] = {
      {"same", "code-one!\ncode-two!", "code-one!\ncode-two!", 0, 0},
      {"reordered", "code-one!\ncode-two!", "code-two!\ncode-one!", 0, 0},
      {"successor_added", "code-one!", "code-one!\ncode-two!", 1, 0},
      {"predecessor_removed", "code-one!\ncode-two!", "code-two!", 0, 1},
      {"all_new", "code-one!\ncode-two!", "code-3!!!\ncode-4!!!\ncode-5!!!", 3, 2},
      {"duplicate_counted_once", "code-one!", "code-two!\ncode-two!", 1, 1},
      {"scope_added", "code-one!\ncode-two!", "code-one! users=a\ncode-two!", 0, 0, 1},
      {"scope_removed", "code-one! from=10.0.0.1", "code-one!", 0, 0, 1},
      {"scope_changed", "code-one! users=a from=10.0.0.1", "code-one! users=a from=10.0.0.2", 0, 0, 1},
      {"prefix_changed", "code-one! users=a,b", "code-one! users=a,c", 0, 0, 1},
      {"same_scope_other_line", "code-two!\ncode-one! users=a", "code-one! users=a\ncode-two!", 0, 0, 0},
      {"same_scope_other_blanks", "code-one! users=a from=10.0.0.1", "code-one!\tfrom=10.0.0.1  users=a", 0, 0, 0},
      {"new_code_with_scope", "code-one!", "code-one!\ncode-two! users=a", 1, 0, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto before = AccessCodes::parse(c.before, error);
    auto after = AccessCodes::parse(c.after, error);
    ASSERT_TRUE(before && after) << c.name;
    CodeBook book(*before);
    const auto change = book.replace(*after);
    EXPECT_EQ(change.added, c.added) << c.name;
    EXPECT_EQ(change.removed, c.removed) << c.name;
    EXPECT_EQ(change.rescoped, c.rescoped) << c.name;
    EXPECT_EQ(book.current()->size(), after->size()) << c.name;
  }
}

TEST(CodeBook, AHelloInProgressKeepsTheSetItBeganWith) {
  std::string error;
  CodeBook book(*AccessCodes::parse("old-code1", error));
  // Must be taken before the replace: the test is about a holder of the old set, while later calls
  // to current() get the new one.
  const auto taken = book.current();
  book.replace(*AccessCodes::parse("new-code2", error));
  EXPECT_TRUE(taken->matches("old-code1")) << "the set taken before the reload is still whole";
  EXPECT_FALSE(book.current()->matches("old-code1"));
  EXPECT_EQ(book.current()->match("new-code2"), 1u);
}

TEST(CodeBook, ReadersAndAReloaderRunTogether) {
  // Built with -fsanitize=thread this shows the swap is race-free; in any
  // build every hello sees one whole set, the old or the new.
  std::string error;
  const auto one = *AccessCodes::parse("code-one!", error);
  const auto two = *AccessCodes::parse("code-two!\ncode-one!", error);
  CodeBook book(one);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        // Size and line must come from one call to current(); with two calls, a replace in between
        // would count as torn although each set was whole.
        const auto set = book.current();
        const std::size_t line = set->match("code-one!");
        if (line != (set->size() == 1 ? 1u : 2u)) ++torn;
      }
    });
  // The book starts with one and i = 0 installs two, so every replacement really changes the set.
  for (int i = 0; i < 2000; ++i) book.replace(i % 2 ? one : two);
  stop = true;
  // The readers use this function's locals by reference, so they must end before it returns;
  // joining also makes the count below final.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tav::auth
