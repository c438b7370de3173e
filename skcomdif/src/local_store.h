/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * local_store.h - the toolkit's side of the local certificate store: which
 * folder a CertSelect names, and the select itself.  Paths are formed by
 * the toolkit's own layout code (store_layout.h).
 */
#ifndef SKCOMDIF_LOCAL_STORE_H
#define SKCOMDIF_LOCAL_STORE_H

#include <openssl/types.h>

#include <string>

#include "errors.h"
#include "runtime.h"
#include "sk_toolkit.h"

namespace skc {

// The Windows path of the folder: the per-user root first where the
// operating system has one, then the shared root.
Code LocateFolder(const std::string &folderName, std::string *folderPath);

// sk_if_CertSetSelectExt: on success the record holds the certificate and
// the runtime remembers the selection; on failure no selection is left.
Code SelectCertificate(Runtime &runtime, CertSelect *record, unsigned mode);

// A terminated text from a fixed field; false when the field has no zero.
bool FieldText(const char *field, std::size_t size, std::string *text);

}  // namespace skc

#endif  // SKCOMDIF_LOCAL_STORE_H
