// SPDX-License-Identifier: Apache-2.0
// store_layout_test.cpp - the stand-in's own store paths and file access,
// checked against paths written out in full: the toolkit must find a
// certificate where a workstation keeps it, whatever the library thinks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/drive_map.h"
#include "errors.h"
#include "local_files.h"
#include "local_store.h"
#include "store_layout.h"

namespace {

namespace fs = std::filesystem;

// A fresh drive root with the machine's answers set; what the toolkit sees
// is exactly what the test writes under it.
class Workstation : public ::testing::Test {
  protected:
    // Each test gets a directory of its own, and all four settings are written again here, so a
    // test that changes one, such as TAV_OS_MAJOR, does not affect the next Workstation test.
    void SetUp() override {
        char pattern[] = "/tmp/skc-layout-XXXXXX";
        // mkdtemp fills in the X's in place, so pattern has to be a writable array, and it holds
        // the real path only after this call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("TAV_DRIVE_ROOT", root_.c_str(), 1);
        setenv("TAV_WINDOWS_DIR", "C:\\WINDOWS", 1);
        setenv("TAV_USER_NAME", "kim", 1);
        setenv("TAV_OS_MAJOR", "10", 1);
    }
    void TearDown() override {
        fs::remove_all(root_);
        unsetenv("TAV_DRIVE_ROOT");
    }
    // Puts a file at a host path below the drive root, directories made.
    void Put(const std::string &hostPath, const std::string &bytes) {
        // The join is done on strings because hostPath starts with a slash: the / operator of
        // fs::path would drop root_ in front of an absolute path.
        fs::create_directories(fs::path(root_ + hostPath).parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the code under test looks for it.
        std::ofstream(root_ + hostPath, std::ios::binary) << bytes;
    }
    // The iteration order is unspecified, so a comparison with a fixed vector holds only for a
    // directory of at most one entry.
    std::vector<std::string> Entries(const std::string &hostDir) {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(root_ + hostDir))
            names.push_back(e.path().filename());
        return names;
    }
    std::string root_;
};

// --- The layout ---------------------------------------------------------------

struct PathCase {
    const char *name;
    // Built by the layout functions under test, while expected is spelled out by hand, so a
    // mistake in a shared path constant cannot hide on both sides.
    std::string formed;
    const char *expected;
};

// GoogleTest finds this overload because it is in the namespace of PathCase, and then shows the
// case name instead of a dump of the struct's bytes.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

// No machine settings are needed here: the drive and the user name reach the layout functions as
// arguments.
class LayoutPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(LayoutPaths, AreTheWorkstationsOwn) { EXPECT_EQ(GetParam().formed, GetParam().expected); }

// The lambda at the end turns each case name into part of the test name, so the names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Literal, LayoutPaths,
    ::testing::Values(
        PathCase{"SharedRoot", skc::SharedRoot("C"), "C:\\Program Files\\NPKI\\SignKorea\\User"},
        PathCase{"PerUserRoot", skc::PerUserRoot("C", "kim"),
                 "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User"},
        PathCase{"SharedCert", skc::SignCertPath(skc::FolderIn(skc::SharedRoot("C"), "F")),
                 "C:\\Program Files\\NPKI\\SignKorea\\User\\F\\signCert.der"},
        PathCase{"SharedKey", skc::SignKeyPath(skc::FolderIn(skc::SharedRoot("C"), "F")),
                 "C:\\Program Files\\NPKI\\SignKorea\\User\\F\\signPri.key"},
        PathCase{"PerUserCert", skc::SignCertPath(skc::FolderIn(skc::PerUserRoot("C", "kim"), "F")),
                 "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\F\\signCert.der"},
        PathCase{"PerUserKey",
                 skc::SignKeyPath(skc::FolderIn(skc::PerUserRoot("D", "Lee"), "cn=Hong")),
                 "D:\\Users\\Lee\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\cn=Hong\\signPri.key"},
        PathCase{"BlanksKept", skc::FolderIn(skc::SharedRoot("C"), " F "),
                 "C:\\Program Files\\NPKI\\SignKorea\\User\\ F "}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST(LayoutNames, PlainComponentsOnly) {
    // Dots and blanks are accepted as long as the name holds something else as well, and so are
    // the = and , of a distinguished name.
    for (const char *good : {"F", "cn=Hong,ou=RA", ".F", "a.b", " F "}) {
        EXPECT_TRUE(skc::IsPlainComponent(good)) << good;
    }
    // Refused are the empty name, names of nothing but dots and blanks, and names with a
    // backslash, a slash or a colon, which would change the path they are put into.
    for (const char *bad : {"", ".", "..", "...", " ", ". .", "a\\b", "a/b", "C:x"}) {
        EXPECT_FALSE(skc::IsPlainComponent(bad)) << '"' << bad << '"';
    }
}

TEST_F(Workstation, MachineAnswersComeFromTheSettings) {
    EXPECT_EQ(skc::WindowsDrive(), "C");
    // Only the drive letter of the Windows directory counts, so D:\WINNT gives D whatever the
    // folder is called.
    setenv("TAV_WINDOWS_DIR", "D:\\WINNT", 1);
    EXPECT_EQ(skc::WindowsDrive(), "D");
    EXPECT_EQ(skc::UserName(), "kim");
    EXPECT_TRUE(skc::HasPerUserStore());
    // Versions 6 and 5 are the two sides of the boundary: 6 still has a per-user store, 5 does
    // not.
    setenv("TAV_OS_MAJOR", "6", 1);
    EXPECT_TRUE(skc::HasPerUserStore());
    setenv("TAV_OS_MAJOR", "5", 1);
    EXPECT_FALSE(skc::HasPerUserStore());
    setenv("TAV_OS_MAJOR", "x", 1);  // a version query that fails
    EXPECT_FALSE(skc::HasPerUserStore());
}

// --- The drive map shared with the library's POSIX stand-in ------------------

TEST_F(Workstation, DriveMapPlacesPathsUnderTheDriveRoot) {
    // An accepted path loses its colon, gets a lower-case drive letter and has its backslashes
    // turned round: C:\Users\kim and c:\Users\kim both land under /c/Users/kim. Dot components,
    // empty components, forward slashes and anything but a letter before the colon are refused, so
    // no result can climb out of the drive root.
    struct {
        const char *windows;
        std::string host;  // "" when refused
    } cases[] = {
        {"C:\\Program Files\\NPKI\\SignKorea\\User\\F\\signCert.der",
         root_ + "/c/Program Files/NPKI/SignKorea/User/F/signCert.der"},
        {"c:\\Users\\kim", root_ + "/c/Users/kim"},
        {"D:\\x", root_ + "/d/x"},
        {"C:", root_ + "/c"},
        {"C:\\a\\..\\b", ""},
        {"C:\\.\\b", ""},
        {"C:\\a\\\\b", ""},
        {"C:/a", ""},
        {"C:\\a/b", ""},
        {"\\a\\b", ""},
        {":\\a", ""},
        {"..:\\a", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(tav::MapDrivePath(c.windows), c.host) << c.windows;
    EXPECT_EQ(tav::MapDrivePath(nullptr), "");
}

// --- Finding a folder ---------------------------------------------------------

TEST_F(Workstation, FindsTheSharedFolderWhereTheWorkstationKeepsIt) {
    // A single byte stands in for the certificate and there is no key file, so finding the folder
    // must not depend on parsing the one or on having the other.
    Put("/c/Program Files/NPKI/SignKorea/User/F/signCert.der", "C");
    std::string path;
    ASSERT_EQ(skc::LocateFolder("F", &path), skc::Code::kNone);
    EXPECT_EQ(path, "C:\\Program Files\\NPKI\\SignKorea\\User\\F");
}

TEST_F(Workstation, PerUserFolderComesFirst) {
    // The same folder name exists in both stores, so the path that comes back shows which store
    // was searched first.
    Put("/c/Program Files/NPKI/SignKorea/User/F/signCert.der", "S");
    Put("/c/Users/kim/AppData/LocalLow/NPKI/SignKorea/User/F/signCert.der", "P");
    std::string path;
    ASSERT_EQ(skc::LocateFolder("F", &path), skc::Code::kNone);
    EXPECT_EQ(path, "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\F");

    // An older Windows has no per-user store: the shared folder is the one.
    setenv("TAV_OS_MAJOR", "5", 1);
    ASSERT_EQ(skc::LocateFolder("F", &path), skc::Code::kNone);
    EXPECT_EQ(path, "C:\\Program Files\\NPKI\\SignKorea\\User\\F");
}

TEST_F(Workstation, FolderElsewhereIsNotFound) {
    // Near misses of the layout: none of them is a certificate folder.
    Put("/c/Program Files/NPKI/SignKorea/F/signCert.der", "x");
    // The misses differ from the real layout in one step each: the User level left out, Local
    // instead of LocalLow, another user's profile, and another drive.
    Put("/c/Users/kim/AppData/Local/NPKI/SignKorea/User/F/signCert.der", "x");
    Put("/c/Users/lee/AppData/LocalLow/NPKI/SignKorea/User/F/signCert.der", "x");
    Put("/d/Program Files/NPKI/SignKorea/User/F/signCert.der", "x");
    std::string path;
    EXPECT_EQ(skc::LocateFolder("F", &path), skc::Code::kFolderNotFound);
    // A name that is no plain component gets its own code, which keeps a bad argument apart from a
    // folder that is merely absent.
    EXPECT_EQ(skc::LocateFolder("..", &path), skc::Code::kBadFolderName);
    EXPECT_EQ(skc::LocateFolder("a\\F", &path), skc::Code::kBadFolderName);
}

// --- Files ----------------------------------------------------------------------

TEST_F(Workstation, ReplaceLeavesExactlyTheNewBytesAndNoTemporary) {
    const std::string dir = "/c/Program Files/NPKI/SignKorea/User/F";
    // The old content is much longer than the new, so writing over it without truncation would
    // leave a tail of o's and fail the comparison below.
    Put(dir + "/signPri.key", std::string(5000, 'o'));
    const std::string key = "C:\\Program Files\\NPKI\\SignKorea\\User\\F\\signPri.key";
    ASSERT_TRUE(skc::ReplaceLocalFile(key, {'n', 'e', 'w'}));
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(skc::ReadLocalFile(key, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
    // A temporary file left beside the key would show up here as a second entry.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"signPri.key"});
    struct stat st;
    ASSERT_EQ(stat((root_ + dir + "/signPri.key").c_str(), &st), 0);
    // Put sets no mode, so the replacement itself has to see to it that only the owner can read
    // and write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Workstation, FailedReplaceKeepsTheOldFileAndLeavesNothing) {
    const std::string dir = "/c/Program Files/NPKI/SignKorea/User/F";
    // A directory where the key file should be cannot be replaced.
    fs::create_directories(root_ + dir + "/signPri.key");
    EXPECT_FALSE(
        skc::ReplaceLocalFile("C:\\Program Files\\NPKI\\SignKorea\\User\\F\\signPri.key", {'x'}));
    EXPECT_TRUE(fs::is_directory(root_ + dir + "/signPri.key"));
    // The directory is still the only entry, so whatever the failed attempt wrote has been removed
    // again.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"signPri.key"});
    // Nor can a file in a folder that does not exist.
    EXPECT_FALSE(
        skc::ReplaceLocalFile("C:\\Program Files\\NPKI\\SignKorea\\User\\G\\signPri.key", {'x'}));
    // A failed replace must not create the missing folder on the way.
    EXPECT_FALSE(fs::exists(root_ + "/c/Program Files/NPKI/SignKorea/User/G"));
}

TEST_F(Workstation, ReadRefusesWhatIsNoCertificateFile) {
    // Four known bytes go in, so that a failed read which clears or partly fills the buffer is
    // noticed below.
    std::vector<unsigned char> bytes{'k', 'e', 'p', 't'};
    EXPECT_FALSE(skc::ReadLocalFile("C:\\missing", &bytes));
    fs::create_directories(root_ + "/c/dir");
    EXPECT_FALSE(skc::ReadLocalFile("C:\\dir", &bytes));
    // One byte over the limit is the smallest size that has to be refused.
    Put("/c/big", std::string(skc::kMaxFileSize + 1, 'b'));
    EXPECT_FALSE(skc::ReadLocalFile("C:\\big", &bytes));
    EXPECT_EQ(bytes.size(), 4u);  // untouched on failure
    Put("/c/empty", "");
    // An empty file is a success that empties the buffer, unlike the failures above, which leave
    // it alone.
    ASSERT_TRUE(skc::ReadLocalFile("C:\\empty", &bytes));
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
