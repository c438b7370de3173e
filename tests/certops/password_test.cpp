// SPDX-License-Identifier: Apache-2.0
// Password verification and change: the CertSelect handed to the toolkit,
// the order of the steps, and the composite's codes over its workers'.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace tavtest {
namespace {

class PasswordTest : public StoreTest {};

// The result is a pointer into the state's own certSelect record, not a separate buffer, so the
// caller has nothing to free. The test ties together that address, the text scripted for the
// verification, and the rule that the select comes before it.
TEST_F(PasswordTest, VerifySelectsThenVerifiesAndReturnsTheResultArea) {
    Toolkit::Output(SK_VERIFY, "CN=kim");
    const char *result = TAV_VerifyPassword("F", "pw");
    ASSERT_NE(result, nullptr);
    // EXPECT_EQ on two char pointers compares addresses; the text is compared by the EXPECT_STREQ
    // that follows.
    EXPECT_EQ(result, tav::State().certSelect.resultArea);
    EXPECT_STREQ(result, "CN=kim");
    EXPECT_EQ(Toolkit::Sequence(),
              (std::vector<std::string>{"CertSetSelectExt", "VerifyPassword"}));
    auto select = Toolkit::CallsOf(SK_SET_SELECT)[0];
    EXPECT_EQ(select.args[0], SELECT_VERIFY);
    EXPECT_EQ(select.args[1], SELECT_OPTIONS);
    // selectPointer is the address handed over, while select.select is a copy of the record taken
    // at the call. The change test below relies on this: it still finds the old password in the
    // copy after the record itself has been cleared.
    EXPECT_EQ(select.selectPointer, &tav::State().certSelect);
    EXPECT_STREQ(select.select.folderName, "F");
    EXPECT_STREQ(select.select.password, "pw");
    EXPECT_EQ(select.select.changeMode, 0);
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);

    // A second verification returns the same address.
    EXPECT_EQ(TAV_VerifyPassword("F", "pw"), result);
}

TEST_F(PasswordTest, VerifyClearsTheRecordAndPassesTextsUntrimmed) {
    // Junk in the whole record makes a byte that is not cleared show up in the memcmp below. Only
    // the first case meets the junk; the later ones run over what the case before them left, so
    // the null case would reveal a leftover " F\t".
    memset(&tav::State().certSelect, 0x77, sizeof(CertSelect));
    struct Case {
        const char *folder, *password;
        std::string folderSeen, passwordSeen;
    } cases[] = {
        {" F\t", " pw ", " F\t", " pw "},
        {nullptr, nullptr, "", ""},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folderSeen);
        Toolkit::Reset();
        ASSERT_NE(TAV_VerifyPassword(c.folder, c.password), nullptr);
        const CertSelect seen = Toolkit::CallsOf(SK_SET_SELECT)[0].select;
        EXPECT_EQ(std::string(seen.folderName), c.folderSeen);
        EXPECT_EQ(std::string(seen.password), c.passwordSeen);
        // Comparing the whole record, not just the two texts, also covers the bytes behind the
        // terminating zeros and the fields a verification leaves at zero, such as newPassword and
        // changeMode.
        CertSelect expected{};
        strcpy(expected.folderName, c.folderSeen.c_str());
        strcpy(expected.password, c.passwordSeen.c_str());
        EXPECT_EQ(memcmp(&seen, &expected, sizeof seen), 0);
    }
}

