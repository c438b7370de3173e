// SPDX-License-Identifier: Apache-2.0
// The upload: which root each file is read from, the payload, the reply,
// keepSelect and absent arguments, and the refusals of host input.
#include <gtest/gtest.h>

#include "certops/certops.h"
#include "store_fixture.h"

namespace tavtest {
namespace {

// Uploads a key and certificate through TAV_SetCert and tav::StoreCertificate against a fake
// platform and a scripted toolkit, then checks what was read, converted, sent and recorded. A test
// lays files under the per-user or shared root, queues the server's reply before the call that
// consumes it, and afterwards inspects the recorded calls and the shared tav::State(). The body
// sent is W, user, folder, key and certificate, with $ between the fields. Recorded calls pile up
// within a test, so loops clear them between cases.
class UploadTest : public StoreTest {
  protected:
    // The payload of the REQ_STORE sent (the second send of the last pair).
    std::string SentBody() const {
        auto sends = fake.CallsOf(Op::SocketSend);
        // Fewer than two sends means no complete pair went out. The marker text makes the caller's
        // comparison fail readably, where back() on an empty list would be undefined.
        if (sends.size() < 2) return "<nothing sent>";
        // After several uploads in one test this is the body of the latest one.
        const auto &b = sends.back().bytes;
        return std::string(b.begin(), b.end());
    }
};

TEST_F(UploadTest, SendsUserFolderKeyAndCertificatePem) {
    PutFolder(store.SharedFolder("F"), "KEYBYTES", "CERTBYTES");
    // Scripted outputs are used up in call order, so the first goes to the key and the second to
    // the certificate. Converting in the other order would swap them in the body checked below.
    Toolkit::OutputNext(SK_BIN2PEM, "KEY-PEM");
    Toolkit::OutputNext(SK_BIN2PEM, "CERT-PEM");
    fake.QueueReply("OK");
    const char *reply = TAV_SetCert("U", "F", "pw");
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "OK");
    EXPECT_EQ(SentBody(), "WU$F$KEY-PEM$CERT-PEM");
    auto pem = Toolkit::CallsOf(SK_BIN2PEM);
    ASSERT_EQ(pem.size(), 2u);
    EXPECT_EQ(pem[0].bytes, "KEYBYTES");
    EXPECT_EQ(pem[1].bytes, "CERTBYTES");
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
}

TEST_F(UploadTest, EachFileComesFromTheFirstRootThatHasIt) {
    struct Case {
        // The booleans say which root holds which file. In the contents P and S mark the root, K
        // and C the kind of file, so PK is the key from the per-user root.
        const char *name;
        unsigned long major;
        bool keyPerUser, keyShared, certPerUser, certShared;
        const char *expectKey, *expectCert;  // null: ERR_READ_FILES
    } cases[] = {
        {"key per-user, certificate shared", 6, true, false, false, true, "PK", "SC"},
        {"both roots: per-user wins", 10, true, true, true, true, "PK", "PC"},
        {"shared only", 10, false, true, false, true, "SK", "SC"},
        {"XP never reads the per-user root", 5, true, false, true, false, nullptr, nullptr},
        {"XP reads the shared root", 5, true, true, true, true, "SK", "SC"},
        {"key but no certificate", 10, true, false, false, false, nullptr, nullptr},
        {"nothing at all", 10, false, false, false, false, nullptr, nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, F0 to F6, keeps files written for an earlier case from being
        // found by a later one.
        std::string folder = "F" + std::to_string(n++);
        // Both trees exist in each case, so a file that is not found is missing itself and not for
        // want of its directory.
        MakeTree(store.PerUserFolder(folder));
        MakeTree(store.SharedFolder(folder));
        if (c.keyPerUser) store.Write(PerUserFile(folder, "signPri.key"), "PK");
        if (c.keyShared) store.Write(SharedFile(folder, "signPri.key"), "SK");
        if (c.certPerUser) store.Write(PerUserFile(folder, "signCert.der"), "PC");
        if (c.certShared) store.Write(SharedFile(folder, "signCert.der"), "SC");
        fake.osMajor = c.major;
        fake.ClearCalls();
        Toolkit::Reset();
        // A case that fails before sending leaves its queued OK unread. Without this the next case
        // would start with that leftover.
        fake.recvPieces_.clear();
        fake.QueueReply("OK");
        const char *reply = TAV_SetCert("U", folder.c_str(), "");
        if (c.expectKey) {
            ASSERT_NE(reply, nullptr);
            // With no output scripted the toolkit hands back its input, so the file contents show
            // up in the body: the first case sends WU$F0$PK$SC.
            EXPECT_EQ(SentBody(), "WU$" + folder + "$" + c.expectKey + "$" + c.expectCert);
        } else {
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(Code(), 1110);
            EXPECT_EQ(Message(), Own(1110));
            EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);  // nothing reaches the server
            // In the case with a key but no certificate the key is there, yet nothing is
            // converted: both files must be read before the toolkit is asked.
            EXPECT_TRUE(Toolkit::CallsOf(SK_BIN2PEM).empty());
        }
        // The per-user root is looked at only where the system has one.
        bool perUserOpened = false;
        for (const auto &call : fake.Calls()) {
            if (call.path.find("\\Users\\") != std::string::npos) perUserOpened = true;
        }
        // The equality works both ways. From version 6 on the per-user root must be tried even if
        // it holds nothing, and on version 5 it must not be touched.
        EXPECT_EQ(perUserOpened, c.major >= 6);
        // The user name is asked for once per upload, not once per file.
        EXPECT_EQ(fake.CountOf(Op::UserName), c.major >= 6 ? 1 : 0);
    }
}

TEST_F(UploadTest, KeyIsLookedForBeforeTheCertificate) {
    // With a good reply waiting, the failure can only come from the absent files.
    fake.QueueReply("OK");
    EXPECT_EQ(TAV_SetCert("U", "NONE", ""), nullptr);
    EXPECT_EQ(Code(), 1110);
    auto probes = fake.CallsOf(Op::PathExists);
    // A key missing from both roots ends the search. Looking for the certificate as well would
    // give more than two probes.
    ASSERT_EQ(probes.size(), 2u);  // both roots, the key only
    EXPECT_EQ(probes[0].path, PerUserFile("NONE", "signPri.key"));
    EXPECT_EQ(probes[1].path, SharedFile("NONE", "signPri.key"));
}

TEST_F(UploadTest, RepliesOtherThanOkAreSendErrors) {
    PutFolder(store.SharedFolder("F"), "K", "C");
    struct Case {
        const char *name;
        // Raw pieces as received. Frame() wraps a text as a proper reply, while the last case is a
        // bare length field of four zero bytes.
        std::vector<std::string> recv;
    } cases[] = {
        {"lower case", {Frame("ok")}},
        {"trailing blank", {Frame("OK ")}},
        {"refusal", {Frame("NO")}},
        {"no reply", {}},
        {"zero length", {std::string(4, '\0')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        fake.QueueRecvPieces(c.recv);
        EXPECT_EQ(TAV_SetCert("U", "F", "pw"), nullptr);
        // The code is 1101 and not 1110, so the files were found and the exchange is what failed.
        // The reply must equal OK exactly, without trimming or folding of case.
        EXPECT_EQ(Code(), 1101);
        EXPECT_EQ(Message(), Own(1101));
    }
    // A refused upload returns null and retains no text, whereas TAV_Init hands a refusal to the
    // host.
    EXPECT_TRUE(tav::State().keptReplies.empty());
}

TEST_F(UploadTest, ToolkitConversionFailures) {
    PutFolder(store.SharedFolder("F"), "K", "C");
    // Round 0 fails the key's conversion, round 1 the certificate's.
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing);
        Toolkit::Reset();
        fake.ClearCalls();
        // Must be queued before the failure: the key's conversion takes this output, and the
        // failure is left for the certificate.
        if (failing == 1) Toolkit::OutputNext(SK_BIN2PEM, "KEY-PEM");
        Toolkit::FailNext(SK_BIN2PEM, 31, "no PEM");
        EXPECT_EQ(TAV_SetCert("U", "F", "pw"), nullptr);
        // The toolkit's own code and message are passed on, in place of a code from the library's
        // table.
        EXPECT_EQ(Code(), 31);
        EXPECT_EQ(Message(), "no PEM");
        // Both conversions come before the first send, so a failure in the second one still leaves
        // the server untouched.
        EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);
    }
}

