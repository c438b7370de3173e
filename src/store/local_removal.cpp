// local_removal.cpp - RemoveLocalCertificate and TAV_LocalDelCert: a
// certificate folder out of the local store.
//
// The per-user root is tried first where the operating system has one,
// and the shared root only when the per-user folder could not be removed.
// Missing files and folders are no failure.
#include <string>

#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/outcome.h"
#include "platform/platform.h"
#include "store/store.h"
#include "tav_client.h"

namespace tav {

namespace {

// Deletes the folder's three files, whatever each deletion gives, then the
// folder.  True when the folder was removed.
bool RemoveUnderRoot(StoreRoot root, const std::string &drive, const std::string &user,
                     const std::string &folder) {
    const TavPlatform &os = Platform();
    std::string folderPath = CertificateFolderPath(root, drive, user, folder);
    os.fileDelete(CertificateFilePath(folderPath, CertificateFile::SignPriKey).c_str());
    os.fileDelete(CertificateFilePath(folderPath, CertificateFile::SignCertDer).c_str());
    os.fileDelete(CertificateFilePath(folderPath, CertificateFile::CaPubs).c_str());
    return os.directoryRemove(folderPath.c_str()) != 0;
}

}  // namespace

const char *RemoveLocalCertificate(const char *folderArgument) {
    ClientState &s = State();
    std::string drive = WindowsDrive();

    std::string folder;
    if (*folderArgument != '\0') {
        // A host's name must stay inside the store, like a server's.
        if (!IsPlainPathComponent(folderArgument)) {
            SetOutcome(ERR_INPUT);
            return nullptr;
        }
        folder = folderArgument;
    } else if (!s.lastFolder.empty()) {
        folder = s.lastFolder;
    } else {
        SetOutcome(ERR_INPUT);
        return nullptr;
    }

    bool removed = false;
    if (IsPerUserStoreOs()) {
        std::string user = CurrentUserName();
        removed = IsUsableUserName(user) &&
                  RemoveUnderRoot(StoreRoot::PerUserStore, drive, user, folder);
    }
    if (!removed) RemoveUnderRoot(StoreRoot::SharedStore, drive, std::string(), folder);

    s.lastFolder.clear();
    // Only the message: the code and the publication stay as they were.
    s.lastMessage = kSuccessText;
    return s.lastMessage.c_str();
}

}  // namespace tav

extern "C" TAV_API const char *TAV_CALL TAV_LocalDelCert(const char * /*userId*/,
                                                         const char *folderName) {
    return tav::RemoveLocalCertificate(tav::HostText(folderName));
}
