/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * errors.h - the stand-in's failure codes and the last-failure record that
 * sk_if_GetLastErrorCode and sk_if_GetLastErrorMsg read.
 *
 * The numbers are the SKC_E_ values of skcomdif_standin.h; the texts live
 * in errors.cpp.  OpenSSL's error queue never reaches a message: a failure
 * is always reported by one of these codes.
 */
#ifndef SKCOMDIF_ERRORS_H
#define SKCOMDIF_ERRORS_H

#include <cstddef>

#include "skcomdif_standin.h"

namespace skc {

enum class Code : int {
    kNone = 0,
    kNotInitialised = SKC_E_NOT_INITIALISED,
    kProviderLoad = SKC_E_PROVIDER_LOAD,
    kBadArgument = SKC_E_BAD_ARGUMENT,
    kOutOfMemory = SKC_E_OUT_OF_MEMORY,
    kInternal = SKC_E_INTERNAL,
    kBadContext = SKC_E_BAD_CONTEXT,
    kPemFrame = SKC_E_PEM_FRAME,
    kPemBase64 = SKC_E_PEM_BASE64,
    kUnknownContent = SKC_E_UNKNOWN_CONTENT,
    kPemLabelMismatch = SKC_E_PEM_LABEL_MISMATCH,
    kBadFolderName = SKC_E_BAD_FOLDER_NAME,
    kFolderNotFound = SKC_E_FOLDER_NOT_FOUND,
    kCertUnreadable = SKC_E_CERT_UNREADABLE,
    kCertTooLarge = SKC_E_CERT_TOO_LARGE,
    kKeyMissing = SKC_E_KEY_MISSING,
    kCertExpired = SKC_E_CERT_EXPIRED,
    kCertInvalid = SKC_E_CERT_INVALID,
    kBadSelectMode = SKC_E_BAD_SELECT_MODE,
    kNotSelected = SKC_E_NOT_SELECTED,
    kStoreUnavailable = SKC_E_STORE_UNAVAILABLE,
    kKeyUnreadable = SKC_E_KEY_UNREADABLE,
    kKeyInvalid = SKC_E_KEY_INVALID,
    kUnsupportedScheme = SKC_E_UNSUPPORTED_SCHEME,
    kWrongPassword = SKC_E_WRONG_PASSWORD,
    kKeyMismatch = SKC_E_KEY_MISMATCH,
    kEmptyNewPassword = SKC_E_EMPTY_NEW_PASSWORD,
    kPasswordTooLong = SKC_E_PASSWORD_TOO_LONG,
    kEncryptFailed = SKC_E_ENCRYPT_FAILED,
    kKeyWriteFailed = SKC_E_KEY_WRITE_FAILED,
    kTimeConversion = SKC_E_TIME_CONVERSION,
    kCmpNotConfigured = SKC_E_CMP_NOT_CONFIGURED,
    kCmpTrustUnreadable = SKC_E_CMP_TRUST_UNREADABLE,
    kCmpKeyType = SKC_E_CMP_KEY_TYPE,
    kCmpKeyGeneration = SKC_E_CMP_KEY_GENERATION,
    kCmpTransport = SKC_E_CMP_TRANSPORT,
    kCmpUntrusted = SKC_E_CMP_UNTRUSTED,
    kCmpBadNewCert = SKC_E_CMP_BAD_NEW_CERT,
    kCmpFailed = SKC_E_CMP_FAILED,
    kRenewStoreFailed = SKC_E_RENEW_STORE_FAILED,
    kRenewRestoreFailed = SKC_E_RENEW_RESTORE_FAILED,
    kCaRefused = SKC_E_CA_REFUSED,
};

struct CodeText {
    Code code;
    const char *cp949;  // the message, Korean, code page 949
};

// The whole table, one entry per code other than kNone.
const CodeText *CodeTable(std::size_t *count);

// The message of a code; "" for kNone and for a number not in the table.
const char *MessageOf(Code code);

// The last failure, for the two query functions.  Recording kNone clears it.
void Record(Code code);
Code LastCode();
const char *LastMessage();

}  // namespace skc

#endif  // SKCOMDIF_ERRORS_H
