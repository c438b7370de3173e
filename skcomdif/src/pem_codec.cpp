// SPDX-License-Identifier: Apache-2.0
// pem_codec.cpp - PEM framing on OpenSSL's PEM reader and writer, with the
// content checked both ways so that a label never lies about its bytes.
#include "pem_codec.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "ossl_ptr.h"

namespace skc {

namespace {

// Converts between PEM text and DER bytes, with both directions relying on ClassifyDer to tell
// what the bytes really are. PemToDer requires the label and the parsed content to agree, while
// DerToPem derives the label from the content. The test beneath is ParsesWhole: the d2i function
// moves p past what it consumed, so a 500-byte structure followed by one extra byte leaves p short
// of the end and is refused.
template <typename T, T *(*D2i)(T **, const unsigned char **, long), void (*Free)(T *)>
bool ParsesWhole(const unsigned char *der, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return false;
    const unsigned char *p = der;
    T *object = D2i(nullptr, &p, static_cast<long>(size));
    if (!object) return false;
    Free(object);
    return p == der + size;
}

}  // namespace

bool ClassifyDer(const unsigned char *der, std::size_t size, Content *content) {
    if (ParsesWhole<X509, d2i_X509, X509_free>(der, size)) {
        *content = Content::kCertificate;
        return true;
    }
    if (ParsesWhole<X509_SIG, d2i_X509_SIG, X509_SIG_free>(der, size)) {
        *content = Content::kEncryptedKey;
        return true;
    }
    return false;
}

const char *PemLabel(Content content) {
    return content == Content::kCertificate ? PEM_STRING_X509 : PEM_STRING_PKCS8;
}

Code PemToDer(const char *pem, std::vector<unsigned char> *der) {
    // The length -1 makes OpenSSL measure the text, so it must end in a zero. The BIO reads the
    // caller's memory without copying it.
    BioPtr in(BIO_new_mem_buf(pem, -1));
    if (!in) return Code::kOutOfMemory;
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long size = 0;
    // The mark keeps errors of this read out of the caller's queue. The reason has to be fetched
    // before the pop, which discards it.
    ERR_set_mark();
    int ok = PEM_read_bio(in.get(), &name, &header, &data, &size);
    unsigned long reason = ok ? 0 : ERR_GET_REASON(ERR_peek_last_error());
    ERR_pop_to_mark();
    if (!ok) {
        return reason == PEM_R_BAD_BASE64_DECODE ? Code::kPemBase64 : Code::kPemFrame;
    }
    // The three buffers were allocated by OpenSSL and are now the caller's to free; owning them
    // here covers every return below.
    BytesPtr nameOwner(reinterpret_cast<unsigned char *>(name));
    BytesPtr headerOwner(reinterpret_cast<unsigned char *>(header));
    BytesPtr dataOwner(data);
    // Encrypted-PEM headers belong to the legacy key formats, not to the
    // two contents here.
    if (header[0] != '\0') return Code::kPemFrame;

    Content labelled;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
        labelled = Content::kCertificate;
    } else if (std::strcmp(name, PEM_STRING_PKCS8) == 0) {
        labelled = Content::kEncryptedKey;
    } else {
        return Code::kUnknownContent;
    }
    Content actual;
    if (!ClassifyDer(data, static_cast<std::size_t>(size), &actual)) {
        return Code::kUnknownContent;
    }
    // An encrypted key framed as a certificate ends here: its label and its bytes are each known,
    // but they differ.
    if (actual != labelled) return Code::kPemLabelMismatch;
    der->assign(data, data + size);
    return Code::kNone;
}

Code DerToPem(const unsigned char *der, std::size_t size, std::string *pem) {
    Content content;
    if (!ClassifyDer(der, size, &content)) return Code::kUnknownContent;
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return Code::kOutOfMemory;
    // The empty header yields a block without header lines. The cast keeps the value because
    // ClassifyDer has already refused sizes above LONG_MAX.
    if (PEM_write_bio(out.get(), PemLabel(content), "", der, static_cast<long>(size)) <= 0) {
        return Code::kInternal;
    }
    char *text = nullptr;
    // The text points into the BIO's own buffer and has no terminating zero, so it is copied by
    // length while the BIO still exists.
    long length = BIO_get_mem_data(out.get(), &text);
    if (length <= 0) return Code::kInternal;
    pem->assign(text, static_cast<std::size_t>(length));
    return Code::kNone;
}

}  // namespace skc
