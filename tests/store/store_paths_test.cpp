// SPDX-License-Identifier: Apache-2.0
// The store's roots and paths: the drive, the user and the operating-system
// rule as the platform reports them, the texts every path is formed from,
// and which directories are created before a certificate is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "store/store.h"
#include "temp_store.h"

namespace tavtest {
namespace {

using tav::CertificateFile;
using tav::StoreRoot;

const char kSharedUser[] = "C:\\Program Files\\NPKI\\SignKorea\\User";

class StorePathsTest : public LibraryTest {
  protected:
    // The paths handed to one kind of call, in order.
    std::vector<std::string> PathsOf(Op op) const {
        std::vector<std::string> out;
        for (const auto &c : fake.CallsOf(op)) out.push_back(c.path);
        return out;
    }
};

TEST_F(StorePathsTest, DriveIsTheWindowsDirectoryUpToItsFirstColon) {
    struct Case {
        const char *name;
        std::string windowsDirectory;
        bool queryFails;
        std::string drive;
    } cases[] = {
        {"C:\\WINDOWS", "C:\\WINDOWS", false, "C"},
        {"D:\\WINNT", "D:\\WINNT", false, "D"},
        {"case is kept", "e:\\Windows", false, "e"},
        {"a text without a colon stays whole", "\\WINDOWS", false, "\\WINDOWS"},
        {"only the first colon cuts", "AB:\\x:y", false, "AB"},
        {"colon first", ":\\WINDOWS", false, ""},
        {"a directory that does not fit the buffer", "Z:\\" + std::string(300, 'W'), false, ""},
        {"failed query", "C:\\WINDOWS", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        fake.windowsDirectory = c.windowsDirectory;
        if (c.queryFails) fake.FailOp(Op::WindowsDirectory, 1);
        EXPECT_EQ(tav::WindowsDrive(), c.drive);
        auto calls = fake.CallsOf(Op::WindowsDirectory);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].count, 260);
    }
}

TEST_F(StorePathsTest, UserNameIsAskedWithSize255) {
    struct Case {
        const char *name;
        std::string userName;
        bool queryFails;
        std::string expected;
    } cases[] = {
        {"kim", "kim", false, "kim"},
        {"254 characters fit", std::string(254, 'u'), false, std::string(254, 'u')},
        {"failed query", "kim", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        fake.userName = c.userName;
        if (c.queryFails) fake.FailOp(Op::UserName, 1);
        EXPECT_EQ(tav::CurrentUserName(), c.expected);
        auto calls = fake.CallsOf(Op::UserName);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].count, 255);
    }
}

TEST_F(StorePathsTest, RootsFollowTheWindowsDirectoryAndTheUser) {
    struct Case {
        std::string windowsDirectory;
        std::string user;
        std::string sharedRoot;
        std::string perUserRoot;
    } cases[] = {
        {"C:\\WINDOWS", "kim", "C:\\Program Files\\NPKI\\SignKorea\\User",
         "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User"},
        {"D:\\WINNT", "kim", "D:\\Program Files\\NPKI\\SignKorea\\User",
         "D:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User"},
        {"C:\\WINDOWS", "Lee Min", "C:\\Program Files\\NPKI\\SignKorea\\User",
         "C:\\Users\\Lee Min\\AppData\\LocalLow\\NPKI\\SignKorea\\User"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.windowsDirectory + " " + c.user);
        fake.windowsDirectory = c.windowsDirectory;
        fake.userName = c.user;
        std::string drive = tav::WindowsDrive();
        std::string user = tav::CurrentUserName();
        EXPECT_EQ(tav::FillTemplate(tav::kSharedRootTemplate, drive), c.sharedRoot);
        EXPECT_EQ(tav::FillTemplate(tav::kPerUserRootTemplate, drive, user), c.perUserRoot);
        // A certificate folder lies directly under its root.
        EXPECT_EQ(tav::CertificateFolderPath(StoreRoot::SharedStore, drive, user, "F"),
                  c.sharedRoot + "\\F");
        EXPECT_EQ(tav::CertificateFolderPath(StoreRoot::PerUserStore, drive, user, "F"),
                  c.perUserRoot + "\\F");
    }
}

