// SPDX-License-Identifier: Apache-2.0
// Outcomes: the table's messages, the publication rule, and how toolkit
// failures are copied.
#include <gtest/gtest.h>

#include <string.h>

#include "core/client_state.h"
#include "core/outcome.h"
#include "expected_messages.h"
#include "library_fixture.h"

namespace tavtest {
namespace {

using OutcomeTest = LibraryTest;

TEST_F(OutcomeTest, EveryMessageIsTheCodePage949FormOfItsText) {
    // The loop below walks only the expected list, so equal sizes are what make a table entry
    // without an expected text fail here.
    ASSERT_EQ(tav::kOutcomeTableSize,
              static_cast<int>(sizeof kExpectedMessages / sizeof kExpectedMessages[0]));
    for (const ExpectedMessage &e : kExpectedMessages) {
        SCOPED_TRACE(e.code);
        const char *cp949 = tav::OutcomeMessage(e.code);
        ASSERT_NE(cp949, nullptr);
        // Starts false for each entry, so a true left by an earlier conversion can't pass for this
        // one.
        bool ok = false;
        EXPECT_EQ(Cp949ToUtf8(cp949, &ok), e.utf8);
        EXPECT_TRUE(ok);
    }
    bool ok = false;
    EXPECT_EQ(Cp949ToUtf8(tav::kSuccessText, &ok), kExpectedSuccessText);
    EXPECT_TRUE(ok);
    // 2501 is a toolkit code outside the library's own table, so the lookup gives null rather than
    // a text.
    EXPECT_EQ(tav::OutcomeMessage(2501), nullptr);
}

TEST_F(OutcomeTest, NothingIsPublishedAtLoadAndDelCertChangesNothing) {
    EXPECT_EQ(TAV_GetErrorCode(), 0);
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
    EXPECT_EQ(TAV_DelCert(), 0);
    EXPECT_EQ(TAV_GetErrorCode(), 0);
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);

    // With 1103 already published, a call that reset the outcome to 0 and null would show; the
    // checks above could not tell that from no change.
    tav::SetOutcome(tav::ERR_FETCH);
    EXPECT_EQ(TAV_DelCert(), 0);
    EXPECT_EQ(Code(), 1103);
    EXPECT_EQ(Message(), Own(1103));
}

TEST_F(OutcomeTest, SetOutcomeCopiesTheTextUninterpreted) {
    // Used as a printf format, this text would change or read arguments that don't exist.
    tav::SetOutcome(1106, "100% %s %n done");
    EXPECT_EQ(Code(), 1106);
    EXPECT_EQ(Message(), "100% %s %n done");
}

TEST_F(OutcomeTest, PublishedMessageShowsWhatLastMessageHoldsNow) {
    tav::SetOutcome(tav::ERR_CONNECT);
    ASSERT_NE(TAV_GetErrorMsg(), nullptr);
    // A write of lastMessage without SetOutcome (local removal's success
    // text) is what the host reads next.
    tav::State().lastMessage = tav::kSuccessText;
    EXPECT_STREQ(TAV_GetErrorMsg(), tav::kSuccessText);
    // Only the text was replaced, so the code of the earlier failure, 1001, stays beside the
    // success text.
    EXPECT_EQ(Code(), 1001);
}

TEST_F(OutcomeTest, ToolkitFailureIsCopiedByteForByte) {
    // The 2501 case must come out as the same four bytes, with no conversion to UTF-8, and a null
    // message as an empty string.
    struct Case {
        const char *name;
        int code;
        const char *message;
        std::string expected;
    } cases[] = {
        {"plain", 17, "bad key", "bad key"},
        {"percent signs", -3, "%s%n%x 100%", "%s%n%x 100%"},
        {"code page 949", 2501, "\xC0\xCE\xC1\xF5", "\xC0\xCE\xC1\xF5"},
        {"no message at all", 9, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Toolkit::Reset();
        skscript_set_error(c.code, c.message);
        tav::ReportToolkitError();
        EXPECT_EQ(Code(), c.code);
        // Must come before the next line, because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(TAV_GetErrorMsg(), nullptr);
        EXPECT_EQ(std::string(TAV_GetErrorMsg()), c.expected);
    }
}

TEST_F(OutcomeTest, MessageIsCopiedBeforeTheCodeIsAsked) {
    // This toolkit reuses its message buffer when asked for the code.
    skscript_set_quirks(SK_QUIRK_CODE_CLOBBERS_MESSAGE);
    skscript_set_error(17, "wrong password");
    tav::ReportToolkitError();
    EXPECT_EQ(Message(), "wrong password");
    EXPECT_EQ(Code(), 17);
    // Checks the order of the calls directly, so a swap is caught even apart from the clobbered
    // text.
    EXPECT_EQ(Toolkit::Sequence(),
              (std::vector<std::string>{"GetLastErrorMsg", "GetLastErrorCode"}));
}

TEST_F(OutcomeTest, CodeFirstVariantAsksForTheCodeFirst) {
    // The clobbering quirk is not set here: with it, asking for the code first would lose
    // "refused" before it was copied.
    skscript_set_error(2501, "refused");
    EXPECT_EQ(tav::ReportToolkitErrorCodeFirst(), 2501);
    EXPECT_EQ(Code(), 2501);
    EXPECT_EQ(Message(), "refused");
    EXPECT_EQ(Toolkit::Sequence(),
              (std::vector<std::string>{"GetLastErrorCode", "GetLastErrorMsg"}));
}

}  // namespace
}  // namespace tavtest
