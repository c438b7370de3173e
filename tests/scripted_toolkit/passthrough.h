/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * passthrough.h - the scripted toolkit's pass-through mode: plain code
 * that does what a real toolkit does to bytes without any cryptography, so
 * that a host driven by the scripted toolkit still exchanges real PEM with
 * a real server and writes real DER into the store.
 *
 * On with SKSCRIPT_PASSTHROUGH=1 in the environment (for programs that
 * cannot reach the control interface, such as the command-line host under
 * Wine) or SK_MODE_PASSTHROUGH among the quirks.  Scripted steps still
 * take precedence.
 */
#ifndef TAV_SCRIPTED_PASSTHROUGH_H
#define TAV_SCRIPTED_PASSTHROUGH_H

#include <stddef.h>

#include <string>
#include <vector>

#include "toolkit/sk_toolkit.h"

namespace skscript {

// PEM text (any label, any line ends) to its DER bytes.
bool PemDecode(const char *pem, std::vector<unsigned char> *der);
// DER bytes to PEM: "ENCRYPTED PRIVATE KEY" when the bytes are an
// EncryptedPrivateKeyInfo, "CERTIFICATE" otherwise; 64 columns, LF.
std::string PemEncode(const unsigned char *der, size_t count);
// The notAfter of a DER certificate as "YYYY-MM-DD HH:MM:SS" local time.
bool ReadNotAfter(const unsigned char *der, size_t count, std::string *validTo);
// Reads the folder's signCert.der into certData / certDataLen, from the
// per-user root first where there is one, then the shared root.
bool LoadSelectedCertificate(CertSelect *select);

}  // namespace skscript

#endif  // TAV_SCRIPTED_PASSTHROUGH_H