TEST_F(StorePathsTest, FolderAndFilePathsTakeTheFolderNameUnchanged) {
    struct Case {
        const char *name;
        std::string drive, user, folder;
        std::string sharedFolder, perUserFolder;
    } cases[] = {
        {"plain", "C", "kim", "F", "C:\\Program Files\\NPKI\\SignKorea\\User\\F",
         "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\F"},
        {"blanks are kept", "C", "kim", " F ", "C:\\Program Files\\NPKI\\SignKorea\\User\\ F ",
         "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\ F "},
        {"case is kept", "D", "Kim", "cn=Hong,ou=RA",
         "D:\\Program Files\\NPKI\\SignKorea\\User\\cn=Hong,ou=RA",
         "D:\\Users\\Kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\cn=Hong,ou=RA"},
        {"a directive in a name is text", "C", "%s", "%s%d",
         "C:\\Program Files\\NPKI\\SignKorea\\User\\%s%d",
         "C:\\Users\\%s\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\%s%d"},
        {"code page 949 bytes", "C", "\xB1\xE8", "\xC8\xAB\xB1\xE6\xB5\xBF",
         "C:\\Program Files\\NPKI\\SignKorea\\User\\\xC8\xAB\xB1\xE6\xB5\xBF",
         "C:\\Users\\\xB1\xE8\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\\xC8\xAB\xB1\xE6\xB5\xBF"},
    };
    const struct {
        CertificateFile file;
        const char *suffix;
    } files[] = {
        {CertificateFile::SignPriKey, "\\signPri.key"},
        {CertificateFile::SignCertDer, "\\signCert.der"},
        {CertificateFile::CaPubs, "\\CaPubs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string shared = tav::CertificateFolderPath(StoreRoot::SharedStore, c.drive, c.user,
                                                        c.folder);
        std::string perUser = tav::CertificateFolderPath(StoreRoot::PerUserStore, c.drive, c.user,
                                                         c.folder);
        EXPECT_EQ(shared, c.sharedFolder);
        EXPECT_EQ(perUser, c.perUserFolder);
        // The shared root has no user in it.
        EXPECT_EQ(
            tav::CertificateFolderPath(StoreRoot::SharedStore, c.drive, "someone else", c.folder),
            c.sharedFolder);
        for (const auto &f : files) {
            SCOPED_TRACE(f.suffix);
            EXPECT_EQ(tav::CertificateFilePath(shared, f.file), c.sharedFolder + f.suffix);
            EXPECT_EQ(tav::CertificateFilePath(perUser, f.file), c.perUserFolder + f.suffix);
        }
        // The full-path templates give the same texts as folder and suffix.
        EXPECT_EQ(tav::FillTemplate(tav::kSharedKeyFileTemplate, c.drive, c.folder),
                  tav::CertificateFilePath(shared, CertificateFile::SignPriKey));
        EXPECT_EQ(tav::FillTemplate(tav::kSharedCertFileTemplate, c.drive, c.folder),
                  tav::CertificateFilePath(shared, CertificateFile::SignCertDer));
        EXPECT_EQ(tav::FillTemplate(tav::kPerUserKeyFileTemplate, c.drive, c.user, c.folder),
                  tav::CertificateFilePath(perUser, CertificateFile::SignPriKey));
        EXPECT_EQ(tav::FillTemplate(tav::kPerUserCertFileTemplate, c.drive, c.user, c.folder),
                  tav::CertificateFilePath(perUser, CertificateFile::SignCertDer));
    }
}

