// SPDX-License-Identifier: Apache-2.0
// docs/outcomes.md against the library's own table: every code of the
// table is documented, with its text in UTF-8 and the code page 949 bytes
// the library hands out, and the document names no code the library does
// not have.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "expected_messages.h"

namespace tavtest {
namespace {

struct DocumentedText {
    std::string utf8;
    std::string hex;
};

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> Cells(const std::string &line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

bool IsHexBytes(const std::string &s) {
    if (s.empty() || (s.size() + 1) % 3 != 0) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool hexDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (i % 3 == 2 ? c != ' ' : !hexDigit) return false;
    }
    return true;
}

std::string HexOf(const char *bytes) {
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes); *p; ++p) {
        char two[4];
        snprintf(two, sizeof two, "%02X", *p);
        if (!out.empty()) out += ' ';
        out += two;
    }
    return out;
}

// The rows of the document's text tables, by code ("-" for the success
// text): those whose fifth cell is a run of hex bytes.
std::map<std::string, DocumentedText> DocumentedTexts() {
    std::ifstream in(TAV_SOURCE_DIR "/docs/outcomes.md");
    EXPECT_TRUE(in) << "cannot read docs/outcomes.md";
    std::map<std::string, DocumentedText> out;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells = Cells(line);
        if (cells.size() != 5) continue;
        std::string hex = cells[4];
        if (hex.size() < 2 || hex.front() != '`' || hex.back() != '`') continue;
        hex = hex.substr(1, hex.size() - 2);
        if (!IsHexBytes(hex)) continue;
        std::string code = cells[0] == "\u2014" ? "-" : cells[0];
        EXPECT_EQ(out.count(code), 0u) << "documented twice: " << code;
        out[code] = {cells[3], hex};
    }
    return out;
}

TEST(OutcomeDocTest, EveryCodeOfTheTableIsDocumentedWithItsBytes) {
    std::map<std::string, DocumentedText> documented = DocumentedTexts();
    ASSERT_FALSE(documented.empty());
    for (int i = 0; i < tav::kOutcomeTableSize; ++i) {
        const tav::OutcomeEntry &e = tav::kOutcomeTable[i];
        SCOPED_TRACE(e.code);
        auto it = documented.find(std::to_string(e.code));
        ASSERT_NE(it, documented.end()) << "not in docs/outcomes.md";
        EXPECT_EQ(it->second.hex, HexOf(e.message));
        bool ok = false;
        EXPECT_EQ(it->second.utf8, Cp949ToUtf8(e.message, &ok));
        EXPECT_TRUE(ok);
        documented.erase(it);
    }
    auto success = documented.find("-");
    ASSERT_NE(success, documented.end()) << "the success text is not documented";
    EXPECT_EQ(success->second.hex, HexOf(tav::kSuccessText));
    EXPECT_EQ(success->second.utf8, kExpectedSuccessText);
    documented.erase(success);
    for (const auto &[code, text] : documented)
        ADD_FAILURE() << "no such code in the library: " << code;
}

// The published macros and the internal names are one set of numbers.
TEST(OutcomeDocTest, PublishedCodesAreTheTablesCodes) {
    const int published[] = {
        TAV_ERR_CONNECT,  TAV_ERR_SOCKET_STARTUP, TAV_ERR_SOCKET_CREATE, TAV_ERR_SEND,
        TAV_ERR_REGISTER, TAV_ERR_FETCH,          TAV_ERR_WRITE_KEY,     TAV_ERR_WRITE_CERT,
        TAV_ERR_INPUT,    TAV_ERR_READ_FILES,     TAV_ERR_HANDSHAKE,     TAV_INFO_EXPIRED,
        TAV_INFO_VALID,
    };
    ASSERT_EQ(static_cast<int>(sizeof published / sizeof published[0]), tav::kOutcomeTableSize);
    for (int i = 0; i < tav::kOutcomeTableSize; ++i)
        EXPECT_EQ(tav::kOutcomeTable[i].code, published[i]);
    EXPECT_EQ(TAV_TOOLKIT_CODE_2501, 2501);
}

}  // namespace
}  // namespace tavtest
