/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * cert_fields.h - what sk_if_CertExtract writes: the certificate's validity
 * in local time and its serial, issuer and subject, at the offsets that
 * skcomdif_standin.h documents.
 */
#ifndef SKCOMDIF_CERT_FIELDS_H
#define SKCOMDIF_CERT_FIELDS_H

#include <openssl/types.h>

#include <string>

#include "errors.h"
#include "sk_toolkit.h"

namespace skc {

// "YYYY-MM-DD HH:MM:SS" in the machine's local time (TZ applies).
bool LocalTimeText(const ASN1_TIME *time, std::string *text);

// A name in RFC 2253 order, in code page 949.
std::string NameText(const X509_NAME *name);

// Fills the record (zeroed first) from the certificate.
Code FillCertInfo(X509 *certificate, CertInfo *info);

}  // namespace skc

#endif  // SKCOMDIF_CERT_FIELDS_H
