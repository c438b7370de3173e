// SPDX-License-Identifier: Apache-2.0
// The download: reply cutting, the folder name rule, the root choice, the
// order of conversions and writes, lastFolder and the outcome on every path.
#include <gtest/gtest.h>

#include <string.h>

#include "certops/certops.h"
#include "store_fixture.h"
#include "write_temporary.h"

namespace tavtest {
namespace {

const std::string kKey(100, 'k');     // 100 bytes: the shared root
const std::string kBigKey(771, 'K');  // the shortest key of the per-user root
const std::string kCert = "CERT-DER";

class DownloadTest : public StoreTest {
  protected:
    // The converters hand out these bytes for the key and the certificate.
    void Converts(const std::string &key, const std::string &cert) {
        // The outputs are used up in call order. The key must be queued first because the download
        // converts the key's PEM first; swapped, the certificate's bytes would land in
        // signPri.key.
        Toolkit::OutputNext(SK_PEM2BIN, key);
        Toolkit::OutputNext(SK_PEM2BIN, cert);
    }
};

TEST_F(DownloadTest, WritesKeyThenCertificateIntoTheSharedRoot) {
    fake.QueueReply("F1$KEYPEM$CERTPEM");
    Converts(kKey, kCert);
    const char *folder = TAV_GetCert("user1");
    ASSERT_NE(folder, nullptr);
    EXPECT_STREQ(folder, "F1");
    EXPECT_EQ(tav::State().lastFolder, "F1");
    EXPECT_EQ(store.Read(SharedFile("F1", "signPri.key")), kKey);
    EXPECT_EQ(store.Read(SharedFile("F1", "signCert.der")), kCert);
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);

    // The request carries the user ID as it was given.
    auto sends = fake.CallsOf(Op::SocketSend);
    // One request makes two sends. The second carries the request letter and the body, here X
    // followed by the user ID.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(std::string(sends[1].bytes.begin(), sends[1].bytes.end()), "Xuser1");
    // The key's PEM is converted before the certificate's.
    auto pem = Toolkit::CallsOf(SK_PEM2BIN);
    ASSERT_EQ(pem.size(), 2u);
    EXPECT_EQ(pem[0].text, "KEYPEM");
    EXPECT_EQ(pem[1].text, "CERTPEM");
    // The key's file is replaced before the certificate's.
    auto replaced = fake.CallsOf(Op::FileReplace);
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0].path2, SharedFile("F1", "signPri.key"));
    EXPECT_EQ(replaced[1].path2, SharedFile("F1", "signCert.der"));
}

