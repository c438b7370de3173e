// SPDX-License-Identifier: Apache-2.0
// Local removal over a real temporary store: which folder is meant, which
// roots are tried and in what order the files and the folder go, what
// becomes of lastFolder, and what the host reads afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "expected_messages.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tavtest {
namespace {

// Folders beside the User directory that holds the certificate folders, not inside it. From the
// shared root C:\Program Files\NPKI\SignKorea\User, the name ..\Victim would resolve to exactly
// this folder.
const char kVictimShared[] = "C:\\Program Files\\NPKI\\SignKorea\\Victim";
const char kVictimPerUser[] = "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\Victim";

class LocalRemovalTest : public StoreTest {
  protected:
    // A certificate folder with its three files.
    void PutCertificate(const std::string &folderPath) {
        PutFolder(folderPath, "key of " + folderPath, "certificate of " + folderPath);
        store.Write(folderPath + "\\CaPubs", "ca");
    }
    // Works on the host's file system directly, so nothing is recorded as a platform call. A
    // folder that does not exist is no error, which lets a loop call this before its first case.
    void Drop(const std::string &windowsPath) {
        std::filesystem::remove_all(store.HostPath(windowsPath));
    }

    // The deletions and directory removals made, in order.
    std::vector<std::string> Touched() const {
        std::vector<std::string> out;
        for (const auto &c : fake.Calls()) {
            if (c.op == Op::FileDelete) out.push_back("delete " + c.path);
            if (c.op == Op::DirectoryRemove) out.push_back("rmdir " + c.path);
        }
        return out;
    }
    // The removal of one folder under one root: the three files, then the
    // folder.  The key-management pair is never among the deletions.
    static std::vector<std::string> RemovalOf(const std::string &folderPath) {
        return {"delete " + folderPath + "\\signPri.key", "delete " + folderPath + "\\signCert.der",
                "delete " + folderPath + "\\CaPubs", "rmdir " + folderPath};
    }
    static std::vector<std::string> RemovalsOf(const std::vector<std::string> &folderPaths) {
        std::vector<std::string> out;
        for (const auto &f : folderPaths) {
            auto one = RemovalOf(f);
            out.insert(out.end(), one.begin(), one.end());
        }
        return out;
    }
    // A tree listing without the given files and directories.
    static std::vector<std::string> Without(std::vector<std::string> tree,
                                            const std::vector<std::string> &gone) {
        tree.erase(std::remove_if(tree.begin(), tree.end(),
                                  [&](const std::string &entry) {
                                      for (const auto &g : gone) {
                                          if (entry == g || entry == g + "\\") return true;
                                      }
                                      return false;
                                  }),
                   tree.end());
        return tree;
    }
    static std::vector<std::string> FilesOf(const std::string &folderPath) {
        return {folderPath + "\\signPri.key", folderPath + "\\signCert.der",
                folderPath + "\\CaPubs"};
    }
    static std::string Utf8(const char *cp949) {
        if (cp949 == nullptr) return "<null>";
        bool ok = false;
        std::string text = Cp949ToUtf8(cp949, &ok);
        EXPECT_TRUE(ok) << "not code page 949";
        return text;
    }
};

// With no name given, null and the empty text alike, the folder is taken from lastFolder. Success
// clears lastFolder, so repeating the call finds neither a name nor a last download and ends with
// 1106 before any deletion.
TEST_F(LocalRemovalTest, EmptyNameRemovesTheLastDownloadOnce) {
    for (const char *empty : {"", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(empty ? "empty text" : "null");
        NextCase();
        const std::string x = store.PerUserFolder("X");
        PutCertificate(x);
        tav::State().lastFolder = "X";

        EXPECT_EQ(Utf8(TAV_LocalDelCert("u", empty)), kExpectedSuccessText);
        EXPECT_FALSE(store.Exists(x));
        EXPECT_EQ(tav::State().lastFolder, "");
        EXPECT_EQ(Touched(), RemovalOf(x));

        // The same call again has nothing to remove.
        fake.ClearCalls();
        auto before = store.Tree();
        EXPECT_EQ(TAV_LocalDelCert("u", empty), nullptr);
        EXPECT_EQ(Code(), 1106);
        EXPECT_EQ(Message(), Own(1106));
        EXPECT_TRUE(Touched().empty());
        EXPECT_EQ(store.Tree(), before);
    }
}

// The name decides alone: X stays on disk although it was the last download.
TEST_F(LocalRemovalTest, NamedFolderWinsOverTheLastDownload) {
    const std::string x = store.PerUserFolder("X"), y = store.PerUserFolder("Y");
    PutCertificate(x);
    PutCertificate(y);
    tav::State().lastFolder = "X";
    auto before = store.Tree();
    EXPECT_EQ(Utf8(TAV_LocalDelCert("u", "Y")), kExpectedSuccessText);
    EXPECT_EQ(Touched(), RemovalOf(y));
    EXPECT_EQ(store.Tree(),
              Without(before, {y, y + "\\signPri.key", y + "\\signCert.der", y + "\\CaPubs"}));
    // lastFolder is cleared even though it named X and Y was removed. A following call with an
    // empty name is therefore refused and does not remove X.
    EXPECT_EQ(tav::State().lastFolder, "");
}

TEST_F(LocalRemovalTest, RootsAreTriedByTheOperatingSystemRule) {
    enum Root { P, S };
    struct Case {
        const char *name;
        std::optional<unsigned long> major;
        bool perUserY, sharedY;          // where Y lies
        bool perUserExtra, sharedExtra;  // an extra file in Y there
        std::vector<Root> tried;
    } cases[] = {
        {"Y only under the shared root", 10ul, false, true, false, false, {P, S}},
        {"Y under both roots", 10ul, true, true, false, false, {P}},
        {"an extra file in the per-user Y", 10ul, true, true, true, false, {P, S}},
        {"extra files in both", 10ul, true, true, true, true, {P, S}},
        {"Y under neither root", 10ul, false, false, false, false, {P, S}},
        {"version 6, Y under both roots", 6ul, true, true, false, false, {P}},
        {"version 5, Y under both roots", 5ul, true, true, false, false, {S}},
        {"version 5, Y only under the per-user root", 5ul, true, false, false, false, {S}},
        {"version 5, Y under neither root", 5ul, false, false, false, false, {S}},
        {"failed version query", std::nullopt, true, true, false, false, {S}},
    };
    const std::string perUser = store.PerUserFolder("Y"), shared = store.SharedFolder("Y");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drop(perUser);
        Drop(shared);
        if (c.perUserY) PutCertificate(perUser);
        if (c.sharedY) PutCertificate(shared);
        if (c.perUserExtra) store.Write(perUser + "\\extra", "x");
        if (c.sharedExtra) store.Write(shared + "\\extra", "x");
        NextCase();
        tav::State().lastFolder = "X";
        fake.osMajor = c.major;
        auto before = store.Tree();

        EXPECT_EQ(Utf8(TAV_LocalDelCert("u", "Y")), kExpectedSuccessText);
        EXPECT_EQ(tav::State().lastFolder, "");

        std::vector<std::string> folders, gone;
        std::vector<std::string> ops = {"windowsDirectory", "osMajorVersion"};
        if (c.major && *c.major >= 6) ops.push_back("userName");
        for (Root r : c.tried) {
            const std::string &f = r == P ? perUser : shared;
            bool extra = r == P ? c.perUserExtra : c.sharedExtra;
            bool present = r == P ? c.perUserY : c.sharedY;
            folders.push_back(f);
            for (const auto &file : FilesOf(f)) gone.push_back(file);
            if (!extra) gone.push_back(f);
            // A deletion that fails is followed by a look whether the file
            // is still there: here only for files that never were.
            for (int file = 0; file < 3; ++file) {
                ops.push_back("fileDelete");
                if (!present) ops.push_back("pathExists");
            }
            ops.push_back("directoryRemove");
        }
        EXPECT_EQ(Touched(), RemovalsOf(folders));
        EXPECT_EQ(fake.OpSequence(), ops);
        EXPECT_EQ(store.Tree(), Without(before, gone));
    }
}

TEST_F(LocalRemovalTest, OnlyTheDirectoryStepDecidesWhetherTheSharedRootIsTried) {
    // A key that could not be deleted makes the call fail (1104), but every
    // step still runs as before.
    struct Case {
        const char *name;
        Op failing;
        // How many of the next calls fail: 1 spoils only the first, and -1 spoils each one until
        // the failure is switched off.
        int times;
        std::vector<std::string> gone;  // relative to Y under both roots
        int code;                       // 0: success
    } cases[] = {
        {"every deletion fails", Op::FileDelete, -1, {}, 1104},
        {"the first deletion fails",
         Op::FileDelete,
         1,
         {"P\\signCert.der", "P\\CaPubs", "S\\signPri.key", "S\\signCert.der", "S\\CaPubs", "S"},
         1104},
        {"the per-user directory stays",
         Op::DirectoryRemove,
         1,
         {"P\\signPri.key", "P\\signCert.der", "P\\CaPubs", "S\\signPri.key", "S\\signCert.der",
          "S\\CaPubs", "S"},
         0},
        {"no directory can be removed",
         Op::DirectoryRemove,
         -1,
         {"P\\signPri.key", "P\\signCert.der", "P\\CaPubs", "S\\signPri.key", "S\\signCert.der",
          "S\\CaPubs"},
         0},
    };
    const std::string perUser = store.PerUserFolder("Y"), shared = store.SharedFolder("Y");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drop(perUser);
        Drop(shared);
        PutCertificate(perUser);
        PutCertificate(shared);
        NextCase();
        tav::State().lastFolder = "X";
        auto before = store.Tree();
        fake.FailOp(c.failing, c.times);

        const char *r = TAV_LocalDelCert("u", "Y");
        // Switched off at once so that the failure does not spill over into the next case.
        fake.FailOp(c.failing, 0);
        if (c.code) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(Code(), c.code);
            EXPECT_EQ(Message(), Own(c.code));
        } else {
            EXPECT_EQ(Utf8(r), kExpectedSuccessText);
        }
        // All three deletions run under both roots, whatever they gave.
        EXPECT_EQ(Touched(), RemovalsOf({perUser, shared}));
        EXPECT_EQ(tav::State().lastFolder, "");
        std::vector<std::string> gone;
        // The first letter picks the root and the rest is appended to Y's path there: "P\CaPubs"
        // becomes CaPubs in the per-user folder, and a bare "S" becomes the shared folder itself.
        for (const auto &g : c.gone) gone.push_back((g[0] == 'P' ? perUser : shared) + g.substr(1));
        EXPECT_EQ(store.Tree(), Without(before, gone));
    }
}