TEST_F(UploadTest, NamesAndUserIdsGoOutUnchanged) {
    struct Case {
        const char *user, *folder;
        std::string body;
    } cases[] = {
        {"", "F", "W$F$K$C"},
        {nullptr, "F", "W$F$K$C"},
        {"a$b", "F", "Wa$b$F$K$C"},
        // A leading space only: Windows drops trailing spaces from names,
        // so a folder " F " cannot exist there.
        {"U", " F", "WU$ F$K$C"},
    };
    PutFolder(store.SharedFolder("F"), "K", "C");
    // Both F and " F" exist. If the name were trimmed the files would still be found, and only the
    // body would show the difference.
    PutFolder(store.SharedFolder(" F"), "K", "C");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // SentBody() takes the latest send, so without clearing, a case that sent nothing could be
        // judged by the body of the case before.
        fake.ClearCalls();
        fake.QueueReply("OK");
        ASSERT_NE(TAV_SetCert(c.user, c.folder, ""), nullptr);
        EXPECT_EQ(SentBody(), c.body);
    }
}

TEST_F(UploadTest, SelectHoldsOnlyFolderAndPasswordAfterwards) {
    PutFolder(store.SharedFolder("F"), "K", "C");
    CertSelect &select = tav::State().certSelect;
    // The fill makes leftovers visible: a byte the upload does not write stays 0x5A.
    memset(&select, 0x5A, sizeof select);
    fake.QueueReply("OK");
    ASSERT_NE(TAV_SetCert("U", "F", "secret"), nullptr);
    CertSelect expected{};
    strcpy(expected.folderName, "F");
    strcpy(expected.password, "secret");
    // Comparing the whole record also covers the bytes behind the terminators and the result area,
    // which must be zero and not just start with one.
    EXPECT_EQ(memcmp(&select, &expected, sizeof select), 0);
    // The password changes nothing that is read or sent.
    EXPECT_EQ(SentBody(), "WU$F$K$C");
}

