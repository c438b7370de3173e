// SPDX-License-Identifier: Apache-2.0
// tav's English texts are the "Meaning" column of docs/outcomes.md, code for
// code, so that the two never tell a reader different things.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "english.h"

namespace {

TEST(TavEnglish, EachCodeSaysWhatTheOutcomesDocumentSays) {
    std::ifstream doc(std::string(TAV_SOURCE_DIR) + "/docs/outcomes.md");
    ASSERT_TRUE(doc) << "docs/outcomes.md";
    const std::regex row(R"(^\| (\d{4}) \| `TAV_[A-Z_]+` \| (.*?) \| )");
    int rows = 0;
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        ++rows;
        const int code = std::stoi(m[1].str());
        const char *english = tavtool::EnglishMessage(code);
        ASSERT_NE(english, nullptr) << code;
        EXPECT_EQ(english, m[2].str()) << code;
    }
    EXPECT_GT(rows, 0) << "no code rows found in docs/outcomes.md";
    EXPECT_EQ(tavtool::EnglishMessage(2501), nullptr)
        << "a toolkit code has no text of the library's";
}

}  // namespace