TEST_F(StorePathsTest, PerUserStoreFromVersion6On) {
    struct Case {
        const char *name;
        std::optional<unsigned long> major;
        bool expected;
    } cases[] = {
        {"0", 0ul, false},
        {"5 (XP)", 5ul, false},
        {"6 (Vista)", 6ul, true},
        {"10", 10ul, true},
        {"0xFFFFFFFF compares unsigned", 0xFFFFFFFFul, true},
        {"failed query", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        fake.osMajor = c.major;
        EXPECT_EQ(tav::IsPerUserStoreOs(), c.expected);
        EXPECT_EQ(fake.CountOf(Op::OsMajorVersion), 1);
    }
}

TEST_F(StorePathsTest, PlainPathComponents) {
    struct Case {
        const char *name;
        bool plain;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {".", false},
        {"..", false},
        {"\\", false},
        {"/", false},
        {":", false},
        {"a\\b", false},
        {"a/b", false},
        {"C:", false},
        {"F:stream", false},
        {"..\\User", false},
        {"F\\", false},
        {"F", true},
        {"...", false},  // Windows resolves dots and blanks alone upwards
        {".F", true},
        {"F.", true},
        {"...", false},  // Windows resolves dots and blanks alone upwards
        {" ", false},
        {"...", false},  // Windows resolves dots and blanks alone upwards
        {"%s", true},
        {"cn=Hong,ou=RA", true},
        {"\xC8\xAB\xB1\xE6\xB5\xBF", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "<null>");
        EXPECT_EQ(tav::IsPlainPathComponent(c.name), c.plain);
    }
}

class StoreDirectoriesTest : public StorePathsTest {
  protected:
    // Creates the directories of a Windows path, the path included.
    void MakeTree(const TempStore &store, const std::string &windowsPath) {
        for (size_t i = windowsPath.find('\\'); i != std::string::npos;
             i = windowsPath.find('\\', i + 1)) {
            store.MakeDirectory(windowsPath.substr(0, i));
        }
        store.MakeDirectory(windowsPath);
    }
};

TEST_F(StoreDirectoriesTest, EnsureDirectoryCreatesOnlyWhatIsMissing) {
    struct Case {
        const char *name;
        std::string path;
        int creations;
        bool created;
    } cases[] = {
        {"existing directory", "C:\\Program Files", 0, false},
        {"a file stands at the path", "C:\\Program Files\\readme", 0, false},
        {"missing, parent exists", "C:\\Program Files\\NPKI", 1, true},
        {"missing, parent missing", "C:\\Program Files\\NPKI\\SignKorea", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempStore store;
        store.Write("C:\\Program Files\\readme", "text");
        auto expected = store.Tree();
        if (c.created) {
            expected.push_back(c.path + "\\");
            std::sort(expected.begin(), expected.end());
        }
        fake.ClearCalls();
        tav::EnsureDirectory(c.path);
        EXPECT_EQ(PathsOf(Op::PathExists), std::vector<std::string>{c.path});
        EXPECT_EQ(PathsOf(Op::DirectoryCreate), std::vector<std::string>(c.creations, c.path));
        EXPECT_EQ(store.Tree(), expected);
    }
}

TEST_F(StoreDirectoriesTest, SharedTreeIsCreatedTopDown) {
    const std::string npki = "C:\\Program Files\\NPKI";
    const std::string signKorea = npki + "\\SignKorea";
    const std::string user = signKorea + "\\User";
    const std::string folder = user + "\\F";
    struct Case {
        const char *name;
        std::string existing;  // the deepest directory there before; empty: none
        std::vector<std::string> created;
    } cases[] = {
        {"no NPKI tree", "", {npki, signKorea, user, folder}},
        {"NPKI only", npki, {signKorea, user, folder}},
        {"root present", user, {folder}},
        {"folder present", folder, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempStore store;
        if (!c.existing.empty()) MakeTree(store, c.existing);
        fake.ClearCalls();
        EXPECT_EQ(tav::PrepareCertificateFolder(StoreRoot::SharedStore, "C", "kim", "F"), folder);
        EXPECT_EQ(PathsOf(Op::DirectoryCreate), c.created);
        for (const auto &dir : {npki, signKorea, user, folder})
            EXPECT_TRUE(store.IsDirectory(dir)) << dir;
    }
}

TEST_F(StoreDirectoriesTest, ProgramsFolderIsNeverCreated) {
    TempStore store;
    store.Hide("C:\\Program Files");
    auto before = store.Tree();
    fake.ClearCalls();
    std::string folder = tav::PrepareCertificateFolder(StoreRoot::SharedStore, "C", "kim", "F");
    EXPECT_EQ(folder, std::string(kSharedUser) + "\\F");
    for (const auto &p : PathsOf(Op::DirectoryCreate)) EXPECT_NE(p, "C:\\Program Files");
    EXPECT_EQ(store.Tree(), before);
    EXPECT_EQ(
        tav::WriteWholeFile(tav::CertificateFilePath(folder, CertificateFile::SignPriKey), "k", 1),
        -1);
    EXPECT_EQ(store.Tree(), before);
}

TEST_F(StoreDirectoriesTest, PerUserRootIsCreatedOnlyUnderExistingParents) {
    const std::string root = "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
    const std::string folder = root + "\\F";
    struct Case {
        const char *name;
        bool parents;
    } cases[] = {
        {"NPKI\\SignKorea under LocalLow", true},
        {"LocalLow without NPKI", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempStore store("kim", c.parents);
        auto before = store.Tree();
        fake.ClearCalls();
        EXPECT_EQ(tav::PrepareCertificateFolder(StoreRoot::PerUserStore, "C", "kim", "F"), folder);
        // The parents are never asked for, let alone created.
        EXPECT_EQ(PathsOf(Op::DirectoryCreate), (std::vector<std::string>{root, folder}));
        int written = tav::WriteWholeFile(folder + "\\signPri.key", "key", 3);
        if (c.parents) {
            EXPECT_TRUE(store.IsDirectory(folder));
            EXPECT_EQ(written, 0);
            EXPECT_EQ(store.Read(folder + "\\signPri.key"), "key");
        } else {
            EXPECT_EQ(written, -1);
            EXPECT_EQ(store.Tree(), before);
        }
    }
}

TEST_F(StoreDirectoriesTest, WithoutAWindowsDirectoryNothingInTheStoreIsReached) {
    TempStore store;
    MakeTree(store, std::string(kSharedUser) + "\\F");
    store.Write(std::string(kSharedUser) + "\\F\\signPri.key", "old");
    fake.FailOp(Op::WindowsDirectory);
    std::string drive = tav::WindowsDrive();
    auto before = store.Tree();
    std::string folder = tav::PrepareCertificateFolder(StoreRoot::SharedStore, drive, "kim", "F");
    EXPECT_EQ(tav::WriteWholeFile(tav::CertificateFilePath(folder, CertificateFile::SignPriKey),
                                  "new", 3),
              -1);
    tav::FileBlock block;
    EXPECT_EQ(
        tav::ReadWholeFile(tav::CertificateFilePath(folder, CertificateFile::SignPriKey), &block),
        -1);
    EXPECT_EQ(store.Tree(), before);
    EXPECT_EQ(store.Read(std::string(kSharedUser) + "\\F\\signPri.key"), "old");
}

}  // namespace
}  // namespace tavtest
