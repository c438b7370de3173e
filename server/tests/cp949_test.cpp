// SPDX-License-Identifier: Apache-2.0
// User IDs and folder names between code page 949 and the texts people
// type and read: every byte survives the trip both ways.
#include <gtest/gtest.h>

#include "common/cp949.h"

namespace tav::common {
namespace {

// Each row runs both ways: the bytes become text, and that text must give the same bytes back.
// This is why the backslash itself is escaped in the last row: left bare in an ID, it could be
// taken for the start of an escape on the way back. A lead byte without a valid second byte is
// escaped alone, and the byte after it is then read afresh, so B0 20 shows as \xB0 and a space.
TEST(Cp949Text, ShowsWhatConvertsAndEscapesTheRest) {
  const struct {
    const char* name;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"ascii", "hong", "hong"},
      {"hangul", "\xC8\xAB\xB1\xE6\xB5\xBF", "홍길동"},
      {"ttom_second_byte_ascii", "\x8C\x63", "똠"},
      {"bwelk", "\x94\xEE", "뷁"},
      {"mixed", "cn=\xC8\xAB\xB1\xE6\xB5\xBF()0001234567,ou=x", "cn=홍길동()0001234567,ou=x"},
      {"lone_lead_byte_at_end", "ab\xB0", "ab\\xB0"},
      {"lead_byte_before_invalid_trail", "\xB0\x20z", "\\xB0 z"},
      {"never_a_lead_byte", "\x80\xFF", "\\x80\\xFF"},
      {"controls_and_quotes", "a\nb\"c\\d", "a\\x0Ab\\x22c\\x5Cd"},
  };
  for (const auto& c : cases) {
    const std::string shown = cp949_to_text(c.bytes, "UTF-8");
    EXPECT_EQ(shown, c.utf8) << c.name;
    EXPECT_EQ(cp949_from_text(shown, "UTF-8"), c.bytes) << c.name << ": shown text reads back as the same bytes";
  }
  // A limit of 2 keeps one of the two Hangul characters and marks the cut with dots, so shortened
  // text no longer reads back as the full bytes.
  EXPECT_EQ(cp949_to_text("\xC8\xAB\xB1\xE6", "UTF-8", 2), "홍...");
  EXPECT_EQ(cp949_to_text("\xC8\xAB", "ISO-8859-1"), "\\xC8\\xAB") << "a terminal without Hangul gets escapes";
}

TEST(Cp949Text, ReadsTypedTextAndExactBytes) {
  const struct {
    const char* name;
    std::string typed;
    std::string charset;
    // nullopt means refused: the input is malformed in its charset, or holds a character that code
    // page 949 lacks.
    std::optional<std::string> bytes;
  } cases[] = {
      {"utf8_hangul", "이영희", "UTF-8", std::string("\xC0\xCC\xBF\xB5\xC8\xF1")},
      {"euc_kr_terminal", "\xC0\xCC\xBF\xB5\xC8\xF1", "EUC-KR", std::string("\xC0\xCC\xBF\xB5\xC8\xF1")},
      {"escapes", "\\xB0\\xA1user", "UTF-8", std::string("\xB0\xA1user")},
      {"lower_case_escapes", "\\xb0\\xa1", "UTF-8", std::string("\xB0\xA1")},
      {"escape_then_text",
       "\\x8C"
       "c홍",
       "UTF-8", std::string("\x8C\x63\xC8\xAB")},
      {"not_an_escape", "a\\xZZ", "UTF-8", std::string("a\\xZZ")},
      {"invalid_utf8", "\xC8\xAB", "UTF-8", std::nullopt},
      {"no_cp949_form", "😀", "UTF-8", std::nullopt},
      {"ascii", "hong", "UTF-8", std::string("hong")},
  };
  for (const auto& c : cases) EXPECT_EQ(cp949_from_text(c.typed, c.charset), c.bytes) << c.name;
}

}  // namespace
}  // namespace tav::common
