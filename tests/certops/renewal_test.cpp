// SPDX-License-Identifier: Apache-2.0
// The renewal check: reading validTo, the thresholds, all seven results,
// and the toolkit's expiry check switched back on at every return (the
// calendar arithmetic it stands on: calendar_test.cpp).
#include <gtest/gtest.h>

#include "certops/renewal.h"
#include "store_fixture.h"

namespace tavtest {
namespace {

using tav::DateTime;

// memcpy adds no terminating zero; the text ends because info{} has zeroed the rest of the record.
// The min() bounds the copy, so a longer text would be cut.
CertInfo InfoWith(const std::string &validTo) {
    CertInfo info{};
    memcpy(info.validTo, validTo.data(), std::min(validTo.size(), sizeof info - 627));
    return info;
}

// Groups are cut out by position, with no check of separators or ranges. In "20260715123045XXXXX"
// the month is read at offset 5 as "71", the day at offset 8 as "12" and the hour at offset 11 as
// "04"; minute and second fall on X and become 0. Rejecting impossible values such as month 71 is
// left to a later step of the renewal check.
TEST(ValidToTest, GroupsAreReadAtFixedPositions) {
    struct Case {
        std::string text;
        DateTime expected;
    } cases[] = {
        {"2026-07-15 12:30:45", {2026, 7, 15, 12, 30, 45}},
        {"2026x07y15z12:30!45", {2026, 7, 15, 12, 30, 45}},  // separators not looked at
        {"20260715123045XXXXX", {2026, 71, 12, 4, 0, 0}},    // groups at their positions
        {"2026-07-15", {2026, 7, 15, 0, 0, 0}},              // groups beyond the end: 0
        {"2026-07-1", {2026, 7, 1, 0, 0, 0}},                // a group cut short
        {" 26- 7- 5  1: 2: 3", {26, 7, 5, 1, 2, 3}},         // leading white space
        {"+026-+7--5 -1:+2:-3", {26, 7, -5, -1, 2, -3}},     // optional sign
        {"abcd-ef-gh ij:kl:mn", {0, 0, 0, 0, 0, 0}},         // no digits: 0
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DateTime t = tav::ReadValidTo(InfoWith(c.text));
        EXPECT_EQ(t.year, c.expected.year);
        EXPECT_EQ(t.month, c.expected.month);
        EXPECT_EQ(t.day, c.expected.day);
        EXPECT_EQ(t.hour, c.expected.hour);
        EXPECT_EQ(t.minute, c.expected.minute);
        EXPECT_EQ(t.second, c.expected.second);
    }
}

TEST(ValidToTest, ReadsOnlyInsideTheRecordWithoutATerminatingZero) {
    CertInfo info;
    // A reader that ran on until a non-digit would go far beyond four digits here. The values 7777
    // and 77 show that it stops at the width of the group.
    memset(&info, '7', sizeof info);  // no zero anywhere
    DateTime t = tav::ReadValidTo(info);
    EXPECT_EQ(t.year, 7777);
    EXPECT_EQ(t.second, 77);
}

class RenewalTest : public StoreTest {
  protected:
    RenewalTest() {
        // The clock is fixed at noon, and ExpiresIn has the same date and the 12 hours written
        // into it. Changing one without the other shifts the thresholds.
        fake.now = {2026, 6, 15, 12, 0, 0};
        // The folder must hold a key and a certificate because the upload after a renewal reads
        // them; they turn up again in the body "WU$F$KEY$CERT".
        PutFolder(store.SharedFolder("F"), "KEY", "CERT");
    }
    // The toolkit's certificate expires at now plus this many seconds.
    void ExpiresIn(long long seconds) {
        long long t = 12 * 3600 + seconds;  // from 2026-06-15 00:00:00
        // Integer division truncates toward zero, so negative times need rounding down by hand.
        // For t = -1 this gives -(86400 / 86400) = -1 day, and the rest becomes 86399 seconds,
        // that is 23:59:59 on 14 June.
        long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
        long long rest = t - days * 86400;
        // 2026-06-15 plus days, by the calendar.
        int y = 2026, m = 6, d = 15;
        // February has a fixed 28 days. That holds for the offsets used in these tests, from 365
        // days back to 100 days ahead, which is 2025-06-15 to 2026-09-23; a longer reach could
        // cross a leap day.
        static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (; days > 0; --days) {
            if (++d > len[m - 1]) {
                d = 1;
                if (++m > 12) m = 1, ++y;
            }
        }
        for (; days < 0; ++days) {
            // Going back, the month has to change before the day is set, because the new day is
            // the length of the month just entered.
            if (--d < 1) {
                if (--m < 1) m = 12, --y;
                d = len[m - 1];
            }
        }
        char text[64];
        // The layout must match the fixed positions ReadValidTo uses, hence the zero padding. Ten
        // days ahead gives "2026-06-25 12:00:00".
        snprintf(text, sizeof text, "%04d-%02d-%02d %02lld:%02lld:%02lld", y, m, d, rest / 3600,
                 rest / 60 % 60, rest % 60);
        Toolkit::Output(SK_CERT_EXTRACT, text);
    }
    // Fractions of a day are allowed, so 30.5 becomes 2635200 seconds; a part of a second is cut
    // off.
    static long long Days(double d) { return static_cast<long long>(d * 86400); }