// The upload carries the signing pair only, so the key-management pair in
// the folder may be the user's only copy: removing the folder afterwards
// keeps it (and with it the folder), and the call still succeeds.
TEST_F(LocalRemovalTest, TheKeyManagementPairStaysAfterUploadThenRemove) {
    for (bool bothRoots : {false, true}) {
        SCOPED_TRACE(bothRoots ? "under both roots" : "under the per-user root");
        const std::string y = store.PerUserFolder("Y"), shared = store.SharedFolder("Y");
        Drop(y);
        Drop(shared);
        PutCertificate(y);
        store.Write(y + "\\kmCert.der", "km certificate");
        store.Write(y + "\\kmPri.key", "km key");
        if (bothRoots) PutCertificate(shared);
        NextCase();
        Connected();
        fake.QueueReply("OK");
        ASSERT_NE(TAV_SetCert("u", "Y", ""), nullptr);
        for (const auto &c : fake.Calls())
            EXPECT_EQ(c.path.find("\\km"), std::string::npos) << "the upload read " << c.path;

        fake.ClearCalls();
        auto before = store.Tree();
        EXPECT_EQ(Utf8(TAV_LocalDelCert("u", "Y")), kExpectedSuccessText);
        // The per-user folder stays for the pair, so the shared one is tried.
        EXPECT_EQ(Touched(), RemovalsOf({y, shared}));
        EXPECT_EQ(store.Read(y + "\\kmCert.der"), "km certificate");
        EXPECT_EQ(store.Read(y + "\\kmPri.key"), "km key");
        std::vector<std::string> gone = FilesOf(y);
        if (bothRoots) {
            for (const auto &f : FilesOf(shared)) gone.push_back(f);
            gone.push_back(shared);
        }
        EXPECT_EQ(store.Tree(), Without(before, gone));
    }
}

