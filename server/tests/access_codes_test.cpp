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

TEST(AccessCodes, LoadsOnlyNinePrintableCharactersPerLine) {
  const struct {
    const char* name;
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
      if (c.text.size() >= 5) {
        EXPECT_EQ(error.find(c.text.substr(0, 5)), std::string::npos) << c.name << ": error repeats the code";
      }
    } else {
      ASSERT_TRUE(codes) << c.name << ": " << error;
      EXPECT_EQ(codes->size(), c.codes) << c.name;
    }
  }
}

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
  EXPECT_FALSE(load_access_codes("", error)) << "no built-in code";

  ::setenv("TAV_ACCESS_CODE", "env-code1", 1);
  auto from_env = load_access_codes("", error);
  ASSERT_TRUE(from_env) << error;
  EXPECT_TRUE(from_env->matches("env-code1"));

  test::TempDir dir;
  std::ofstream(dir.file("codes")) << "file-code\r\nfile-new!\r\n";
  auto from_file = load_access_codes(dir.file("codes"), error);
  ASSERT_TRUE(from_file) << error;
  EXPECT_TRUE(from_file->matches("file-new!"));
  EXPECT_FALSE(from_file->matches("env-code1")) << "a file replaces the environment";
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
  for (const auto& c : cases) EXPECT_EQ(codes->match(c.candidate), c.line) << '"' << c.candidate << '"';
  EXPECT_EQ(codes->label(2), "2");

  ::setenv("TAV_ACCESS_CODE", "env-code1", 1);
  const auto from_env = load_access_codes("", error);
  ASSERT_TRUE(from_env) << error;
  EXPECT_EQ(from_env->label(from_env->match("env-code1")), "env") << "no line number for the environment's code";
  ::unsetenv("TAV_ACCESS_CODE");
}

TEST(AccessCodes, AReplacementCountsCodesAddedAndRemoved) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::size_t added;
    std::size_t removed;
  } cases[] = {
      {"same", "code-one!\ncode-two!", "code-one!\ncode-two!", 0, 0},
      {"reordered", "code-one!\ncode-two!", "code-two!\ncode-one!", 0, 0},
      {"successor_added", "code-one!", "code-one!\ncode-two!", 1, 0},
      {"predecessor_removed", "code-one!\ncode-two!", "code-two!", 0, 1},
      {"all_new", "code-one!\ncode-two!", "code-3!!!\ncode-4!!!\ncode-5!!!", 3, 2},
      {"duplicate_counted_once", "code-one!", "code-two!\ncode-two!", 1, 1},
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
    EXPECT_EQ(book.current()->size(), after->size()) << c.name;
  }
}

TEST(CodeBook, AHelloInProgressKeepsTheSetItBeganWith) {
  std::string error;
  CodeBook book(*AccessCodes::parse("old-code1", error));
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
        const auto set = book.current();
        const std::size_t line = set->match("code-one!");
        if (line != (set->size() == 1 ? 1u : 2u)) ++torn;
      }
    });
  for (int i = 0; i < 2000; ++i) book.replace(i % 2 ? one : two);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tav::auth
