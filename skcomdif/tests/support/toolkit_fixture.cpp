// SPDX-License-Identifier: Apache-2.0
// toolkit_fixture.cpp - the temporary workstation of toolkit_fixture.h.
#include "toolkit_fixture.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>

namespace skctest {

// Builds a fresh workstation for each test and runs the toolkit against it. store_ is constructed
// before this body, so TAV_DRIVE_ROOT already points at the temporary drive when the directories
// are added; SetUp then initialises context_. Tests place folders with PutPair or PutFolder, fill
// a Record and pass it to SelectAndPreset, which uses that same context_.
ToolkitTest::ToolkitTest() {
    setenv("TAV_USER_NAME", "kim", 1);
    setenv("TAV_WINDOWS_DIR", "C:\\WINDOWS", 1);
    setenv("TAV_OS_MAJOR", "10", 1);
    // The whole skeleton, drive directory included, whatever TempDrive
    // made of it already.
    std::filesystem::create_directories(store_.HostPath(skctest::TempDrive::kSharedRoot));
    std::filesystem::create_directories(store_.HostPath(store_.PerUserRoot()));
    std::filesystem::create_directories(store_.HostPath("C:\\WINDOWS"));
}

ToolkitTest::~ToolkitTest() {
    // This body runs before store_ is destroyed, so the drive and TAV_DRIVE_ROOT still exist
    // during the toolkit's cleanup.
    sk_if_CleanUp(0);
    sk_if_SetExipreCheckSkip(0);
}

// ASSERT_EQ needs a function returning void, which rules out the constructor; a failure here makes
// GoogleTest skip the test body.
void ToolkitTest::SetUp() { ASSERT_EQ(sk_if_cert_InitContextApp(&context_, 0, 0), 0); }

std::string ToolkitTest::FolderPath(Root root, const std::string &folder) const {
    return root == Root::kPerUser ? store_.PerUserFolder(folder) : store_.SharedFolder(folder);
}

std::string ToolkitTest::FilePath(Root root, const std::string &folder, const char *file) const {
    return FolderPath(root, folder) + "\\" + file;
}

void ToolkitTest::PutFolder(Root root, const std::string &folder, const Bytes &cert,
                            const Bytes *keyFile) {
    store_.MakeDirectory(FolderPath(root, folder));
    store_.Write(FilePath(root, folder, "signCert.der"), ToString(cert));
    // A null keyFile gives a folder with a certificate but no key.
    if (keyFile) store_.Write(FilePath(root, folder, "signPri.key"), ToString(*keyFile));
}

void ToolkitTest::PutPair(Root root, const std::string &folder, const Pair &pair) {
    Bytes cert = Der(pair.cert.get());
    PutFolder(root, folder, cert, &pair.keyFile);
}

Bytes ToolkitTest::ReadFile(Root root, const std::string &folder, const char *file) const {
    return ToBytes(store_.Read(FilePath(root, folder, file)));
}

std::unique_ptr<CertSelect> ToolkitTest::Record(const std::string &folder,
                                                const std::string &password,
                                                const std::string &newPassword) const {
    std::unique_ptr<CertSelect> record(new CertSelect);
    std::memset(record.get(), 0, sizeof *record);
    // Copying at most size minus one keeps the last zero byte from memset, so longer text is cut
    // but stays terminated.
    std::strncpy(record->folderName, folder.c_str(), sizeof record->folderName - 1);
    std::strncpy(record->password, password.c_str(), sizeof record->password - 1);
    std::strncpy(record->newPassword, newPassword.c_str(), sizeof record->newPassword - 1);
    return record;
}

int ToolkitTest::SelectAndPreset(CertSelect *record, unsigned mode) {
    // The two calls signal failure differently: zero here, a negative value below.
    if (!sk_if_CertSetSelectExt(record, mode, SELECT_OPTIONS)) return sk_if_GetLastErrorCode();
    if (sk_if_cert_preset_context(&context_, record) < 0) return sk_if_GetLastErrorCode();
    return 0;
}

TestCa &ToolkitTest::Ca() {
    // Built on first use and then shared by the later tests in the process.
    static TestCa ca;
    return ca;
}

}  // namespace skctest
