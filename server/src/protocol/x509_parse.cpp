// SPDX-License-Identifier: Apache-2.0
#include "protocol/x509_parse.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

// RFC 5280's Certificate, field for field as OpenSSL's own X509 item reads
// it, except that SubjectPublicKeyInfo stays two plain fields. These are C
// structures for OpenSSL's template decoder, outside any C++ namespace.
//
// Two forms: TAV_CERT reads the names as X509_NAME does, which also builds
// each name's canonical encoding (every string turned to UTF-8, folded and
// encoded again: a third of the check's cost); TAV_LIGHT_CERT reads them as
// the same SEQUENCE OF SET OF X509_NAME_ENTRY, leaving the converting to
// light_names_convert below, which tries only what can fail.
extern "C" {
typedef struct {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* key;
} TAV_SPKI;
typedef struct {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serial;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  TAV_SPKI* key;
  ASN1_BIT_STRING* issuer_uid;
  ASN1_BIT_STRING* subject_uid;
  STACK_OF(X509_EXTENSION) * extensions;
} TAV_TBS;
typedef struct {
  TAV_TBS* tbs;
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* signature;
} TAV_CERT;
// A name: its RDNs, each a stack of X509_NAME_ENTRY.
typedef OPENSSL_STACK TAV_NAME;
typedef struct {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serial;
  X509_ALGOR* signature;
  TAV_NAME* issuer;
  X509_VAL* validity;
  TAV_NAME* subject;
  TAV_SPKI* key;
  ASN1_BIT_STRING* issuer_uid;
  ASN1_BIT_STRING* subject_uid;
  STACK_OF(X509_EXTENSION) * extensions;
} TAV_LIGHT_TBS;
typedef struct {
  TAV_LIGHT_TBS* tbs;
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* signature;
} TAV_LIGHT_CERT;

ASN1_SEQUENCE(TAV_SPKI) =
    {
        ASN1_SIMPLE(TAV_SPKI, algorithm, X509_ALGOR),
        ASN1_SIMPLE(TAV_SPKI, key, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(TAV_SPKI)

        ASN1_SEQUENCE(TAV_TBS) =
            {
                ASN1_EXP_OPT(TAV_TBS, version, ASN1_INTEGER, 0),
                ASN1_SIMPLE(TAV_TBS, serial, ASN1_INTEGER),
                ASN1_SIMPLE(TAV_TBS, signature, X509_ALGOR),
                ASN1_SIMPLE(TAV_TBS, issuer, X509_NAME),
                ASN1_SIMPLE(TAV_TBS, validity, X509_VAL),
                ASN1_SIMPLE(TAV_TBS, subject, X509_NAME),
                ASN1_SIMPLE(TAV_TBS, key, TAV_SPKI),
                ASN1_IMP_OPT(TAV_TBS, issuer_uid, ASN1_BIT_STRING, 1),
                ASN1_IMP_OPT(TAV_TBS, subject_uid, ASN1_BIT_STRING, 2),
                ASN1_EXP_SEQUENCE_OF_OPT(TAV_TBS, extensions, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END(TAV_TBS)

    // clang-format off
                ASN1_SEQUENCE(TAV_CERT) = {
                    ASN1_SIMPLE(TAV_CERT, tbs, TAV_TBS),
                    ASN1_SIMPLE(TAV_CERT, algorithm, X509_ALGOR),
                    ASN1_SIMPLE(TAV_CERT, signature, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(TAV_CERT)

ASN1_ITEM_TEMPLATE(TAV_RDN) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, TAV_RDN, X509_NAME_ENTRY)
static_ASN1_ITEM_TEMPLATE_END(TAV_RDN)

ASN1_ITEM_TEMPLATE(TAV_NAME) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, TAV_NAME, TAV_RDN)
static_ASN1_ITEM_TEMPLATE_END(TAV_NAME)

ASN1_SEQUENCE(TAV_LIGHT_TBS) = {
    ASN1_EXP_OPT(TAV_LIGHT_TBS, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(TAV_LIGHT_TBS, serial, ASN1_INTEGER),
    ASN1_SIMPLE(TAV_LIGHT_TBS, signature, X509_ALGOR),
    ASN1_SIMPLE(TAV_LIGHT_TBS, issuer, TAV_NAME),
    ASN1_SIMPLE(TAV_LIGHT_TBS, validity, X509_VAL),
    ASN1_SIMPLE(TAV_LIGHT_TBS, subject, TAV_NAME),
    ASN1_SIMPLE(TAV_LIGHT_TBS, key, TAV_SPKI),
    ASN1_IMP_OPT(TAV_LIGHT_TBS, issuer_uid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(TAV_LIGHT_TBS, subject_uid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(TAV_LIGHT_TBS, extensions, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END(TAV_LIGHT_TBS)

ASN1_SEQUENCE(TAV_LIGHT_CERT) = {
    ASN1_SIMPLE(TAV_LIGHT_CERT, tbs, TAV_LIGHT_TBS),
    ASN1_SIMPLE(TAV_LIGHT_CERT, algorithm, X509_ALGOR),
    ASN1_SIMPLE(TAV_LIGHT_CERT, signature, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(TAV_LIGHT_CERT)
// clang-format on
}

namespace tav::protocol {
namespace {

struct ThreadContext {
  // Null when OpenSSL could not make one; parsing then falls back to the
  // default context, slower but the same answer.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  ~ThreadContext() { OSSL_LIB_CTX_free(ctx); }
};

OSSL_LIB_CTX* this_thread_context() {
  thread_local ThreadContext context;
  return context.ctx;
}

X509* parse_in(OSSL_LIB_CTX* ctx, std::string_view der) {
  if (der.empty() || der.size() > 0x7FFFFFFF) return nullptr;
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  X509* cert = reinterpret_cast<X509*>(
      ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(X509), ctx, nullptr));
  if (!cert) {
    ERR_clear_error();  // a refusal is an answer, not an error to leave for the next caller
    return nullptr;
  }
  if (p != begin + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// One DER element: its tag and where its contents lie.
struct Element {
  unsigned char tag = 0;
  std::string_view whole;  // tag, length and contents
  std::string_view contents;
};

// The element at the start of in, or nothing if it is cut short or its
// length is not in DER's definite form.
bool read_element(std::string_view in, Element& out) {
  if (in.size() < 2) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t header = 2;
  std::size_t length = b[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | b[2 + i];
    header += count;
  }
  if (length > in.size() - header) return false;
  out.tag = b[0];
  out.whole = in.substr(0, header + length);
  out.contents = in.substr(header, length);
  return true;
}

}  // namespace

namespace {

bool is_ascii(const ASN1_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  for (int i = 0, n = ASN1_STRING_length(s); i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

// What X509_NAME's canonical encoding would refuse in a name read as
// TAV_NAME: a string of a kind it turns to UTF-8 that does not convert
// (a UTF8String that is not UTF-8, a BMPString or UniversalString of a
// length or a character Unicode does not have). The kinds whose every
// byte is one character always convert, so only these three are tried.
bool light_names_convert(const TAV_NAME* name) {
  for (int i = 0; i < OPENSSL_sk_num(name); ++i) {
    const auto* rdn = static_cast<const OPENSSL_STACK*>(OPENSSL_sk_value(name, i));
    for (int j = 0; j < OPENSSL_sk_num(rdn); ++j) {
      const auto* entry = static_cast<const X509_NAME_ENTRY*>(OPENSSL_sk_value(rdn, j));
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
      const int type = ASN1_STRING_type(value);
      if (type != V_ASN1_UTF8STRING && type != V_ASN1_BMPSTRING && type != V_ASN1_UNIVERSALSTRING) continue;
      if (type == V_ASN1_UTF8STRING && is_ascii(value)) continue;  // ASCII is UTF-8 as it is
      unsigned char* utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, value);
      OPENSSL_free(utf8);
      if (n < 0) return false;
    }
  }
  return true;
}

// Past this size the names are read as X509_NAME reads them, limits and
// all; certificates are a few kilobytes.
constexpr std::size_t kLightReadLimit = 64 * 1024;

}  // namespace

bool is_certificate_structure(std::string_view der) {
  if (der.empty() || der.size() > 0x7FFFFFFF) return false;
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  const bool light = der.size() <= kLightReadLimit;
  const ASN1_ITEM* item = light ? ASN1_ITEM_rptr(TAV_LIGHT_CERT) : ASN1_ITEM_rptr(TAV_CERT);
  ASN1_VALUE* cert = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), item);
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  bool ok = p == begin + der.size();
  if (ok && light) {
    const TAV_LIGHT_TBS* tbs = reinterpret_cast<const TAV_LIGHT_CERT*>(cert)->tbs;
    ok = light_names_convert(tbs->issuer) && light_names_convert(tbs->subject);
    ERR_clear_error();
  }
  ASN1_item_free(cert, item);
  return ok;
}

X509_NAME* parse_certificate_subject(std::string_view der) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
  // OPTIONAL, serialNumber, signature, issuer, validity, subject, ... } ... }
  constexpr unsigned char kSequence = 0x30, kVersion = 0xA0, kInteger = 0x02;
  Element cert, field;
  if (!read_element(der, cert) || cert.tag != kSequence) return nullptr;
  if (!read_element(cert.contents, field) || field.tag != kSequence) return nullptr;
  std::string_view tbs = field.contents;
  const unsigned char expected[] = {kInteger, kSequence, kSequence, kSequence};  // serial, signature, issuer, validity
  bool first = true;
  for (unsigned char tag : expected) {
    if (!read_element(tbs, field)) return nullptr;
    if (first && field.tag == kVersion) {
      tbs.remove_prefix(field.whole.size());
      if (!read_element(tbs, field)) return nullptr;
    }
    first = false;
    if (field.tag != tag) return nullptr;
    tbs.remove_prefix(field.whole.size());
  }
  if (!read_element(tbs, field) || field.tag != kSequence) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(field.whole.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(field.whole.size()));
  if (!name) ERR_clear_error();
  return name;
}

X509* parse_x509_on_this_thread(std::string_view der) { return parse_in(this_thread_context(), der); }

X509* parse_x509_shared(std::string_view der) { return parse_in(nullptr, der); }

}  // namespace tav::protocol