// The renames are durable only once their folder is committed: once, after
// both, for the folder both files went to (the shared and the per-user root).
TEST_F(DownloadTest, CommitsTheFolderOnceAfterBothReplacements) {
    struct Case {
        const char *name;
        const std::string &key;
        std::string folder;
    };
    const Case cases[] = {{"shared root", kKey, store.SharedFolder("F1")},
                          {"per-user root", kBigKey, store.PerUserFolder("F1")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        fake.QueueReply("F1$KEYPEM$CERTPEM");
        Converts(c.key, kCert);
        ASSERT_NE(TAV_GetCert("user1"), nullptr);
        std::vector<std::string> tail;
        for (const auto &call : fake.Calls()) {
            if (call.op == Op::FileReplace || call.op == Op::DirectoryCommit) {
                tail.push_back(std::string(OpName(call.op)) + " " +
                               (call.op == Op::FileReplace ? call.path2 : call.path));
            }
        }
        EXPECT_EQ(tail, (std::vector<std::string>{"fileReplace " + c.folder + "\\signPri.key",
                                                  "fileReplace " + c.folder + "\\signCert.der",
                                                  "directoryCommit " + c.folder}));
        // Nothing of the download comes after the commit.
        EXPECT_EQ(fake.OpSequence().back(), "directoryCommit");
    }
}

// A folder that cannot be committed fails the download as the certificate
// write it completes, and throws away nothing: the new pair matches, and
// stays.
TEST_F(DownloadTest, FailedFolderCommitIsACertificateWriteFailureThatKeepsTheNewPair) {
    PutFolder(store.SharedFolder("F"), "old key", "old cert");
    Converts(kKey, kCert);
    fake.QueueReply("F$K$T");
    fake.FailOp(Op::DirectoryCommit, 1);
    EXPECT_EQ(TAV_GetCert("u"), nullptr);
    EXPECT_EQ(Code(), 1105);
    EXPECT_EQ(Message(), Own(1105));
    EXPECT_EQ(tav::State().lastFolder, "F");
    EXPECT_EQ(store.Read(SharedFile("F", "signPri.key")), kKey);
    EXPECT_EQ(store.Read(SharedFile("F", "signCert.der")), kCert);
    EXPECT_EQ(fake.CountOf(Op::FileDelete), 0);
}

// After a fetch whose reply came too late, the next download must not
// write that reply's certificate for another user.
TEST_F(DownloadTest, LateReplyOfATimedOutFetchIsNotTheNextUsersCertificate) {
    // The timeout is queued ahead of the reply, so the first fetch gives up while user A's frame
    // is still waiting to be received.
    fake.QueueRecvTimeout();
    fake.QueueReply("FA$KEYPEM-A$CERTPEM-A");
    // Neither call is expected to reach the converters. They are primed anyway so that an accepted
    // late reply would write real files, which the Exists checks below would then find.
    Converts(kKey, kCert);
    EXPECT_EQ(TAV_GetCert("userA"), nullptr);
    EXPECT_EQ(Code(), 1103);
    // Giving up the connection is what keeps the late frame from the next request: with the socket
    // zeroed there is nothing left to read it from.
    EXPECT_EQ(tav::State().serverSocket, 0u);

    fake.ClearCalls();
    EXPECT_EQ(TAV_GetCert("userB"), nullptr);
    EXPECT_EQ(Code(), 1103);
    // The second call fails without a single receive, and the whole frame for user A is still
    // unread. Reconnecting is the only way on after a timeout.
    EXPECT_EQ(fake.CountOf(Op::SocketRecv), 0);
    EXPECT_EQ(fake.RecvLeft(), Frame("FA$KEYPEM-A$CERTPEM-A"));
    EXPECT_EQ(Toolkit::CallsOf(SK_PEM2BIN).size(), 0u);
    EXPECT_FALSE(store.Exists(SharedFile("FA", "signPri.key")));
    EXPECT_FALSE(store.Exists(PerUserFile("FA", "signPri.key")));
}

// A run of $ counts as one separator, leading and trailing ones are skipped, and text after the
// third field is ignored. So "$$$F$$$K$$$T" gives F, K and T, just as "F$K$T$X" does. A zero byte
// ends the text; the last case passes its length of 11 explicitly because the string would
// otherwise be built only up to that byte.
TEST_F(DownloadTest, FieldsAreCutLikeATokenizer) {
    struct Case {
        std::string reply;
        std::string folder, key, cert;
    } cases[] = {
        {"$F$$K$T$", "F", "K", "T"},
        {"F$K$T$X", "F", "K", "T"},
        {"$$$F$$$K$$$T", "F", "K", "T"},
        {std::string("F$K$T\0$junk", 11), "F", "K", "T"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        // Forgets the conversions of the case before, so that exactly two are counted for this
        // one.
        Toolkit::Reset();
        fake.QueueReply(c.reply);
        const char *folder = TAV_GetCert("u");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(std::string(folder), c.folder);
        auto pem = Toolkit::CallsOf(SK_PEM2BIN);
        ASSERT_EQ(pem.size(), 2u);
        EXPECT_EQ(pem[0].text, c.key);
        EXPECT_EQ(pem[1].text, c.cert);
    }
}

// What lastFolder holds afterwards shows how far the download came. Without a reply, or with the
// text "#", it keeps OLD. Once a reply is being cut it becomes empty if the folder field is absent
// or refused, and it takes the name if the folder is accepted but a later field is missing. "F$K"
// therefore leaves F, yet converts nothing, because the three fields must be present before the
// first conversion.
TEST_F(DownloadTest, Refusals) {
    struct Case {
        const char *name;
        std::string reply;  // empty name: no reply at all
        // Decides whether a reply is queued; when it is set, the reply text is not used.
        bool noReply;
        std::string lastFolderAfter;
        int pemCalls;
    } cases[] = {
        {"no reply", "", true, "OLD", 0},
        {"the whole text #", "#", false, "OLD", 0},
        {"empty reply text", std::string("\0", 1), false, "", 0},
        {"only separators", "$$$$", false, "", 0},
        {"two fields", "F$K", false, "F", 0},
        {"one field", "F", false, "F", 0},
        {"# and a separator is a folder named #", "#$", false, "#", 0},
        {"two dots", "..$K$T", false, "", 0},
        {"one dot", ".$K$T", false, "", 0},
        {"dots alone resolve upwards on Windows", "...$K$T", false, "", 0},
        {"a blank alone", " $K$T", false, "", 0},
        {"backslash", "a\\b$K$T", false, "", 0},
        {"slash", "a/b$K$T", false, "", 0},
        {"colon", "C:$K$T", false, "", 0},
        {"drive path", "C:\\Windows$K$T", false, "", 0},
        {"name longer than its field", std::string(2565, 'n') + "$K$T", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        tav::State().lastFolder = "OLD";
        if (!c.noReply) fake.QueueReply(c.reply);
        // Taken just before the call, so the comparison at the end covers new directories and
        // leftover temporary files as well as the certificate files.
        auto before = store.Tree();
        EXPECT_EQ(TAV_GetCert("u"), nullptr);
        EXPECT_EQ(Code(), 1103);
        EXPECT_EQ(Message(), Own(1103));
        EXPECT_EQ(tav::State().lastFolder, c.lastFolderAfter);
        EXPECT_EQ(static_cast<int>(Toolkit::CallsOf(SK_PEM2BIN).size()), c.pemCalls);
        EXPECT_EQ(store.Tree(), before);
    }
}

// CertSelect::folderName has 2565 bytes including the terminating zero, which leaves room for 2564
// characters. The table above holds the other side of the limit: 2565 characters are refused with
// 1103 and an empty lastFolder.
TEST_F(DownloadTest, FolderNameOfExactlyTheFieldsRoomIsAccepted) {
    std::string name(2564, 'n');
    fake.QueueReply(name + "$K$T");
    // The name is longer than a real file system allows: the write fails,
    // which shows the name passed the rule.
    EXPECT_EQ(TAV_GetCert("u"), nullptr);
    // 1104 is the key write's error. A name refused by the rule would have given 1103 before any
    // write.
    EXPECT_EQ(Code(), 1104);
    EXPECT_EQ(tav::State().lastFolder, name);
}

// Both PEM texts are converted before the store is touched. A rejected certificate therefore
// cannot leave a new key on disk without its certificate.
TEST_F(DownloadTest, ToolkitRejectionsStopBeforeAnythingIsWritten) {
    struct Case {
        const char *name;
        int failingCall;  // 0: the key's conversion, 1: the certificate's
    } cases[] = {{"key PEM rejected", 0}, {"certificate PEM rejected", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        // For the certificate's case the key's conversion uses up this good output, so the failure
        // queued next falls on the second call. In the key's case the failure is first in line and
        // the second conversion is not reached, hence failingCall + 1 conversions.
        if (c.failingCall == 1) Toolkit::OutputNext(SK_PEM2BIN, kKey);
        // The %s has to come back to the host unchanged, which shows that the toolkit's message is
        // not used as a format string.
        Toolkit::FailNext(SK_PEM2BIN, 17, "bad PEM %s");
        fake.QueueReply("F$K$T");
        auto before = store.Tree();
        EXPECT_EQ(TAV_GetCert("u"), nullptr);
        // The toolkit's own code and text reach the host here instead of one of the library's
        // numbers.
        EXPECT_EQ(Code(), 17);
        EXPECT_EQ(Message(), "bad PEM %s");
        // The folder name is recorded before the conversions, so it stays set although the
        // download failed.
        EXPECT_EQ(tav::State().lastFolder, "F");
        EXPECT_EQ(static_cast<int>(Toolkit::CallsOf(SK_PEM2BIN).size()), c.failingCall + 1);
        EXPECT_EQ(store.Tree(), before);
        // The Windows directory is needed to form a root. That it was not asked for shows the root
        // is chosen only after both conversions.
        EXPECT_EQ(fake.CountOf(Op::WindowsDirectory), 0);
    }
}

// The per-user root needs both a key of more than 770 bytes and a major version of at least 6. A
// 771-byte key goes there on version 6, a 770-byte key on the same version does not, and on
// version 5 even 771 bytes go to the shared root. The certificate's size has no say: 5000 bytes
// beside a 770-byte key change nothing.
TEST_F(DownloadTest, KeyLengthAndOperatingSystemChooseTheRoot) {
    struct Case {
        const char *name;
        unsigned long major;
        std::string key;
        std::string cert;
        bool perUser;
    } cases[] = {
        {"771-byte key on Windows 7", 6, kBigKey, kCert, true},
        {"770-byte key on Windows 7", 6, std::string(770, 'k'), std::string(5000, 'c'), false},
        {"771-byte key on Windows 10", 10, kBigKey, kCert, true},
        {"771-byte key on XP", 5, kBigKey, kCert, false},
        {"small key, big certificate", 10, kKey, std::string(4000, 'c'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Toolkit::Reset();
        fake.ClearCalls();
        fake.osMajor = c.major;
        Converts(c.key, c.cert);
        // Version and key size make the name different in each case, for example F-6-771 and
        // F-6-770. Files left by an earlier case in the same store can thus neither satisfy nor
        // upset the checks below.
        std::string folder = std::string("F-") + std::to_string(c.major) + "-" +
                             std::to_string(c.key.size());
        fake.QueueReply(folder + "$K$T");
        ASSERT_NE(TAV_GetCert("u"), nullptr);
        std::string chosen = c.perUser ? store.PerUserFolder(folder) : store.SharedFolder(folder);
        std::string other = c.perUser ? store.SharedFolder(folder) : store.PerUserFolder(folder);
        EXPECT_EQ(store.Read(chosen + "\\signPri.key"), c.key);
        EXPECT_EQ(store.Read(chosen + "\\signCert.der"), c.cert);
        EXPECT_FALSE(store.Exists(other));
        // The user name is read only for the per-user root.
        EXPECT_EQ(fake.CountOf(Op::UserName), c.perUser ? 1 : 0);
        EXPECT_EQ(fake.CountOf(Op::WindowsDirectory), 1);
        // The version is queried once even when the key's length alone would settle the choice.
        EXPECT_EQ(fake.CountOf(Op::OsMajorVersion), 1);
    }
}

TEST_F(DownloadTest, MissingPerUserParentsGiveKeyWriteError) {
    TempStore bare("kim", /*perUserParents=*/false);
    Converts(kBigKey, kCert);
    fake.QueueReply("F$K$T");
    auto before = bare.Tree();
    EXPECT_EQ(TAV_GetCert("u"), nullptr);
    EXPECT_EQ(Code(), 1104);
    EXPECT_EQ(Message(), Own(1104));
    // lastFolder is set before the write, so a failed write still leaves the name behind.
    EXPECT_EQ(tav::State().lastFolder, "F");
    // Neither the NPKI parents nor anything below them were created.
    EXPECT_EQ(bare.Tree(), before);
}

// The two files are replaced one after the other, not as a unit. When the second step fails the
// new key is already in place, and the old certificate would no longer match it; the folder is
// left without a certificate rather than with a mismatched pair.
TEST_F(DownloadTest, FailedCertificateWriteKeepsTheNewKeyAndDropsTheOldCertificate) {
    PutFolder(store.SharedFolder("F"), "old key", "old cert");
    store.Write(SharedFile("F", "CaPubs"), "ca");
    Converts(kKey, kCert);
    fake.QueueReply("F$K$T");
    // The second replacement is the certificate's.
    fake.beforeCall = [this](const PlatformCall &call) {
        // path2 is the target of the replacement. The failure is armed only when the certificate's
        // turn comes, so the key's replacement before it goes through.
        if (call.op == Op::FileReplace && call.path2.find("signCert.der") != std::string::npos) {
            fake.FailOp(Op::FileReplace, 1);
        }
    };
    EXPECT_EQ(TAV_GetCert("u"), nullptr);
    fake.beforeCall = nullptr;
    EXPECT_EQ(Code(), 1105);
    EXPECT_EQ(Message(), Own(1105));
    EXPECT_EQ(store.Read(SharedFile("F", "signPri.key")), kKey);
    EXPECT_FALSE(store.Exists(SharedFile("F", "signCert.der")));
    EXPECT_EQ(store.Read(SharedFile("F", "CaPubs")), "ca");
}

TEST_F(DownloadTest, FailedKeyWriteLeavesTheOldPairWhole) {
    PutFolder(store.SharedFolder("F"), "old key", "old cert");
    Converts(kKey, kCert);
    fake.QueueReply("F$K$T");
    // The key has 100 bytes, so a write that reports 10 must count as failed although the call
    // itself returned a count and no error.
    fake.OverrideResult(Op::FileWrite, 10, 1);  // a short write
    EXPECT_EQ(TAV_GetCert("u"), nullptr);
    EXPECT_EQ(Code(), 1104);
    // The old key survives because the new bytes go to a temporary file first, and the replacement
    // happens only after they are written in full.
    EXPECT_EQ(store.Read(SharedFile("F", "signPri.key")), "old key");
    EXPECT_EQ(store.Read(SharedFile("F", "signCert.der")), "old cert");
    // No temporary file is left in the root.
    for (const auto &p : store.Tree()) EXPECT_FALSE(IsWriteTemporaryFile(p)) << p;
}

TEST_F(DownloadTest, SecondDownloadOverwritesBothFilesAndLeavesCaPubs) {
    // Both old files are longer than the new ones. Writing over them in place without cutting them
    // short would leave a tail of the old bytes, which the exact comparisons below would show.
    PutFolder(store.SharedFolder("F"), std::string(500, 'o'), std::string(900, 'p'));
    store.Write(SharedFile("F", "CaPubs"), "ca");
    Converts("new key", "new cert");
    fake.QueueReply("F$K$T");
    ASSERT_NE(TAV_GetCert("u"), nullptr);
    EXPECT_EQ(store.Read(SharedFile("F", "signPri.key")), "new key");
    EXPECT_EQ(store.Read(SharedFile("F", "signCert.der")), "new cert");
    EXPECT_EQ(store.Read(SharedFile("F", "CaPubs")), "ca");
}

// The returned pointer leads into a reply text that the library keeps, while lastFolder is a
// string of its own. Overwriting or clearing lastFolder, as a later download or a removal does,
// therefore leaves the host's pointers valid.
TEST_F(DownloadTest, ResultLivesInTheReplyAndLastFolderIsACopy) {
    fake.QueueReply("F1$K$T");
    const char *first = TAV_GetCert("u");
    ASSERT_NE(first, nullptr);
    fake.QueueReply("F2$K$T");
    const char *second = TAV_GetCert("u");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first, "F1");  // still valid after a later download
    EXPECT_STREQ(second, "F2");
    EXPECT_EQ(tav::State().lastFolder, "F2");
    EXPECT_NE(tav::State().lastFolder.c_str(), second);
}

// Success does not reset the code or the message, so a host must judge a download by the returned
// pointer and not by the error code.
TEST_F(DownloadTest, SuccessLeavesTheLastFailureReadable) {
    tav::SetOutcome(tav::ERR_SEND);
    fake.QueueReply("F$K$T");
    ASSERT_NE(TAV_GetCert("u"), nullptr);
    EXPECT_EQ(Code(), 1101);
    EXPECT_EQ(Message(), Own(1101));
}

// strtok keeps its position in hidden state of the C library. If the download cut the reply with
// strtok, the host's next call would go on in the library's text instead of returning "b".
TEST_F(DownloadTest, HostStrtokStateIsUntouched) {
    char hostText[] = "a,b,c";
    char *first = strtok(hostText, ",");
    ASSERT_STREQ(first, "a");
    fake.QueueReply("F$K$T");
    ASSERT_NE(TAV_GetCert("u"), nullptr);
    EXPECT_STREQ(strtok(nullptr, ","), "b");
}

TEST_F(DownloadTest, NullAndEmptyUserIdsAreSentAsEmpty) {
    for (const char *user : {static_cast<const char *>(nullptr), ""}) {
        fake.ClearCalls();
        // The refusal is enough here, since only the request that was sent matters.
        fake.QueueReply("#");
        EXPECT_EQ(TAV_GetCert(user), nullptr);
        auto sends = fake.CallsOf(Op::SocketSend);
        ASSERT_EQ(sends.size(), 2u);
        // A null user ID must not reach string code as a pointer to read; it gives the same body
        // as the empty text, the request letter alone.
        EXPECT_EQ(std::string(sends[1].bytes.begin(), sends[1].bytes.end()), "X");
    }
}

// A host that downloads again and again keeps one text per distinct
// folder name, and every name it was handed stays valid.
TEST_F(DownloadTest, EachDistinctFolderNameIsKeptOnce) {
    std::vector<const char *> handed;
    for (int i = 0; i < 100; ++i) {
        // Even rounds receive A and odd rounds B, so handed[0] is A, handed[1] is B, and handed[i
        // % 2] is the first pointer given out for the name of round i.
        fake.QueueReply(i % 2 ? "B$KEYPEM$CERTPEM" : "A$KEYPEM$CERTPEM");
        const char *folder = TAV_GetCert("u");
        ASSERT_NE(folder, nullptr) << i;
        handed.push_back(folder);
    }
    // A hundred downloads with two names keep two texts: the store of replies grows with the
    // number of distinct names, not with the number of calls.
    EXPECT_EQ(tav::State().keptReplies.size(), 2u);
    for (size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i], handed[i % 2]) << i;  // the same text, the same pointer
        EXPECT_STREQ(handed[i], i % 2 ? "B" : "A");
    }
    EXPECT_NE(handed[0], handed[1]);
    // A third name adds one more, and the first two are untouched.
    fake.QueueReply("C$KEYPEM$CERTPEM");
    EXPECT_STREQ(TAV_GetCert("u"), "C");
    EXPECT_EQ(tav::State().keptReplies.size(), 3u);
    EXPECT_STREQ(handed[0], "A");
    EXPECT_STREQ(handed[1], "B");
}

// The three replies fail at different points: the refusal text, a folder name against the rule,
// and a missing certificate field. The last one gets as far as setting lastFolder and still keeps
// no reply, because no pointer into it was handed out.
TEST_F(DownloadTest, FailedDownloadsKeepNoReply) {
    const char *replies[] = {"#", "..$K$T", "F$K"};
    for (const char *r : replies) {
        fake.QueueReply(r);
        EXPECT_EQ(TAV_GetCert("u"), nullptr);
    }
    EXPECT_TRUE(tav::State().keptReplies.empty());
}

}  // namespace
}  // namespace tavtest

namespace tavtest {
namespace {

// The 771-byte key calls for the per-user root, whose path needs the user's name. Without the name
// the download fails with the key write's error and does not fall back to the shared root.
TEST_F(DownloadTest, WithoutAUserNameThePerUserRootIsNotFormed) {
    fake.FailOp(Op::UserName);
    Converts(kBigKey, kCert);
    fake.QueueReply("F$K$T");
    auto before = store.Tree();
    EXPECT_EQ(TAV_GetCert("u"), nullptr);
    EXPECT_EQ(Code(), 1104);
    EXPECT_EQ(store.Tree(), before);
    // Nothing was even tried under a path without the user.
    for (const auto &c : fake.Calls())
        EXPECT_EQ(c.path.find("\\Users\\\\"), std::string::npos) << c.path;
    EXPECT_EQ(fake.CountOf(Op::DirectoryCreate), 0);
}

}  // namespace
}  // namespace tavtest
