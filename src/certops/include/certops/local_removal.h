/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * local_removal.h - removing a certificate folder from the local store.
 */
#ifndef TAV_LOCAL_REMOVAL_H
#define TAV_LOCAL_REMOVAL_H

namespace tav {

// Removes the named folder (empty: the folder of the last download) under
// the store roots, and forgets the last download.  Returns the success
// text in lastMessage, or null after recording ERR_INPUT (no folder),
// ERR_WRITE_KEY (a private key file stays) or ERR_WRITE_CERT (another of
// the folder's files stays).  folderArgument is not null.
const char *RemoveLocalCertificate(const char *folderArgument);

}  // namespace tav

#endif  // TAV_LOCAL_REMOVAL_H
