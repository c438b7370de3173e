/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * pem_codec.h - the two converters: PEM text to DER bytes and back, for
 * the two kinds of content the toolkit moves, an X.509 certificate and an
 * encrypted PKCS#8 private key.
 */
#ifndef SKCOMDIF_PEM_CODEC_H
#define SKCOMDIF_PEM_CODEC_H

#include <string>
#include <vector>

#include "errors.h"

namespace skc {

enum class Content { kCertificate, kEncryptedKey };

// The content the DER bytes hold whole (nothing left over), if either.
bool ClassifyDer(const unsigned char *der, std::size_t size, Content *content);

// The label PEM uses for the content.
const char *PemLabel(Content content);

// The first PEM block of the text: its frame and base64 must be sound, its
// label one of the two, and its bytes the content the label names.
Code PemToDer(const char *pem, std::vector<unsigned char> *der);

// DER bytes of either content to PEM text, the label following the content.
Code DerToPem(const unsigned char *der, std::size_t size, std::string *pem);

}  // namespace skc

#endif  // SKCOMDIF_PEM_CODEC_H
