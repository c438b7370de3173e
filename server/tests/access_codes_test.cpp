// Access codes: which texts load, and which candidates match.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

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
      {"nul", std::string("abc\0" "23XYZ", 9), 0},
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

}  // namespace
}  // namespace tav::auth
