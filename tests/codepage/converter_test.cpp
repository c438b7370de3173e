// SPDX-License-Identifier: Apache-2.0
// converter_test.cpp - the tree's code page converter: what converts, what
// fails a strict conversion, and how much a replacing one skips.
#include "codepage/converter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodepageConverter, StrictConversionTakesAllOrFails) {
    const struct {
        const char *name;
        const char *to;
        const char *from;
        std::string in;
        bool ok;
        std::string out;  // when ok
    } cases[] = {
        {"empty", "UTF-8", "CP949", "", true, ""},
        {"ascii", "UTF-8", "CP949", "hong", true, "hong"},
        {"hangul", "UTF-8", "CP949", "\xC8\xAB\xB1\xE6\xB5\xBF", true, "홍길동"},
        {"second_byte_ascii", "UTF-8", "CP949", "\x8C\x63", true, "똠"},
        {"not_a_lead_byte", "UTF-8", "CP949", "a\xFF", false, ""},
        {"bad_second_byte", "UTF-8", "CP949", "\xB0\x20", false, ""},
        {"cut_after_lead", "UTF-8", "CP949", "a\xB0", false, ""},
        {"utf8_to_cp949", "CP949", "UTF-8", "가나", true, "\xB0\xA1\xB3\xAA"},
        {"no_cp949_form", "CP949", "UTF-8", "a\xF0\x9F\x98\x80", false, ""},
        {"not_utf8", "CP949", "UTF-8", "\xC0\xAF", false, ""},
    };
    for (const auto &c : cases) {
        codepage::Converter converter(c.to, c.from);
        ASSERT_TRUE(converter.ok()) << c.name;
        std::string out;
        EXPECT_EQ(converter.Convert(c.in, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.name;
        }
        // The descriptor starts over: a failure leaves nothing behind.
        std::string again;
        EXPECT_TRUE(converter.Convert("ok", &again)) << c.name;
        EXPECT_EQ(again, "ok") << c.name;
    }
}

TEST(CodepageConverter, ReplacingConversionSkipsAByteOrAWholeSequence) {
    const struct {
        const char *name;
        const char *to;
        const char *from;
        codepage::Skip skip;
        std::string in;
        std::string out;
    } cases[] = {
        {"valid", "UTF-8", "CP949", codepage::Skip::kByte, "\xB0\xA1", "가"},
        {"bad_lead", "UTF-8", "CP949", codepage::Skip::kByte,
         "a\xFF"
         "b",
         "a?b"},
        {"bad_second_byte_read_alone", "UTF-8", "CP949", codepage::Skip::kByte, "\xB0\x20", "? "},
        {"cut_lead", "UTF-8", "CP949", codepage::Skip::kByte, "a\xB0", "a?"},
        {"emoji_bytewise", "CP949", "UTF-8", codepage::Skip::kByte, "a\xF0\x9F\x98\x80", "a????"},
        {"emoji_whole", "CP949", "UTF-8", codepage::Skip::kUtf8Sequence,
         "a\xF0\x9F\x98\x80"
         "b",
         "a?b"},
        {"stray_byte_whole", "CP949", "UTF-8", codepage::Skip::kUtf8Sequence,
         "a\xFF"
         "b",
         "a?b"},
        {"cut_sequence_whole", "CP949", "UTF-8", codepage::Skip::kUtf8Sequence, "a\xEA\xB0", "a?"},
        {"cut_sequence_bytewise", "CP949", "UTF-8", codepage::Skip::kByte, "a\xEA\xB0", "a??"},
    };
    for (const auto &c : cases) {
        codepage::Converter converter(c.to, c.from);
        std::string out;
        EXPECT_TRUE(converter.ConvertReplacing(c.in, &out, "?", c.skip)) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(CodepageConverter, AnUnknownCharacterSetConvertsNothing) {
    codepage::Converter converter("CP949", "NO-SUCH-CHARSET");
    EXPECT_FALSE(converter.ok());
    std::string out;
    EXPECT_FALSE(converter.Convert("a", &out));
    EXPECT_FALSE(converter.ConvertReplacing("a", &out, "?", codepage::Skip::kByte));
    EXPECT_EQ(out, "");
}

TEST(CodepageConverter, AStatefulTargetEndsInItsInitialState) {
    // ISO-2022-KR shifts out for Hangul; the text must shift back in.
    codepage::Converter converter("ISO-2022-KR", "UTF-8");
    ASSERT_TRUE(converter.ok());
    for (bool strict : {true, false}) {
        std::string out;
        if (strict) ASSERT_TRUE(converter.Convert("가", &out));
        else ASSERT_TRUE(converter.ConvertReplacing("가", &out, "?", codepage::Skip::kByte));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\x0F') << (strict ? "strict" : "replacing");  // SI
    }
}

TEST(CodepageConverter, TheConvenienceConversions) {
    std::string utf8 = "kept";
    EXPECT_TRUE(codepage::Cp949ToUtf8("\xC8\xAB", &utf8));
    EXPECT_EQ(utf8, "홍");
    utf8 = "kept";
    EXPECT_FALSE(codepage::Cp949ToUtf8("\xC8", &utf8));
    EXPECT_EQ(utf8, "kept") << "a failure leaves the output alone";
    EXPECT_EQ(codepage::Utf8ToCp949Replacing("CN=홍\xF0\x9F\x98\x80"), "CN=\xC8\xAB?");
}

}  // namespace
