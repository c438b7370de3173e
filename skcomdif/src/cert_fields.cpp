// SPDX-License-Identifier: Apache-2.0
// cert_fields.cpp - certificate fields turned into the texts a host shows.
#include "cert_fields.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "cp949.h"
#include "ossl_ptr.h"
#include "skcomdif_standin.h"

namespace skc {

namespace {

using BignumPtr = OsslPtr<BIGNUM, BN_free>;

// mktime would read the fields as local time; these variants read them as UTC.
time_t UtcToTimeT(struct tm *utc) {
#if defined(_WIN32)
    return _mkgmtime(utc);
#else
    return timegm(utc);
#endif
}

// The two calls take their arguments in opposite order and signal success differently, zero
// against non-null.
bool ToLocal(time_t when, struct tm *local) {
#if defined(_WIN32)
    return localtime_s(local, &when) == 0;
#else
    return localtime_r(&when, local) != nullptr;
#endif
}

// The offset counts bytes from the start of the record, which reaches fields that have no member
// of their own.
char *FieldAt(CertInfo *info, std::size_t offset) {
    return reinterpret_cast<char *>(info) + offset;
}

}  // namespace

bool LocalTimeText(const ASN1_TIME *time, std::string *text) {
    struct tm utc;
    std::memset(&utc, 0, sizeof utc);
    // The null check matters: ASN1_TIME_to_tm given no time would fill in the current one.
    if (!time || !ASN1_TIME_to_tm(time, &utc)) return false;
    time_t when = UtcToTimeT(&utc);
    if (when == static_cast<time_t>(-1)) return false;
    struct tm local;
    if (!ToLocal(when, &local)) return false;
    char buffer[32];
    size_t n = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    // The layout is 19 characters for a four-digit year; a five-digit year gives 20 and is
    // refused.
    if (n != 19) return false;
    text->assign(buffer, n);
    return true;
}

// Prints into a memory BIO, then converts. A failure gives an empty string, which FillCertInfo
// stores as an empty field without reporting an error.
std::string NameText(const X509_NAME *name) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || !name) return std::string();
    // RFC 2253 escaping, but UTF-8 left as it is so that it can be converted.
    unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(out.get(), name, 0, flags) < 0) return std::string();
    char *text = nullptr;
    // The pointer is borrowed from the BIO and the text is not zero-terminated, so the length has
    // to go with it.
    long length = BIO_get_mem_data(out.get(), &text);
    if (length <= 0) return std::string();
    return Utf8ToCp949(std::string(text, static_cast<std::size_t>(length)));
}

// Both times are converted before any text is written, so kTimeConversion leaves the record all
// zero; a later failure leaves the validity texts in place.
Code FillCertInfo(X509 *certificate, CertInfo *info) {
    std::memset(info, 0, sizeof *info);
    std::string validFrom;
    std::string validTo;
    if (!LocalTimeText(X509_get0_notBefore(certificate), &validFrom) ||
        !LocalTimeText(X509_get0_notAfter(certificate), &validTo)) {
        return Code::kTimeConversion;
    }
    CopyCp949Field(validTo, info->validTo, sizeof info->validTo);
    CopyCp949Field(validFrom, FieldAt(info, SKC_CERTINFO_VALID_FROM_OFFSET),
                   SKC_CERTINFO_VALID_FROM_SIZE);

    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!serial) return Code::kCertInvalid;
    // BN_bn2hex gives upper-case digits in allocated memory; the cast only suits BytesPtr's
    // pointer type. A 20-byte serial takes 40 digits, within the 63 that fit.
    BytesPtr hex(reinterpret_cast<unsigned char *>(BN_bn2hex(serial.get())));
    if (!hex) return Code::kOutOfMemory;
    CopyCp949Field(reinterpret_cast<const char *>(hex.get()),
                   FieldAt(info, SKC_CERTINFO_SERIAL_OFFSET), SKC_CERTINFO_SERIAL_SIZE);

    CopyCp949Field(NameText(X509_get_issuer_name(certificate)),
                   FieldAt(info, SKC_CERTINFO_ISSUER_OFFSET), SKC_CERTINFO_ISSUER_SIZE);
    CopyCp949Field(NameText(X509_get_subject_name(certificate)),
                   FieldAt(info, SKC_CERTINFO_SUBJECT_OFFSET), SKC_CERTINFO_SUBJECT_SIZE);
    return Code::kNone;
}

}  // namespace skc

// The documented fields must neither overlap nor leave the record.
static_assert(SKC_CERTINFO_SERIAL_OFFSET + SKC_CERTINFO_SERIAL_SIZE <=
                  SKC_CERTINFO_VALID_FROM_OFFSET,
              "serial overlaps validFrom");
static_assert(SKC_CERTINFO_VALID_FROM_OFFSET + SKC_CERTINFO_VALID_FROM_SIZE <=
                  SKC_CERTINFO_VALID_TO_OFFSET,
              "validFrom overlaps validTo");
// validTo is written through its member and the other fields by offset, so this ties the two views
// together.
static_assert(SKC_CERTINFO_VALID_TO_OFFSET == offsetof(CertInfo, validTo), "validTo moved");
// These two fields touch: 627 + 32 is 659, the issuer's first byte.
static_assert(SKC_CERTINFO_VALID_TO_OFFSET + SKC_CERTINFO_VALID_TO_SIZE <=
                  SKC_CERTINFO_ISSUER_OFFSET,
              "validTo overlaps issuer");
static_assert(SKC_CERTINFO_ISSUER_OFFSET + SKC_CERTINFO_ISSUER_SIZE <= SKC_CERTINFO_SUBJECT_OFFSET,
              "issuer overlaps subject");
static_assert(SKC_CERTINFO_SUBJECT_OFFSET + SKC_CERTINFO_SUBJECT_SIZE <= sizeof(CertInfo),
              "subject leaves the record");
