// SPDX-License-Identifier: Apache-2.0
// store_paths.cpp - the store's roots, its path templates, the drive, the
// user and the operating-system rule, and directory preparation.
#include "store/store.h"

#include <string.h>

#include "platform/platform.h"

namespace tav {

const char kSharedTreeFirstLevel[] = "%s:\\Program Files\\NPKI";
const char kSharedTreeSecondLevel[] = "%s:\\Program Files\\NPKI\\SignKorea";
const char kSharedRootTemplate[] = "%s:\\Program Files\\NPKI\\SignKorea\\User";
const char kSharedFolderTemplate[] = "%s:\\Program Files\\NPKI\\SignKorea\\User\\%s";
const char kSharedKeyFileTemplate[] = "%s:\\Program Files\\NPKI\\SignKorea\\User\\%s\\signPri.key";
const char kSharedCertFileTemplate[] =
    "%s:\\Program Files\\NPKI\\SignKorea\\User\\%s\\signCert.der";
const char kPerUserRootTemplate[] = "%s:\\Users\\%s\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
const char kPerUserFolderTemplate[] =
    "%s:\\Users\\%s\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\%s";
const char kPerUserKeyFileTemplate[] =
    "%s:\\Users\\%s\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\%s\\signPri.key";
const char kPerUserCertFileTemplate[] =
    "%s:\\Users\\%s\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\%s\\signCert.der";

const char kKeyFileSuffix[] = "\\signPri.key";
const char kCertFileSuffix[] = "\\signCert.der";
const char kCaPubsSuffix[] = "\\CaPubs";
const char kKmCertFileSuffix[] = "\\kmCert.der";
const char kKmKeyFileSuffix[] = "\\kmPri.key";

// Compatibility: the old client's sizes; a longer user name fails the query and is never cut.
// The buffers the system calls write into, and the sizes given to them.
constexpr unsigned kWindowsDirectoryBuffer = 260;
constexpr unsigned kUserNameBuffer = 256;
constexpr unsigned long kUserNameSize = 255;

std::string FillTemplate(const char *pathTemplate, const std::string &a, const std::string &b,
                         const std::string &c) {
    const std::string *texts[] = {&a, &b, &c};
    std::string out;
    int next = 0;
    for (const char *p = pathTemplate; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            if (next < 3) out += *texts[next];
            ++next;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Compatibility: both roots lie on the Windows directory's drive, wherever profiles live.
std::string WindowsDrive() {
    char buffer[kWindowsDirectoryBuffer] = {};
    // Without a Windows directory the drive is empty, and the paths formed
    // from it (":\Program Files...") name nothing that exists.
    if (Platform().windowsDirectory(buffer, kWindowsDirectoryBuffer) == 0) buffer[0] = '\0';
    buffer[kWindowsDirectoryBuffer - 1] = '\0';
    char *colon = strchr(buffer, ':');
    if (colon) *colon = '\0';
    return buffer;
}

std::string CurrentUserName() {
    char buffer[kUserNameBuffer] = {};
    unsigned long size = kUserNameSize;
    if (!Platform().userName(buffer, &size)) buffer[0] = '\0';
    buffer[kUserNameBuffer - 1] = '\0';
    return buffer;
}

bool IsUsableUserName(const std::string &user) { return IsPlainPathComponent(user.c_str()); }

// Compatibility: hosts' workstations keep per-user keys from major version 6 (Vista) on.
bool IsPerUserStoreOs() {
    unsigned long major = 0;
    if (!Platform().osMajorVersion(&major)) return false;
    return major >= 6;
}

bool IsPlainPathComponent(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    if (strpbrk(name, "\\/:") != nullptr) return false;
    // Windows drops trailing dots and blanks from a path component, so a
    // name made of nothing else ("." , "..", "...", " ") names the
    // directory above the certificate folder, or the one above that.
    return strspn(name, ". ") != strlen(name);
}

std::string CertificateFolderPath(StoreRoot root, const std::string &drive, const std::string &user,
                                  const std::string &folder) {
    if (root == StoreRoot::PerUserStore)
        return FillTemplate(kPerUserFolderTemplate, drive, user, folder);
    return FillTemplate(kSharedFolderTemplate, drive, folder);
}

namespace {

const char *SuffixOf(CertificateFile file) {
    switch (file) {
    case CertificateFile::SignPriKey:
        return kKeyFileSuffix;
    case CertificateFile::SignCertDer:
        return kCertFileSuffix;
    case CertificateFile::KmCertDer:
        return kKmCertFileSuffix;
    case CertificateFile::KmPriKey:
        return kKmKeyFileSuffix;
    case CertificateFile::CaPubs:
        break;
    }
    return kCaPubsSuffix;
}

}  // namespace

std::string CertificateFilePath(const std::string &folderPath, CertificateFile file) {
    return folderPath + SuffixOf(file);
}

const char *CertificateFileName(CertificateFile file) { return SuffixOf(file) + 1; }

// Compatibility: a folder that cannot be made shows up as the write that fails in it (1104).
void EnsureDirectory(const std::string &path) {
    if (!Platform().pathExists(path.c_str())) Platform().directoryCreate(path.c_str());
}

std::string PrepareCertificateFolder(StoreRoot root, const std::string &drive,
                                     const std::string &user, const std::string &folder) {
    if (root == StoreRoot::PerUserStore) {
        // Compatibility: without the authority's software installed, no per-user store is made.
        // The root's parents (NPKI\SignKorea under LocalLow) belong to the
        // authority's software and are never created here.
        EnsureDirectory(FillTemplate(kPerUserRootTemplate, drive, user));
    } else {
        EnsureDirectory(FillTemplate(kSharedTreeFirstLevel, drive));
        EnsureDirectory(FillTemplate(kSharedTreeSecondLevel, drive));
        EnsureDirectory(FillTemplate(kSharedRootTemplate, drive));
    }
    std::string folderPath = CertificateFolderPath(root, drive, user, folder);
    EnsureDirectory(folderPath);
    return folderPath;
}

}  // namespace tav
