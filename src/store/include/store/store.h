/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * store.h - the local certificate store: where certificate folders live,
 * how their paths are formed, which directories are created, and whole-file
 * read and write.
 *
 * Paths are Windows texts in code page 949, formed only from the templates
 * below filled with the drive, the user name and a folder name.  Nothing
 * here records an outcome; callers turn results into outcomes.
 */
#ifndef TAV_STORE_H
#define TAV_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace tav {

enum class StoreRoot { PerUserStore, SharedStore };

// The files of a certificate folder: the signing pair, the authority's
// certificates, and the key-management pair that NPKI folders may hold.
enum class CertificateFile { SignPriKey, SignCertDer, CaPubs, KmCertDer, KmPriKey };

// The certificate's own files, in the order a local removal deletes them.
// The key-management pair is not among them: an upload never carries it,
// so the folder may hold its only copy, and a removal leaves it in place.
inline constexpr CertificateFile kCertificateFiles[] = {
    CertificateFile::SignPriKey, CertificateFile::SignCertDer, CertificateFile::CaPubs};
inline constexpr CertificateFile kKeyManagementFiles[] = {CertificateFile::KmCertDer,
                                                          CertificateFile::KmPriKey};

// Compatibility: workstations keep 1024-bit keys (files of at most 770 bytes) in the shared root.
// A downloaded key longer than this goes to the per-user root where the
// operating system has one (IsPerUserStoreOs).
inline constexpr size_t kPerUserKeyThreshold = 770;

// The root a download writes a key of keyBytes bytes under.
constexpr StoreRoot DownloadRoot(bool perUserOs, size_t keyBytes) {
    return (perUserOs && keyBytes > kPerUserKeyThreshold) ? StoreRoot::PerUserStore
                                                          : StoreRoot::SharedStore;
}

// Path templates; each "%s" is filled in order with the texts named.
extern const char kSharedTreeFirstLevel[];     // drive
extern const char kSharedTreeSecondLevel[];    // drive
extern const char kSharedRootTemplate[];       // drive
extern const char kSharedFolderTemplate[];     // drive, folder
extern const char kSharedKeyFileTemplate[];    // drive, folder
extern const char kSharedCertFileTemplate[];   // drive, folder
extern const char kPerUserRootTemplate[];      // drive, user
extern const char kPerUserFolderTemplate[];    // drive, user, folder
extern const char kPerUserKeyFileTemplate[];   // drive, user, folder
extern const char kPerUserCertFileTemplate[];  // drive, user, folder

// The suffixes appended to a folder path.
extern const char kKeyFileSuffix[];     // "\signPri.key"
extern const char kCertFileSuffix[];    // "\signCert.der"
extern const char kCaPubsSuffix[];      // "\CaPubs"
extern const char kKmCertFileSuffix[];  // "\kmCert.der"
extern const char kKmKeyFileSuffix[];   // "\kmPri.key"

// Fills "%s" placeholders of a template in order; missing texts count as
// empty.  No other directive is interpreted.
std::string FillTemplate(const char *pathTemplate, const std::string &a,
                         const std::string &b = std::string(),
                         const std::string &c = std::string());

// The drive of the Windows directory, without its colon ("C").
std::string WindowsDrive();
// The name of the user the calling thread runs as.
std::string CurrentUserName();
// True when a user name can stand in the per-user root's path: one plain
// path component.  A name the system could not give (empty) cannot: no
// per-user path is formed from it, as if nothing were found there.
bool IsUsableUserName(const std::string &user);
// True when the operating system has the per-user store (major version 6
// or later); false also when the version query fails.
bool IsPerUserStoreOs();

// One plain path component: not empty, none of '\\', '/', ':', and not
// made only of dots and blanks ("." and ".." among them), which Windows
// would resolve to a directory above the certificate folder.
bool IsPlainPathComponent(const char *name);

// The path of a certificate folder under a root.  user is read for
// PerUserStore only.
std::string CertificateFolderPath(StoreRoot root, const std::string &drive, const std::string &user,
                                  const std::string &folder);
// The folder path followed by the file's suffix.
std::string CertificateFilePath(const std::string &folderPath, CertificateFile file);
// The file's name in its folder ("signPri.key"): its suffix without the
// separator.
const char *CertificateFileName(CertificateFile file);

// Creates the directory when nothing exists at the path; the result of the
// creation is not looked at.
void EnsureDirectory(const std::string &path);

// Creates the root's directories where missing (never the per-user root's
// parents), then the certificate folder, and returns the folder's path.
std::string PrepareCertificateFolder(StoreRoot root, const std::string &drive,
                                     const std::string &user, const std::string &folder);

// A whole file's content followed by one zero byte.
struct FileBlock {
    std::unique_ptr<unsigned char[]> bytes;
    uint32_t size = 0;  // content bytes, without the zero
};

// 0 on success, -1 on failure (block left empty).
int ReadWholeFile(const std::string &path, FileBlock *block);

// Writes the block (null or size 0: an empty file) so that the target holds
// either its previous bytes or exactly the new ones: the bytes go to a
// temporary file in the store root, are committed, and then replace the
// target.  0 on success, -1 on failure.
int WriteWholeFile(const std::string &path, const void *block, uint32_t size);

// Makes the replacements WriteWholeFile made in a folder survive a power
// cut (one call after the folder's last write, not one per file).  0 on
// success, -1 on failure; the files stay as they are either way.
int CommitFolder(const std::string &folderPath);

}  // namespace tav

#endif  // TAV_STORE_H