// A key or certificate file that was there and could not be deleted (read
// only, immutable, held open by another program) fails the removal: 1104
// while the signing key stays, 1105 while only the certificate or the
// authority's certificates do.  Files that were never there, the
// key-management pair and files of the user's own do not: they are never
// deleted.
TEST_F(LocalRemovalTest, AFileThatStaysFailsTheRemoval) {
    struct Case {
        const char *name;
        std::vector<const char *> files;  // in the folder, none deletable
        int code;                         // 0: success
        bool folderStays;
    } cases[] = {
        {"the signing key", {"signPri.key"}, 1104, true},
        {"the signing certificate", {"signCert.der"}, 1105, true},
        {"the authority's certificates", {"CaPubs"}, 1105, true},
        {"a certificate and the key", {"CaPubs", "signPri.key"}, 1104, true},
        {"a certificate and the key-management key", {"signCert.der", "kmPri.key"}, 1105, true},
        {"nothing but the folder", {}, 0, false},
        {"only the key-management pair", {"kmCert.der", "kmPri.key"}, 0, true},
        {"only a file of the user's", {"notes.txt"}, 0, true},
    };
    const std::string y = store.PerUserFolder("Y");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drop(y);
        MakeTree(y);
        for (const char *f : c.files) store.Write(y + "\\" + f, f);
        NextCase();
        tav::State().lastFolder = "Y";
        tav::SetOutcome(tav::ERR_FETCH);  // an earlier outcome
        fake.FailOp(Op::FileDelete);
        const char *r = TAV_LocalDelCert("u", "");
        fake.FailOp(Op::FileDelete, 0);
        if (c.code) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(Code(), c.code);
            EXPECT_EQ(Message(), Own(c.code));
        } else {
            EXPECT_EQ(Utf8(r), kExpectedSuccessText);
            EXPECT_EQ(Code(), 1103);
        }
        // Every deletion was tried (under the shared root too while the
        // per-user folder stays), and the last download is forgotten.
        EXPECT_EQ(Touched(),
                  c.folderStays ? RemovalsOf({y, store.SharedFolder("Y")}) : RemovalOf(y));
        EXPECT_EQ(tav::State().lastFolder, "");
        EXPECT_EQ(store.Exists(y), c.folderStays);
        for (const char *f : c.files) EXPECT_TRUE(store.Exists(y + "\\" + f)) << f;
    }
}

