/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * certops.h - the certificate workers that the composite operations reuse.
 */
#ifndef TAV_CERTOPS_H
#define TAV_CERTOPS_H

#include "core/progress.h"
#include "protocol/exchange.h"

namespace tav {

// Downloads the user's certificate into the local store.  Returns the
// folder name, which lies inside *reply (kept alive by the caller), or null
// after recording the outcome.
const char *FetchCertificate(const char *userId, Reply *reply);

// Uploads a certificate folder to the server.  folder and password may be
// null: absent, so that their fields keep their content.  With keepSelect
// false the CertSelect is cleared first.  Returns the server's "OK" reply,
// or an empty Reply after recording the outcome.
Reply StoreCertificate(const char *userId, const char *folder, const char *password,
                       bool keepSelect);

// The operations behind the exports.  Each returns the host's result and,
// on failure, has recorded the outcome.

// TAV_GetCert: the folder name, kept until unload, or null.
const char *GetCertificate(const char *userId);

// TAV_SetCert: the server's "OK", kept until unload, or null.
const char *SetCertificate(const char *userId, const char *folderName, const char *password);

// TAV_VerifyPassword: the CertSelect's resultArea, or null.
const char *VerifyPassword(const char *folderName, const char *password);

// The steps of ChangePassword.
enum ChangePasswordStep {
    CHANGE_DOWNLOADING,  // the checks of the texts and the download
    CHANGE_PROTECTING,   // the toolkit re-protects the downloaded key
    CHANGE_UPLOADING,    // the upload of the folder
};

// TAV_ChangePassword: the upload's "OK", kept until unload, or null.
const char *ChangePassword(const char *userId, const char *oldPassword, const char *newPassword,
                           Progress *progress);

// The steps of RenewalCheck.
enum RenewalStep {
    RENEWAL_CHECKING,   // up to and including the toolkit's renewal
    RENEWAL_UPLOADING,  // renewed: the upload of the renewed folder
};

// TAV_IsCertNew: one of the RENEW_ results.
int RenewalCheck(const char *userId, const char *folderName, const char *password,
                 Progress *progress);

}  // namespace tav

#endif  // TAV_CERTOPS_H
