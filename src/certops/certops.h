/*
 * certops.h - the certificate workers that the composite operations reuse.
 */
#ifndef TAV_CERTOPS_H
#define TAV_CERTOPS_H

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

}  // namespace tav

#endif  // TAV_CERTOPS_H