TEST_F(LocalRemovalTest, FirstArgumentIsNeverRead) {
    const std::string x = store.PerUserFolder("X"), y = store.PerUserFolder("Y");
    struct Seen {
        std::string result;
        std::vector<std::string> touched;
        std::vector<std::string> tree;
        std::string lastFolder;
    };
    std::optional<Seen> first;
    // "X" is also the name of an existing folder. If the first argument were taken for a folder
    // name, X would disappear or the calls would differ from the first round.
    for (const char *userId : {static_cast<const char *>(nullptr), "", "user1", "X"}) {
        SCOPED_TRACE(userId ? userId : "<null>");
        Drop(x);
        Drop(y);
        PutCertificate(x);
        PutCertificate(y);
        NextCase();
        const char *r = TAV_LocalDelCert(userId, "Y");
        Seen seen{Utf8(r), Touched(), store.Tree(), tav::State().lastFolder};
        EXPECT_EQ(seen.result, kExpectedSuccessText);
        EXPECT_TRUE(store.Exists(x + "\\signPri.key"));
        EXPECT_FALSE(store.Exists(y));
        // The null round sets the pattern that the later rounds are compared with.
        if (!first) {
            first = seen;
            continue;
        }
        EXPECT_EQ(seen.touched, first->touched);
        EXPECT_EQ(seen.tree, first->tree);
        EXPECT_EQ(seen.lastFolder, first->lastFolder);
    }
}

// The name is put into the path byte for byte, without trimming, formatting or converting it. The
// plain Y folder is the control: if " Y" lost its blank on the way, Y would be removed in its
// place.
TEST_F(LocalRemovalTest, UnusualPlainNamesReachThePathsUnchanged) {
    const char *names[] = {" Y", "Y ", " Y ", ".Y", "Y.", "%s", "\xC8\xAB\xB1\xE6\xB5\xBF"};
    const std::string plainY = store.PerUserFolder("Y");
    PutCertificate(plainY);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        // Windows, for one, drops blanks and dots at the end of a name, so "Y." would lead to the
        // plain Y folder and the case would say nothing.
        if (!TempStore::KeepsName(name)) continue;  // no such folder can exist here
        const std::string folder = store.PerUserFolder(name);
        PutCertificate(folder);
        NextCase();
        auto before = store.Tree();
        EXPECT_EQ(Utf8(TAV_LocalDelCert("u", name)), kExpectedSuccessText);
        EXPECT_EQ(Touched(), RemovalOf(folder));
        EXPECT_EQ(store.Tree(), Without(before, {folder, folder + "\\signPri.key",
                                                 folder + "\\signCert.der", folder + "\\CaPubs"}));
        EXPECT_TRUE(store.Exists(plainY + "\\signPri.key"));
    }
}