TEST_F(UploadTest, AbsentArgumentsKeepTheirFieldsAndKeepSelectKeepsTheRecord) {
    PutFolder(store.SharedFolder("KEPT"), "K", "C");
    CertSelect &select = tav::State().certSelect;
    select = CertSelect{};
    strcpy(select.folderName, "KEPT");
    strcpy(select.password, "old");
    strcpy(select.resultArea, "toolkit's");
    fake.QueueReply("OK");
    // Null for folder and password means "use what the record holds", so the folder read and sent
    // is KEPT. With keepSelect true the result area survives too.
    tav::Reply reply = tav::StoreCertificate("U", nullptr, nullptr, true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(SentBody(), "WU$KEPT$K$C");
    EXPECT_STREQ(select.folderName, "KEPT");
    EXPECT_STREQ(select.password, "old");
    EXPECT_STREQ(select.resultArea, "toolkit's");

    // The record's own fields, passed back in: copying onto itself is a
    // no-op.
    fake.QueueReply("OK");
    // Source and destination are the same memory here, so the copy has to cope with overlap.
    reply = tav::StoreCertificate("U", select.folderName, select.password, true);
    ASSERT_TRUE(reply);
    EXPECT_STREQ(select.folderName, "KEPT");
    EXPECT_STREQ(select.password, "old");

    // The record's own folder without keepSelect: the record is cleared,
    // and the folder still names what is read and sent.
    fake.QueueReply("OK");
    // Both pointers aim into the record this call clears. The texts have to be taken out before
    // the clearing, or folder and password would arrive empty.
    reply = tav::StoreCertificate("U", select.folderName, select.password, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(SentBody(), "WU$KEPT$K$C");
    EXPECT_STREQ(select.folderName, "KEPT");
    EXPECT_STREQ(select.password, "old");
    EXPECT_STREQ(select.resultArea, "");
    // The call above emptied the result area. It is filled again so that the last check can tell
    // kept from cleared.
    strcpy(select.resultArea, "toolkit's");

    // Absent versus empty: an empty password is a text, and is copied.
    fake.QueueReply("OK");
    reply = tav::StoreCertificate("U", "KEPT", "", true);
    ASSERT_TRUE(reply);
    EXPECT_STREQ(select.password, "");
    EXPECT_STREQ(select.resultArea, "toolkit's");
}

TEST_F(UploadTest, HostInputThatCannotBeUsedIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char *name;
        std::string folder, password;
    } cases[] = {
        {"parent directory", "..", "pw"},
        {"current directory", ".", "pw"},
        {"backslash", "..\\..\\Windows", "pw"},
        {"slash", "a/b", "pw"},
        {"drive", "C:", "pw"},
        {"empty folder", "", "pw"},
        {"folder longer than its field", std::string(2565, 'f'), "pw"},
        {"password longer than its field", "F", std::string(33, 'p')},
    };
    // F exists, so the case with the long password is refused for its length alone.
    PutFolder(store.SharedFolder("F"), "K", "C");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CertSelect &select = tav::State().certSelect;
        memset(&select, 0x33, sizeof select);
        // A copy to compare with: a refusal must leave the record byte for byte as it was,
        // although an accepted upload clears it first.
        CertSelect before = select;
        fake.ClearCalls();
        EXPECT_EQ(TAV_SetCert("U", c.folder.c_str(), c.password.c_str()), nullptr);
        EXPECT_EQ(Code(), 1106);
        EXPECT_EQ(Message(), Own(1106));
        // The check of the arguments precedes any platform call, even the question for the user
        // name or whether a file exists.
        EXPECT_TRUE(fake.Calls().empty());
        EXPECT_EQ(memcmp(&select, &before, sizeof select), 0);
    }
    // The longest texts that fit are accepted.
    fake.QueueReply("OK");
    // 32 characters pass where 33 were refused above, which pins the limit from both sides. The
    // temporary string lives until the end of the full expression, so its pointer is valid during
    // the call.
    EXPECT_NE(TAV_SetCert("U", "F", std::string(32, 'p').c_str()), nullptr);
}

}  // namespace
}  // namespace tavtest

namespace tavtest {
namespace {

TEST_F(UploadTest, WithoutAUserNameOnlyTheSharedRootIsRead) {
    // Complete files in both roots with different contents: with a user name the per-user pair
    // would win, so SK and SC in the body prove the fallback.
    PutFolder(store.PerUserFolder("F"), "PK", "PC");
    PutFolder(store.SharedFolder("F"), "SK", "SC");
    fake.FailOp(Op::UserName);
    fake.QueueReply("OK");
    ASSERT_NE(TAV_SetCert("U", "F", ""), nullptr);
    EXPECT_EQ(SentBody(), "WU$F$SK$SC");
    // The per-user root must not even be probed, since its path cannot be formed without the name.
    for (const auto &c : fake.Calls())
        EXPECT_EQ(c.path.find("\\Users\\"), std::string::npos) << c.path;
}

}  // namespace
}  // namespace tavtest
