/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * sk_toolkit.h - the boundary to the certificate toolkit SKComdIF.
 *
 * The toolkit is a separate library (SKComdIF.dll beside TAV_Client.dll on
 * Windows, libSKComdIF.so on Linux).  The vendor's toolkit, the stand-in
 * toolkit and the scripted test toolkit all implement exactly these
 * thirteen functions with these C signatures, __cdecl on Windows.
 *
 * The three records are shared with the toolkit byte for byte, so their
 * sizes and field offsets are fixed (checked below).  Texts are
 * zero-terminated and end at the latest where the next field begins.
 *
 * Ownership of converter output: the blocks that sk_if_PEM2BIN and
 * sk_if_BIN2PEM hand out belong to the toolkit.  The library never frees
 * them; a toolkit keeps each block until the next call of the same
 * converter, sk_if_CleanUp or unload.
 */
#ifndef TAV_SK_TOOLKIT_H
#define TAV_SK_TOOLKIT_H

#include <stddef.h>
#include <stdint.h>

/* The ABI's tables are laid out by hand, values and comments in columns. */
/* clang-format off */
#if defined(_WIN32)
#  define SK_CALL __cdecl
#  if defined(SKCOMDIF_BUILDING)
#    define SK_API __declspec(dllexport)
#  else
#    define SK_API
#  endif
#else
#  define SK_CALL
#  if defined(SKCOMDIF_BUILDING)
#    define SK_API __attribute__((visibility("default")))
#  else
#    define SK_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The toolkit's working context; its contents are the toolkit's. */
typedef struct ToolkitContext {
    unsigned char bytes[1704];
} ToolkitContext;

/* Which local certificate the toolkit is to work on, and with what. */
typedef struct CertSelect {
    unsigned char reserved0[68];
    char password[33];           /*   68: password of the private key         */
    char newPassword[1059];      /*  101: new password, for a change          */
    char resultArea[335];        /* 1160: written by the toolkit on verify    */
    unsigned char changeMode;    /* 1495: 1 for a password change             */
    unsigned char reserved1[31];
    char folderName[2565];       /* 1527: the certificate folder's name       */
    unsigned char certData[2048];/* 4092: DER certificate, set at select      */
    uint32_t certDataLen;        /* 6140: its byte count                      */
    unsigned char reserved2[6156];
} CertSelect;

/* Fields of a parsed certificate; only validTo is read by the library.
 * A toolkit may use the reserved bytes for further fields. */
typedef struct CertInfo {
    unsigned char reserved0[627];
    char validTo[32];            /*  627: "YYYY-MM-DD HH:MM:SS", local time   */
    unsigned char reserved1[3932];
} CertInfo;

/* Select modes (second argument of sk_if_CertSetSelectExt) and the options
 * that always go with them. */
#define SELECT_RENEW            0x10000000u
#define SELECT_VERIFY           0x20000000u
#define SELECT_CHANGE_PASSWORD  0x20020000u
#define SELECT_OPTIONS          0x10040001u

/* Results: zero means failure, except for the two context calls, where a
 * negative result does. */
SK_API int SK_CALL sk_if_cert_InitContextApp(ToolkitContext *context, int, int);
SK_API int SK_CALL sk_if_CleanUp(int);
SK_API int SK_CALL sk_if_CertSetSelectExt(CertSelect *select, unsigned int mode,
                                          unsigned int options);
SK_API int SK_CALL sk_if_cert_preset_context(ToolkitContext *context, CertSelect *select);
SK_API int SK_CALL sk_if_CertManager_ChangePWD(CertSelect *select);
SK_API int SK_CALL sk_if_VerifyPassword(CertSelect *select);
SK_API int SK_CALL sk_if_CertManager_CertNew(CertSelect *select);
SK_API int SK_CALL sk_if_CertExtract(const unsigned char *der, unsigned int derLen,
                                     CertInfo *info);
// Compatibility: the vendor's SKComdIF.dll exports the name misspelled; the import must match it.
SK_API int SK_CALL sk_if_SetExipreCheckSkip(int skip);
SK_API int SK_CALL sk_if_PEM2BIN(const char *pem, unsigned char **bytes, unsigned int *count);
SK_API int SK_CALL sk_if_BIN2PEM(const unsigned char *bytes, unsigned int count, char **pem);
SK_API const char *SK_CALL sk_if_GetLastErrorMsg(void);
SK_API int SK_CALL sk_if_GetLastErrorCode(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ToolkitContext) == 1704, "ToolkitContext is 1704 bytes");
static_assert(sizeof(CertSelect) == 12300, "CertSelect is 12300 bytes");
static_assert(offsetof(CertSelect, password) == 68, "password at 68");
static_assert(offsetof(CertSelect, newPassword) == 101, "newPassword at 101");
static_assert(offsetof(CertSelect, resultArea) == 1160, "resultArea at 1160");
static_assert(offsetof(CertSelect, changeMode) == 1495, "changeMode at 1495");
static_assert(offsetof(CertSelect, folderName) == 1527, "folderName at 1527");
static_assert(offsetof(CertSelect, certData) == 4092, "certData at 4092");
static_assert(offsetof(CertSelect, certDataLen) == 6140, "certDataLen at 6140");
static_assert(sizeof(CertInfo) == 4591, "CertInfo is 4591 bytes");
static_assert(offsetof(CertInfo, validTo) == 627, "validTo at 627");
#endif

/* clang-format on */
#endif /* TAV_SK_TOOLKIT_H */