// A successful removal changes the text but not the code. After an earlier refusal the host reads
// code 1106 together with the success text, so the returned pointer and not the code tells it the
// outcome.
TEST_F(LocalRemovalTest, SuccessWritesOnlyTheMessage) {
    struct Case {
        const char *name;
        std::function<void()> earlier;
        int code;
        // Whether an outcome has been published before. Without one the message stays null even
        // after the successful removal, and the text is to be had only from the return value.
        bool published;
    } cases[] = {
        {"no earlier outcome", [] {}, 0, false},
        {"an earlier refusal", [] { TAV_LocalDelCert(nullptr, ""); }, 1106, true},
        {"an earlier failed download", [] { TAV_GetCert("u"); }, 1103, true},
        {"an earlier toolkit failure",
         [] {
             Toolkit::FailNext(SK_INIT_CONTEXT, 17, "toolkit %s");
             TAV_Init();
         },
         17, true},
        {"the renewal check's information", [] { tav::SetOutcome(tav::INFO_VALID); }, 1114, true},
    };
    const std::string y = store.PerUserFolder("Y");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drop(y);
        PutCertificate(y);
        NextCase();
        Toolkit::Reset();
        Connected();
        c.earlier();
        // Makes sure the earlier step really produced its outcome; otherwise the unchanged code
        // below would prove nothing.
        ASSERT_EQ(Code(), c.code);

        const char *r = TAV_LocalDelCert("u", "Y");
        EXPECT_EQ(Utf8(r), kExpectedSuccessText);
        EXPECT_FALSE(store.Exists(y));
        EXPECT_EQ(Code(), c.code);
        if (c.published) {
            EXPECT_EQ(Utf8(TAV_GetErrorMsg()), kExpectedSuccessText);
        } else {
            EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
        }
    }
}

// A name is refused if it contains a backslash, a slash or a colon, or consists only of dots and
// blanks. A colon could name a drive or, as in "Y:stream", a stream of a file on NTFS. Windows
// strips dots and blanks from the end of a path, so "..." or a single blank could end up meaning
// the root itself, and removal would then work on the wrong directory.
TEST_F(LocalRemovalTest, NamesThatLeaveTheStoreAreRefused) {
    const char *names[] = {
        "\\",
        "/",
        ":",
        ".",
        "..",
        "a\\b",
        "a/b",
        "C:",
        "Y:stream",
        "Y\\",
        "\\Y",
        "..\\Victim",
        "../Victim",
        "..\\..\\SignKorea",
        "C:\\Program Files",
        "\\\\server\\share",
        "...",
        " ",
        ". .",
        " .. ",
    };
    const std::string x = store.PerUserFolder("X");
    PutCertificate(x);
    PutCertificate(store.SharedFolder("X"));
    PutCertificate(kVictimShared);
    PutCertificate(kVictimPerUser);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        NextCase();
        // Gives the call something it could remove by mistake: a refused name must not be treated
        // like an empty one, which would fall back to X. Nor may it clear lastFolder.
        tav::State().lastFolder = "X";
        auto before = store.Tree();
        EXPECT_EQ(TAV_LocalDelCert("u", name), nullptr);
        EXPECT_EQ(Code(), 1106);
        EXPECT_EQ(Message(), Own(1106));
        EXPECT_EQ(tav::State().lastFolder, "X");
        // Refused before a root is chosen or anything is touched.
        EXPECT_TRUE(Touched().empty());
        EXPECT_EQ(fake.CountOf(Op::OsMajorVersion), 0);
        EXPECT_EQ(fake.CountOf(Op::UserName), 0);
        EXPECT_EQ(store.Tree(), before);
    }
    // The last download is still there to be removed.
    fake.ClearCalls();
    EXPECT_EQ(Utf8(TAV_LocalDelCert("u", "")), kExpectedSuccessText);
    // X lies under both roots, but the per-user folder goes completely, so the shared copy is not
    // touched.
    EXPECT_EQ(Touched(), RemovalOf(x));
    // Checked once after the whole list, so an escape through any of the names would show here.
    EXPECT_TRUE(store.Exists(kVictimShared + std::string("\\signPri.key")));
    EXPECT_TRUE(store.Exists(kVictimPerUser + std::string("\\signPri.key")));
}

}  // namespace
}  // namespace tavtest

namespace tavtest {
namespace {

// Without a user name, removal reads its roots as the upload does.
using RemovalRootTest = StoreTest;

// The per-user path cannot be formed without the name, so that root is skipped and the shared one
// is used. The call reports success although the per-user copy is still there. A download that
// needs the per-user root fails in the same situation.
TEST_F(RemovalRootTest, WithoutAUserNameRemovalTouchesOnlyTheSharedRoot) {
    PutFolder(store.PerUserFolder("F"), "PK", "PC");
    PutFolder(store.SharedFolder("F"), "SK", "SC");
    fake.FailOp(Op::UserName);
    ASSERT_NE(TAV_LocalDelCert(nullptr, "F"), nullptr);
    EXPECT_FALSE(store.Exists(store.SharedFolder("F")));
    EXPECT_TRUE(store.Exists(PerUserFile("F", "signPri.key")));
    for (const auto &c : fake.Calls())
        EXPECT_EQ(c.path.find("\\Users\\"), std::string::npos) << c.path;
}

}  // namespace
}  // namespace tavtest