// A failed select must end the call before VerifyPassword is tried. In both cases the message is
// fetched before the code, and the toolkit's own code and text reach the caller unchanged.
TEST_F(PasswordTest, VerifyFailures) {
    struct Case {
        const char *name;
        int failing;
        std::vector<std::string> calls;
    } cases[] = {
        {"select fails",
         SK_SET_SELECT,
         {"CertSetSelectExt", "GetLastErrorMsg", "GetLastErrorCode"}},
        {"wrong password",
         SK_VERIFY,
         {"CertSetSelectExt", "VerifyPassword", "GetLastErrorMsg", "GetLastErrorCode"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the recorded calls of the previous case would still be in Sequence()
        // and the exact comparison would fail.
        Toolkit::Reset();
        Toolkit::FailNext(c.failing, 4711, "nope");
        EXPECT_EQ(TAV_VerifyPassword("F", "pw"), nullptr);
        EXPECT_EQ(Code(), 4711);
        EXPECT_EQ(Message(), "nope");
        EXPECT_EQ(Toolkit::Sequence(), c.calls);
    }
}

// The length check comes before the record is cleared or filled. The password limit is pinned from
// both sides, 33 bytes refused and 32 accepted; the folder is tried at 2565 bytes only.
TEST_F(PasswordTest, OverlongTextsAreRefusedBeforeTheToolkitSeesThem) {
    struct Case {
        const char *name;
        std::string folder, password;
    } cases[] = {
        {"password of 33 bytes", "F", std::string(33, 'p')},
        {"folder of 2565 bytes", std::string(2565, 'f'), "pw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Toolkit::Reset();
        // A marker in the result area: had the refused call cleared the record first, the text
        // would be gone.
        strcpy(tav::State().certSelect.resultArea, "untouched");
        EXPECT_EQ(TAV_VerifyPassword(c.folder.c_str(), c.password.c_str()), nullptr);
        EXPECT_EQ(Code(), 1106);
        EXPECT_TRUE(Toolkit::Calls().empty());
        EXPECT_STREQ(tav::State().certSelect.resultArea, "untouched");
    }
    // 32 bytes fit, with the terminating zero.
    Toolkit::Reset();
    EXPECT_NE(TAV_VerifyPassword("F", std::string(32, 'p').c_str()), nullptr);
}

class ChangePasswordTest : public StoreTest {
  protected:
    // The download writes F's key and certificate; the upload reads them.
    void ServerHasCertificate() {
        // The download reply carries folder, key and certificate separated by '$'. The two PEM2BIN
        // outputs are used in that order, key first. Replies are queued too, so a test calls this
        // helper before it queues the reply for the upload.
        fake.QueueReply("F$KEYPEM$CERTPEM");
        Toolkit::OutputNext(SK_PEM2BIN, "KEY");
        Toolkit::OutputNext(SK_PEM2BIN, "CERT");
    }
};

// One call makes two round trips to the server with the toolkit's change between them. PEM2BIN
// belongs to the download, BIN2PEM to the upload, and the context is prepared after the select and
// before ChangePWD.
TEST_F(ChangePasswordTest, DownloadsChangesAndUploads) {
    ServerHasCertificate();
    fake.QueueReply("OK");
    // The upload converts the key first and the certificate second; swapping these two lines would
    // swap the texts in the body checked below.
    Toolkit::OutputNext(SK_BIN2PEM, "NEWKEYPEM");
    Toolkit::OutputNext(SK_BIN2PEM, "CERTPEM");
    const char *reply = TAV_ChangePassword("U", "old", "new");
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "OK");
    EXPECT_EQ(Toolkit::Sequence(),
              (std::vector<std::string>{"PEM2BIN", "PEM2BIN", "CertSetSelectExt", "preset_context",
                                        "ChangePWD", "BIN2PEM", "BIN2PEM"}));
    auto select = Toolkit::CallsOf(SK_SET_SELECT)[0];
    EXPECT_EQ(select.args[0], SELECT_CHANGE_PASSWORD);
    EXPECT_EQ(select.args[1], SELECT_OPTIONS);
    EXPECT_STREQ(select.select.folderName, "F");
    EXPECT_STREQ(select.select.password, "old");
    EXPECT_STREQ(select.select.newPassword, "new");
    // The change sets changeMode to 1 and fills newPassword; a verification leaves both at zero.
    EXPECT_EQ(select.select.changeMode, 1);
    auto preset = Toolkit::CallsOf(SK_PRESET_CONTEXT)[0];
    EXPECT_EQ(preset.contextPointer, &tav::State().toolkitContext);
    EXPECT_EQ(preset.selectPointer, &tav::State().certSelect);

    // The upload ran with the download's folder on a cleared record.
    auto sends = fake.CallsOf(Op::SocketSend);
    // The last send carries the upload's body. Earlier sends belong to the download, which is why
    // the test takes the last one and not the first.
    const auto &body = sends.back().bytes;
    EXPECT_EQ(std::string(body.begin(), body.end()), "WU$F$NEWKEYPEM$CERTPEM");
    CertSelect expected{};
    strcpy(expected.folderName, "F");
    // Equality over the whole record means that neither the old nor the new password is left in
    // the state once the call has returned.
    EXPECT_EQ(memcmp(&tav::State().certSelect, &expected, sizeof expected), 0);
    EXPECT_EQ(tav::State().lastFolder, "F");
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
    // Only the upload's reply is handed out and kept.
    EXPECT_EQ(tav::State().keptReplies.size(), 1u);
}

TEST_F(ChangePasswordTest, EveryDownloadFailureIsAFetchError) {
    // The faults are stored as functions so that they are set up inside the loop, after NextCase
    // and Connected have run, and not while the table is being built.
    struct Case {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"unknown user", [this] { fake.QueueReply("#"); }},
        {"toolkit rejects the key",
         [this] {
             fake.QueueReply("F$K$C");
             // The toolkit's code 5 and its text "bad" must not come through: the loop expects
             // 1103 with the library's own message, whatever made the download fail.
             Toolkit::FailNext(SK_PEM2BIN, 5, "bad");
         }},
        {"key cannot be written",
         [this] {
             fake.QueueReply("F$K$C");
             fake.FailOp(Op::FileOpenNew, 1);
         }},
        {"certificate cannot be written",
         [this] {
             fake.QueueReply("F$K$C");
             // The hook looks at the target path of the replace, so the fault hits the certificate
             // file and leaves the replace of the key file alone.
             fake.beforeCall = [this](const PlatformCall &c) {
                 if (c.op == Op::FileReplace && c.path2.find("signCert") != std::string::npos)
                     fake.FailOp(Op::FileReplace, 1);
             };
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        c.arrange();
        EXPECT_EQ(TAV_ChangePassword("U", "old", "new"), nullptr);
        // The hook stays installed until it is removed, and would otherwise also fire in a later
        // case.
        fake.beforeCall = nullptr;
        EXPECT_EQ(Code(), 1103);
        EXPECT_EQ(Message(), Own(1103));
        EXPECT_TRUE(Toolkit::CallsOf(SK_SET_SELECT).empty());
    }
}

// Failures between download and upload keep the toolkit's own code and text, unlike the download's
// 1103 and the upload's 1102. From the code a caller can tell which step stopped the change.
TEST_F(ChangePasswordTest, ToolkitFailuresStopBeforeTheUpload) {
    struct Case {
        const char *name;
        int failing;
    } cases[] = {
        {"wrong old password at select", SK_SET_SELECT},
        {"context cannot be prepared", SK_PRESET_CONTEXT},
        {"change refused", SK_CHANGE_PWD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        ServerHasCertificate();
        Toolkit::FailNext(c.failing, 808, "toolkit says no");
        EXPECT_EQ(TAV_ChangePassword("U", "old", "new"), nullptr);
        EXPECT_EQ(Code(), 808);
        EXPECT_EQ(Message(), "toolkit says no");
        // The downloaded folder stays; nothing more reaches the server.
        EXPECT_EQ(store.Read(SharedFile("F", "signPri.key")), "KEY");
        // Two sends have been made by the time the toolkit fails; an upload would raise the count.
        EXPECT_EQ(fake.CountOf(Op::SocketSend), 2);
        EXPECT_EQ(tav::State().lastFolder, "F");
        auto seq = Toolkit::Sequence();
        // The two error reads must come last, message before code, so no conversion for the upload
        // was started after the failure.
        EXPECT_EQ(seq[seq.size() - 2], "GetLastErrorMsg");
        EXPECT_EQ(seq.back(), "GetLastErrorCode");
    }
}

// When the upload fails, the toolkit's change has already gone through. A null result with code
// 1102 therefore does not mean that the old password still holds for the local folder.
TEST_F(ChangePasswordTest, EveryUploadFailureIsARegisterError) {
    struct Case {
        const char *name;
        std::string reply;
        bool deleteKey;
        bool failConversion;
    } cases[] = {
        {"reply other than OK", "NO", false, false},
        {"key vanished", "OK", true, false},
        {"conversion fails", "OK", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        ServerHasCertificate();
        fake.QueueReply(c.reply);
        // BIN2PEM is first used by the upload, so this fault cannot touch the download. The
        // toolkit's code 3 is replaced by 1102.
        if (c.failConversion) Toolkit::FailNext(SK_BIN2PEM, 3, "x");
        if (c.deleteKey) {
            fake.beforeCall = [this](const PlatformCall &call) {
                // Nothing is deleted: the existence check for the key file is made to fail, which
                // looks the same to the upload.
                if (call.op == Op::PathExists && call.path.find("signPri.key") != std::string::npos)
                    fake.FailOp(Op::PathExists, 1);
            };
        }
        EXPECT_EQ(TAV_ChangePassword("U", "old", "new"), nullptr);
        fake.beforeCall = nullptr;
        EXPECT_EQ(Code(), 1102);
        EXPECT_EQ(Message(), Own(1102));
    }
}

TEST_F(ChangePasswordTest, OverlongPasswordsAreRefusedBeforeTheDownload) {
    // The two passwords have different limits. The old one is refused from 33 bytes on, while the
    // new one is tried at 1059 bytes, since 40 bytes are accepted in the next test.
    struct Case {
        std::string oldPassword, newPassword;
    } cases[] = {{std::string(33, 'o'), "new"}, {"old", std::string(1059, 'n')}};
    for (const Case &c : cases) {
        fake.ClearCalls();
        Toolkit::Reset();
        // A download would set lastFolder to the folder in the reply, so the surviving marker
        // shows that none took place.
        tav::State().lastFolder = "KEEP";
        EXPECT_EQ(TAV_ChangePassword("U", c.oldPassword.c_str(), c.newPassword.c_str()), nullptr);
        EXPECT_EQ(Code(), 1106);
        EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);
        EXPECT_TRUE(Toolkit::Calls().empty());
        EXPECT_EQ(tav::State().lastFolder, "KEEP");
    }
}

// What the header warns of: a new password longer than 32 bytes is
// accepted, and the same text is refused when it is given as a password.
TEST_F(ChangePasswordTest, ANewPasswordOver32BytesCanNeverBeGivenBack) {
    // 40 bytes lie above the 32 allowed for a password that is given and below the 1059 refused
    // for a new one.
    const std::string longer(40, 'n');
    ServerHasCertificate();
    fake.QueueReply("OK");
    ASSERT_NE(TAV_ChangePassword("U", "old", longer.c_str()), nullptr);
    EXPECT_STREQ(Toolkit::CallsOf(SK_CHANGE_PWD).at(0).select.newPassword, longer.c_str());

    // The reset comes once, before both refusals, so that the final check for no toolkit calls
    // covers the two of them.
    Toolkit::Reset();
    EXPECT_EQ(TAV_VerifyPassword("F", longer.c_str()), nullptr);
    EXPECT_EQ(Code(), 1106);
    EXPECT_EQ(TAV_ChangePassword("U", longer.c_str(), "short"), nullptr);
    EXPECT_EQ(Code(), 1106);
    EXPECT_TRUE(Toolkit::Calls().empty());
}

TEST_F(ChangePasswordTest, SuccessLeavesAnEarlierFailureReadable) {
    // Success does not reset the recorded outcome, so code 1001 is still there afterwards. Callers
    // must judge success by the returned pointer and not by the error code.
    tav::SetOutcome(tav::ERR_CONNECT);
    ServerHasCertificate();
    fake.QueueReply("OK");
    ASSERT_NE(TAV_ChangePassword("U", "old", "new"), nullptr);
    EXPECT_EQ(Code(), 1001);
    EXPECT_EQ(Message(), Own(1001));
}

}  // namespace
}  // namespace tavtest
