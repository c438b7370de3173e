/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * ossl_ptr.h - owning pointers for the OpenSSL objects the toolkit uses, so
 * that every early return frees what was made before it.
 */
#ifndef SKCOMDIF_OSSL_PTR_H
#define SKCOMDIF_OSSL_PTR_H

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cmp.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace skc {

// Wraps OpenSSL's C objects in std::unique_ptr, with the matching free function fixed as a
// template argument. The deleter therefore holds no state, and each alias below only pairs a type
// with its free function.
template <typename T, void (*Free)(T *)>
struct OsslDeleter {
    // Not called for an empty pointer, since unique_ptr skips its deleter on null.
    void operator()(T *p) const { Free(p); }
};

template <typename T, void (*Free)(T *)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

// OPENSSL_free is a macro and has no address, so a real function is needed as the template
// argument.
inline void FreeOpenSslBytes(unsigned char *p) { OPENSSL_free(p); }
// Frees each certificate along with the stack, so the stack must own a reference to every element.
// One that merely borrows its certificates must not go into an X509StackPtr.
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

using BioPtr = OsslPtr<BIO, BIO_free_all>;
using X509Ptr = OsslPtr<X509, X509_free>;
using X509SigPtr = OsslPtr<X509_SIG, X509_SIG_free>;
using X509AlgorPtr = OsslPtr<X509_ALGOR, X509_ALGOR_free>;
using X509StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StackPtr = OsslPtr<STACK_OF(X509), FreeX509Stack>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdPtr = OsslPtr<EVP_MD, EVP_MD_free>;
using P8InfoPtr = OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using PbeParamPtr = OsslPtr<PBEPARAM, PBEPARAM_free>;
using Pbe2ParamPtr = OsslPtr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2ParamPtr = OsslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using Asn1ObjectPtr = OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1StringPtr = OsslPtr<ASN1_STRING, ASN1_STRING_free>;
using BytesPtr = OsslPtr<unsigned char, FreeOpenSslBytes>;
using CmpCtxPtr = OsslPtr<OSSL_CMP_CTX, OSSL_CMP_CTX_free>;

}  // namespace skc

#endif  // SKCOMDIF_OSSL_PTR_H
