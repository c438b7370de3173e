// SPDX-License-Identifier: Apache-2.0
// local_removal.cpp - RemoveLocalCertificate: a certificate folder out of
// the local store.
//
// The per-user root is tried first where the operating system has one,
// and the shared root only when the per-user folder could not be removed.
// Missing files and folders are no failure; a key or certificate file that
// was there and is still there afterwards is.  Only the three files an
// upload carries are deleted: the key-management pair (kmCert.der,
// kmPri.key) never reaches the server, so the folder's copy may be the
// only one, and it stays, keeping the folder with it.
#include "certops/local_removal.h"

#include <string>

#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/outcome.h"
#include "platform/platform.h"
#include "store/store.h"

namespace tav {

namespace {

// What a removal left behind of the files it had to delete.
struct Leftovers {
    bool privateKey = false;
    bool other = false;
};

// Deletes the folder's three files, whatever each deletion gives, then the
// folder, which goes only when nothing else is left in it.  True when the
// folder was removed.
//
// Mend: a deletion that fails (a read-only or immutable file, one another
// program holds open) used to be ignored, and the host was told the key
// was gone while it stayed on the workstation.  A file whose deletion
// failed and that is still there is reported in *left; one that was never
// there is not.
bool RemoveUnderRoot(StoreRoot root, const std::string &drive, const std::string &user,
                     const std::string &folder, Leftovers *left) {
    const TavPlatform &os = Platform();
    std::string folderPath = CertificateFolderPath(root, drive, user, folder);
    for (CertificateFile file : kCertificateFiles) {
        std::string path = CertificateFilePath(folderPath, file);
        if (os.fileDelete(path.c_str()) != 0 || !os.pathExists(path.c_str())) continue;
        (file == CertificateFile::SignPriKey ? left->privateKey : left->other) = true;
    }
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

    Leftovers left;
    bool removed = false;
    if (IsPerUserStoreOs()) {
        std::string user = CurrentUserName();
        removed = IsUsableUserName(user) &&
                  RemoveUnderRoot(StoreRoot::PerUserStore, drive, user, folder, &left);
    }
    // Compatibility: the shared folder only when the per-user one could not go, as before.
    if (!removed) RemoveUnderRoot(StoreRoot::SharedStore, drive, std::string(), folder, &left);

    s.lastFolder.clear();
    if (left.privateKey) {
        SetOutcome(ERR_WRITE_KEY);
        return nullptr;
    }
    if (left.other) {
        SetOutcome(ERR_WRITE_CERT);
        return nullptr;
    }
    // Compatibility: the success text is written but not published; hosts read the code only after null.
    s.lastMessage.SetOwn(kSuccessText);
    return s.lastMessage.c_str();
}

}  // namespace tav