    // Every call of sk_if_SetExipreCheckSkip, in order.
    static std::vector<long long> SkipCalls() {
        std::vector<long long> out;
        // Argument 1 means skip, so the expiry check is off; 0 switches the check on again.
        for (const auto &c : Toolkit::CallsOf(SK_EXPIRE_SKIP)) out.push_back(c.args[0]);
        return out;
    }
    // The expiry check is off exactly from before the select to after the
    // last toolkit call, and switched on last.
    static void ExpectCheckOnAgainLast() {
        auto seq = Toolkit::Sequence();
        // The size is checked first because front() and back() on an empty vector are undefined.
        // ASSERT_GE returns from this helper only, not from the calling test, and needs a void
        // function.
        ASSERT_GE(seq.size(), 2u);
        EXPECT_EQ(seq.front(), "SetExpireCheckSkip");
        EXPECT_EQ(seq.back(), "SetExpireCheckSkip");
        EXPECT_EQ(SkipCalls(), (std::vector<long long>{1, 0}));
    }
};

// The distance is rounded to whole days and compared with 30 on both sides of now. More than 30
// days left gives 0, more than 30 days past gives 3, and what lies between is renewed with result
// 1. Halves round away from zero: 30.5 counts as 31 and is not renewed, where rounding to even
// would give 30 and renew it.
TEST_F(RenewalTest, Thresholds) {
    struct Case {
        const char *name;
        long long seconds;
        int result;
        int code;  // 0: nothing recorded
    } cases[] = {
        {"40 days left", Days(40), 0, 1114},
        {"30.5 days left round to 31", Days(30.5), 0, 1114},
        {"30.49 days left round to 30", Days(30.49), 1, 0},
        {"exactly now", 0, 1, 0},
        {"expired 10 days ago", -Days(10), 1, 0},
        {"expired 30.49 days ago", -Days(30.49), 1, 0},
        {"expired 30.5 days ago", -Days(30.5), 3, 1113},
        {"expired a year ago", -Days(365), 3, 1113},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        ExpiresIn(c.seconds);
        fake.QueueReply("OK");
        EXPECT_EQ(TAV_IsCertNew("U", "F", "pw"), c.result);
        // Results 0 and 3 renew nothing, yet they record a code and a message just as failures do;
        // a successful renewal records nothing.
        if (c.code) {
            EXPECT_EQ(Code(), c.code);
            EXPECT_EQ(Message(), Own(c.code));
            EXPECT_TRUE(Toolkit::CallsOf(SK_CERT_NEW).empty());
        } else {
            EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
            EXPECT_EQ(Toolkit::CallsOf(SK_CERT_NEW).size(), 1u);
        }
        ExpectCheckOnAgainLast();
    }
}

TEST_F(RenewalTest, RenewsThenUploadsTheKeptRecord) {
    ExpiresIn(Days(10));
    // This is what the select puts into certData. The test follows these bytes to the parser and
    // finds them in the record again after the upload.
    Toolkit::Output(SK_SET_SELECT, "DERBYTES");
    fake.QueueReply("OK");
    // The two arguments together carry the six white-space bytes that are trimmed.
    // TAV_VerifyPassword, in contrast, hands its texts on untrimmed.
    EXPECT_EQ(TAV_IsCertNew("U", " F\t", "\npw\r\v\f"), 1);
    EXPECT_EQ(Toolkit::Sequence(),
              (std::vector<std::string>{"SetExpireCheckSkip", "CertSetSelectExt", "CertExtract",
                                        "CertNew", "BIN2PEM", "BIN2PEM", "SetExpireCheckSkip"}));
    auto select = Toolkit::CallsOf(SK_SET_SELECT)[0];
    EXPECT_EQ(select.args[0], SELECT_RENEW);
    EXPECT_EQ(select.args[1], SELECT_OPTIONS);
    EXPECT_STREQ(select.select.folderName, "F");
    EXPECT_STREQ(select.select.password, "pw");
    // The certificate handed to the parser is what the select put there.
    auto extract = Toolkit::CallsOf(SK_CERT_EXTRACT)[0];
    EXPECT_EQ(extract.bytes, "DERBYTES");
    // The upload kept the record: certData is still there.
    EXPECT_EQ(memcmp(tav::State().certSelect.certData, "DERBYTES", 8), 0);
    auto sends = fake.CallsOf(Op::SocketSend);
    EXPECT_EQ(std::string(sends.back().bytes.begin(), sends.back().bytes.end()), "WU$F$KEY$CERT");
    EXPECT_EQ(SkipCalls(), (std::vector<long long>{1, 0}));
    // "now" is read before anything is handed to the toolkit.
    EXPECT_EQ(fake.Calls().front().op, Op::LocalNow);
}

// Code 2501 gives result 5 when the select or the renewal reports it, but not when the parser
// does, which stays at 6. Other codes give 6 before the renewal step and 2 from it.
TEST_F(RenewalTest, ToolkitFailures) {
    struct Case {
        const char *name;
        int failing;
        int code;
        int result;
        bool codeFirst;
    } cases[] = {
        {"select fails with 2501", SK_SET_SELECT, 2501, 5, true},
        {"select fails otherwise", SK_SET_SELECT, 77, 6, true},
        {"parse fails, even with 2501", SK_CERT_EXTRACT, 2501, 6, false},
        {"parse fails", SK_CERT_EXTRACT, 12, 6, false},
        {"renewal fails with 2501", SK_CERT_NEW, 2501, 5, true},
        {"renewal fails otherwise", SK_CERT_NEW, 90, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        // A toolkit that forgets its last error on any further call: the
        // outcome must be read before the check is switched on again.
        skscript_set_quirks(SK_QUIRK_CALLS_RESET_ERROR);
        ExpiresIn(Days(1));
        Toolkit::FailNext(c.failing, c.code, "toolkit message");
        EXPECT_EQ(TAV_IsCertNew("U", "F", "pw"), c.result);
        EXPECT_EQ(Code(), c.code);
        EXPECT_EQ(Message(), "toolkit message");
        auto seq = Toolkit::Sequence();
        ASSERT_GE(seq.size(), 3u);
        // The last three calls must be the two error reads and then the switch back. The size
        // check above keeps end() - 3 inside the vector.
        std::vector<std::string> tail(seq.end() - 3, seq.end());
        // The select and the renewal have their code read before the message, the parser the other
        // way round; the table pins both orders.
        if (c.codeFirst) {
            EXPECT_EQ(tail, (std::vector<std::string>{"GetLastErrorCode", "GetLastErrorMsg",
                                                      "SetExpireCheckSkip"}));
        } else {
            EXPECT_EQ(tail, (std::vector<std::string>{"GetLastErrorMsg", "GetLastErrorCode",
                                                      "SetExpireCheckSkip"}));
        }
        EXPECT_EQ(SkipCalls(), (std::vector<long long>{1, 0}));
        EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);
    }
}

TEST_F(RenewalTest, UploadFailureAfterRenewalIsARegisterError) {
    // The reply is compared with regard to case: "ok" is refused just like "NO".
    for (const char *reply : {"NO", "ok"}) {
        SCOPED_TRACE(reply);
        NextCase();
        Connected();
        ExpiresIn(Days(3));
        fake.QueueReply(reply);
        // Result 4 is reported after the toolkit has already renewed the certificate, so what
        // failed is the registration and not the renewal.
        EXPECT_EQ(TAV_IsCertNew("U", "F", "pw"), 4);
        EXPECT_EQ(Code(), 1102);
        EXPECT_EQ(Message(), Own(1102));
        EXPECT_EQ(SkipCalls(), (std::vector<long long>{1, 0}));
    }
    // A selected folder whose name the upload cannot use is no exception.
    tav::ResetStateForTesting();
    Connected();
    Toolkit::Reset();
    ExpiresIn(Days(3));
    EXPECT_EQ(TAV_IsCertNew("U", "E:\\removable\\F", "pw"), 4);
    EXPECT_EQ(Code(), 1102);
    // The path reached the select unchanged and was accepted there, which places the failure in
    // the upload.
    EXPECT_STREQ(Toolkit::CallsOf(SK_SET_SELECT)[0].select.folderName, "E:\\removable\\F");
}

TEST_F(RenewalTest, ValidToThatIsNoDateTimeRenewsNothing) {
    // The texts break one limit after another: month 13, 30 February, hour 24, minute 60.
    // "garbage" reads as zeros, because a group without digits becomes 0, and month 0 is no date
    // either.
    const char *texts[] = {"",
                           "2026-13-01 00:00:00",
                           "2026-02-30 00:00:00",
                           "2026-06-15 24:00:00",
                           "2026-06-15 12:60:00",
                           "garbage"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        NextCase();
        Connected();
        Toolkit::Output(SK_CERT_EXTRACT, text);
        EXPECT_EQ(TAV_IsCertNew("U", "F", "pw"), 6);
        EXPECT_EQ(Code(), 1106);
        // An unusable date must end before CertNew, since the distance to the expiry cannot be
        // computed from it.
        EXPECT_TRUE(Toolkit::CallsOf(SK_CERT_NEW).empty());
        EXPECT_EQ(SkipCalls(), (std::vector<long long>{1, 0}));
    }
}

TEST_F(RenewalTest, OverlongTrimmedTextsAreRefusedUntouched) {
    strcpy(tav::State().certSelect.folderName, "before");
    // With its blanks this text has 37 bytes, and 33 remain after trimming, so it is still one too
    // long.
    std::string longPassword = "  " + std::string(33, 'p') + "  ";
    EXPECT_EQ(TAV_IsCertNew("U", "F", longPassword.c_str()), 6);
    EXPECT_EQ(Code(), 1106);
    EXPECT_TRUE(Toolkit::Calls().empty());
    EXPECT_STREQ(tav::State().certSelect.folderName, "before");
    // Trimmed to 32 bytes it fits.
    Toolkit::Reset();
    ExpiresIn(Days(100));
    // 35 bytes before trimming and 32 after it. It is accepted, so the limit applies to the
    // trimmed text.
    std::string fits = "  " + std::string(32, 'p') + "\t";
    EXPECT_EQ(TAV_IsCertNew("U", "F", fits.c_str()), 0);
    // When nothing is renewed, the record keeps the trimmed password after the call has returned.
    EXPECT_EQ(std::string(tav::State().certSelect.password), std::string(32, 'p'));
}

TEST_F(RenewalTest, InformationalOutcomesCountAsPublished) {
    ExpiresIn(Days(100));
    EXPECT_EQ(TAV_IsCertNew("U", "F", "pw"), 0);
    EXPECT_EQ(Code(), 1114);
    // A following removal's success text becomes visible.
    ASSERT_NE(TAV_LocalDelCert(nullptr, "F"), nullptr);
    EXPECT_EQ(Message(), tav::kSuccessText);
    // The removal replaced the message but not the code, so the two no longer describe the same
    // call.
    EXPECT_EQ(Code(), 1114);
}

TEST_F(RenewalTest, OnlyTheSixAsciiWhiteSpaceBytesAreTrimmed) {
    // 0x85 and 0xA0 are white space in some single-byte locales, and bytes
    // of code page 949 texts here.
    ExpiresIn(Days(100));
    // The outer blanks go and the bytes 0x85 and 0xA0 stay. A hex escape takes in all hex digits
    // that follow it, so "\xA0pw" works because p is not one; a letter from a to f there would
    // become part of the escape.
    EXPECT_EQ(TAV_IsCertNew("U", " \x85\xC8\xAB\xA0 ", "\xA0pw\x85"), 0);
    auto select = Toolkit::CallsOf(SK_SET_SELECT)[0].select;
    EXPECT_STREQ(select.folderName, "\x85\xC8\xAB\xA0");
    EXPECT_STREQ(select.password, "\xA0pw\x85");
}

TEST_F(RenewalTest, ACertificateLengthBeyondItsFieldIsNeverParsed) {
    // Ten days left would normally lead to a renewal, so the result 6 below comes from the length
    // and not from the date.
    ExpiresIn(Days(10));
    // The toolkit claims more bytes than certData holds.
    Toolkit::Output(SK_SET_SELECT, std::string(3000, 'd'));
    EXPECT_EQ(TAV_IsCertNew("U", "F", "pw"), 6);
    EXPECT_EQ(Code(), 1106);
    EXPECT_TRUE(Toolkit::CallsOf(SK_CERT_EXTRACT).empty());
    EXPECT_EQ(SkipCalls(), (std::vector<long long>{1, 0}));
}

TEST_F(RenewalTest, NullArgumentsAreEmptyTexts) {
    // With 100 days left the call ends at result 0, so the test needs no reply from the server.
    ExpiresIn(Days(100));
    EXPECT_EQ(TAV_IsCertNew(nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(Toolkit::CallsOf(SK_SET_SELECT)[0].select.folderName, "");
}

}  // namespace
}  // namespace tavtest
